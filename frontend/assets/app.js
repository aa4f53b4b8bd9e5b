// The renderer: draws every AppState snapshot the backend pushes ("update") and wires the
// views. It needs the bridge window.parvelin installed by the bootstrap; without it the page
// stays at its bare skeleton.

import { $ } from './dom.js';
import { page, render, isDeferred, setViewRenderer } from './core.js';
import { confirmOpen, initConfirm, showToast } from './feedback.js';
import { initFileDrag } from './filedrag.js';
import { initRegister, renderRegister } from './register.js';
import { friendRow } from './friends.js';
import { groupNames, groupRow, newGroupRow } from './groups.js';
import { initReceived, renderReceived } from './received.js';
import { renderSent } from './sent.js';
import { initPairing } from './pairing.js';
import { initSettings } from './settings.js';
import { errorText } from './text.js';

if (!window.parvelin) {
  throw new Error('Parvelin: the bridge to the desktop shell failed to initialise.');
}

const RERENDER_MS = 60000;

function renderFriends(snapshot) {
  const friends = snapshot.friends || [];
  $('friend-list').replaceChildren(
    newGroupRow(),
    ...groupNames(snapshot).map((name) => groupRow(snapshot, name)),
    ...friends.map((f) => friendRow(f)));
  $('friends-empty').hidden = friends.length > 0;
}

function renderServer(snapshot) {
  const state = $('server-state');
  state.textContent = snapshot.serverOk ? '' : 'server unreachable';
  state.classList.toggle('bad', !snapshot.serverOk);
  if (snapshot.serverError) state.title = errorText(snapshot.serverError);
  else state.removeAttribute('title');
}

function draw(snapshot) {
  document.body.classList.toggle('darwin', snapshot.platform === 'darwin');
  const registered = !!snapshot.registered;
  $('view-register').hidden = registered;
  $('view-main').hidden = !registered;
  $('settings-open').hidden = !registered;
  if (!registered) {
    renderRegister(snapshot);
    return;
  }
  $('me').textContent = snapshot.me ? snapshot.me.name || '' : '';
  renderFriends(snapshot);
  renderReceived(snapshot);
  renderSent(snapshot);
  renderServer(snapshot);
}

setViewRenderer(draw);
initConfirm();
initFileDrag();
initRegister();
initReceived();
initPairing();
initSettings();

setInterval(() => {
  if (page.current && !isDeferred() && !confirmOpen()) render(page.current);
}, RERENDER_MS);

const bridge = window.parvelin;
bridge.onUpdate(render);
bridge.onToast(showToast);
bridge.getState().then(render, (err) => showToast(errorText(err)));
