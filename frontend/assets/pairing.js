// Pairing panels: "Get a code" obtains a one-time code, shows it, copies it on a click and tells
// when the friend used it; "Add a friend" redeems a code. At most one panel is open at a time.

import { $ } from './dom.js';
import { showToast } from './feedback.js';
import { errorText, twoDigits } from './text.js';

const COPIED_MS = 1600;
const PAIRED_MS = 1800;

const bridge = () => window.parvelin;

// Each request for a code gets a number; only the answer to the newest request may fill the
// panel, and only while the panel is open. A code that arrives after the panel was closed is
// stopped again at once: closing asked the backend to stop watching before that code existed.
let request = 0;

async function getCode() {
  const mine = ++request;
  try {
    const pairing = await bridge().createPairing();
    if (mine !== request || $('invite-panel').hidden) {
      if ($('invite-panel').hidden) bridge().stopPairing().catch(() => {});
      return;
    }
    const until = new Date(pairing.expires_at);
    $('pair-code').textContent = pairing.code;
    $('pair-status').textContent =
      `waiting for your friend (code valid until ${twoDigits(until.getHours())}:` +
      `${twoDigits(until.getMinutes())})`;
    $('pair-code-wrap').hidden = false;
  } catch (err) {
    showToast(errorText(err));
  }
}

// setInvite opens or closes the invite panel; closing stops the backend's wait for the code.
export function setInvite(open) {
  if (open) setJoin(false);
  const panel = $('invite-panel');
  panel.hidden = !open;
  if (open) {
    panel.scrollIntoView({ block: 'nearest' });
    getCode();
  } else {
    request++; // an answer still under way fills nothing
    $('pair-code-wrap').hidden = true;
    $('pair-code').textContent = '';
    $('pair-status').textContent = '';
    bridge().stopPairing().catch(() => {});
  }
}

// setJoin opens or closes the join panel.
export function setJoin(open) {
  if (open && !$('invite-panel').hidden) setInvite(false);
  const panel = $('join-panel');
  panel.hidden = !open;
  if (open) {
    panel.scrollIntoView({ block: 'nearest' });
    $('join-code').focus();
  } else {
    $('join-code').value = '';
  }
}

async function join() {
  const code = $('join-code').value.trim();
  if (!code) return;
  try {
    const friend = await bridge().joinPairing(code);
    showToast(`Paired with ${friend && friend.name ? friend.name : ''}.`);
    setJoin(false);
  } catch (err) {
    showToast(errorText(err));
  }
}

function copyCode() {
  const codeEl = $('pair-code');
  const code = codeEl.textContent;
  if (!code) return;
  bridge().copy(code).then(() => {
    const status = $('pair-status');
    const before = status.textContent === 'copied' ? status.dataset.before || '' : status.textContent;
    status.dataset.before = before;
    codeEl.classList.add('copied');
    status.textContent = 'copied';
    clearTimeout(codeEl.copyTimer);
    codeEl.copyTimer = setTimeout(() => {
      codeEl.classList.remove('copied');
      if (status.textContent === 'copied') status.textContent = before;
    }, COPIED_MS);
  }, () => {});
}

function paired(friend) {
  const status = $('pair-status');
  status.textContent = `paired with ${friend && friend.name ? friend.name : ''} ✓`;
  status.classList.add('good');
  setTimeout(() => {
    status.classList.remove('good');
    if (!$('invite-panel').hidden) setInvite(false);
  }, PAIRED_MS);
}

export function initPairing() {
  $('invite-open').addEventListener('click', () => setInvite($('invite-panel').hidden));
  $('invite-open-2').addEventListener('click', () => setInvite(true));
  $('invite-close').addEventListener('click', () => setInvite(false));
  $('join-open').addEventListener('click', () => setJoin($('join-panel').hidden));
  $('join-open-2').addEventListener('click', () => setJoin(true));
  $('join-close').addEventListener('click', () => setJoin(false));
  $('pair-mint').addEventListener('click', () => getCode());
  $('pair-code').addEventListener('click', copyCode);
  $('join-go').addEventListener('click', join);
  $('join-code').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      $('join-go').click();
    }
  });
  bridge().onPaired(paired);
}
