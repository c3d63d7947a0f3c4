// Copying text: the clipboard interface first, then the old copy command
// through a hidden text area (web views without clipboard permission).

export async function copyText(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch (err) {
    console.warn('clipboard write failed, trying the copy command', err);
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  try {
    return document.execCommand('copy');
  } catch (err) {
    console.warn('copy command failed', err);
    return false;
  } finally {
    area.remove();
  }
}
