import { expect, test } from 'vitest';
import { UiState } from './ui.svelte';

test('a locked dialog (a running resync or import) cannot be closed or replaced', () => {
  const ui = new UiState();
  ui.openDialog('import');
  ui.lockDialog(true);
  ui.closeDialog();
  ui.openDialog('about');
  ui.togglePalette();
  expect(ui.dialog).toBe('import');
  expect(ui.paletteOpen).toBe(false);
  ui.lockDialog(false);
  ui.closeDialog();
  expect(ui.dialog).toBeNull();
});
