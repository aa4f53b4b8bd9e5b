// The registration view, shown while the device has no configuration: a name (and, unless the
// relay is fixed, a server) and the button that registers this device.

import { $ } from './dom.js';
import { page, render } from './core.js';
import { errorText } from './text.js';

// renderRegister fills the view from an unregistered snapshot.
export function renderRegister(snapshot) {
  $('reg-server-row').hidden = !!snapshot.packaged;
  const server = $('reg-server');
  if (!server.value) server.value = snapshot.serverPrefill || '';
}

function showError(text) {
  const err = $('reg-err');
  err.textContent = text;
  err.hidden = false;
}

async function submit() {
  const go = $('reg-go');
  if (go.disabled) return;
  const name = $('reg-name').value.trim();
  const current = page.current;
  const prefill = current && current.serverPrefill ? current.serverPrefill : '';
  const server = current && current.packaged ? prefill : ($('reg-server').value.trim() || prefill);
  $('reg-err').hidden = true;
  if (!name) {
    showError('Enter a name to register this device.');
    return;
  }
  go.disabled = true;
  try {
    const snapshot = await window.parvelin.register(server, name);
    go.disabled = false;
    render(snapshot);
  } catch (err) {
    go.disabled = false;
    showError(errorText(err));
  }
}

export function initRegister() {
  $('reg-go').addEventListener('click', submit);
  for (const id of ['reg-name', 'reg-server']) {
    $(id).addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') {
        ev.preventDefault();
        $('reg-go').click();
      }
    });
  }
}
