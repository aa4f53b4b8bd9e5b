// The renderer: draws every AppState snapshot the backend pushes ("update") and wires the
// views. It needs the bridge window.parvelin installed by the bootstrap; without it the page
// stays at its bare skeleton.

import { $, show } from './dom.js';
import { page, render, isDeferred, setViewRenderer, initPointer } from './core.js';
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
import { patchList, rowSig } from './patch.js';

if (!window.parvelin) {
  throw new Error('Parvelin: the bridge to the desktop shell failed to initialise.');
}

const RERENDER_MS = 60000;

function renderFriends(snapshot) {
  const friends = snapshot.friends || [];
  const fresh = newGroupRow();
  const rows = [{ key: 'new', node: fresh, sig: rowSig(fresh) }];
  for (const name of groupNames(snapshot)) {
    const node = groupRow(snapshot, name);
    rows.push({ key: `group:${name}`, node, sig: rowSig(node, friends) });
  }
  for (const f of friends) {
    const node = friendRow(f);
    rows.push({ key: `friend:${f.id}`, node, sig: rowSig(node, f) });
  }
  patchList($('friend-list'), rows);
  show($('friends-empty'), friends.length === 0);
}

function renderServer(snapshot) {
  const state = $('server-state');
  const text = snapshot.serverOk ? '' : 'server unreachable';
  if (state.textContent !== text) state.textContent = text;
  state.classList.toggle('bad', !snapshot.serverOk);
  const tip = snapshot.serverError ? errorText(snapshot.serverError) : '';
  if (tip && state.title !== tip) state.title = tip;
  else if (!tip && state.hasAttribute('title')) state.removeAttribute('title');
}

function draw(snapshot) {
  document.body.classList.toggle('darwin', snapshot.platform === 'darwin');
  const registered = !!snapshot.registered;
  show($('view-register'), !registered);
  show($('view-main'), registered);
  show($('settings-open'), registered);
  if (!registered) {
    renderRegister(snapshot);
    return;
  }
  const me = snapshot.me ? snapshot.me.name || '' : '';
  if ($('me').textContent !== me) $('me').textContent = me;
  renderFriends(snapshot);
  renderReceived(snapshot);
  renderSent(snapshot);
  renderServer(snapshot);
}

setViewRenderer(draw);
initPointer();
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
