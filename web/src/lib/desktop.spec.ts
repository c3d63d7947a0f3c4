import { afterEach, expect, test, vi } from 'vitest';
import { setAppIcon } from './desktop';

afterEach(() => {
  delete (window as unknown as { webkit?: unknown }).webkit;
});

test('the app icon goes through the desktop bridge only when the wrapper provides one', () => {
  expect(setAppIcon('forest')).toBe(false);
  const postMessage = vi.fn();
  (window as unknown as { webkit: unknown }).webkit = { messageHandlers: { tarnwick: { postMessage } } };
  expect(setAppIcon('forest')).toBe(true);
  expect(postMessage).toHaveBeenCalledExactlyOnceWith({ command: 'set_app_icon', variant: 'forest' });
  // A bridge that throws is a failure the caller ignores.
  postMessage.mockImplementation(() => {
    throw new Error('gone');
  });
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  expect(setAppIcon('slate')).toBe(false);
});
