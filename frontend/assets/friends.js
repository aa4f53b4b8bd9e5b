// Friend rows of the friends list: presence, display name, the disclosure with the friend's
// settings (local name, acceptance policy, limits), the context menu (rename, reset, block),
// dragging a friend onto a group, and the drop visuals for files from the desktop.

import { el, icon, hasFiles, listen } from './dom.js';
import { rerender, flushPending, setEditing, setHint, HINT_IDLE, HINT_FRIEND } from './core.js';
import { confirmAction, contextMenu, showToast } from './feedback.js';
import { resetFileDrag } from './filedrag.js';
import { errorText, friendLabel } from './text.js';

export const DEFAULT_MAX_FILES = 10;
export const DEFAULT_MAX_BYTES = 2 * 1024 * 1024 * 1024;
export const MB = 1024 * 1024;
export const MAX_NAME = 64;
export const FRIEND_DRAG_TYPE = 'application/x-parvelin-friend';
const GHOST_OFFSET = 14;

// Friends whose settings are open; kept for the life of the page.
const expanded = new Set();

const bridge = () => window.parvelin;
const toastError = (err) => showToast(errorText(err));

// applyAlias stores a typed name for the friend: an empty text or the registered name clears
// the alias (when there is one), any other new text becomes the alias.
export function applyAlias(friend, typed) {
  const text = String(typed).trim();
  const current = typeof friend.alias === 'string' ? friend.alias.trim() : '';
  if (!text || text === friend.name) {
    if (current) bridge().clearAlias(friend.id).catch(toastError);
  } else if (text !== current) {
    bridge().setAlias(friend.id, text).catch(toastError);
  }
}

// --- friend drag (the source of a drop on a group) ---

let ghost = null;
let friendDrag = false;

// endFriendDrag ends an in-page friend drag, dropped or not; safe to call twice.
export function endFriendDrag() {
  friendDrag = false;
  document.body.classList.remove('dragging-friend');
  const list = document.getElementById('friend-list');
  for (const row of list.querySelectorAll('.drop-hot')) row.classList.remove('drop-hot');
  if (ghost) {
    ghost.remove();
    ghost = null;
  }
  setHint(HINT_IDLE);
  flushPending();
}

function startFriendDrag(ev, friend) {
  const label = friendLabel(friend);
  ev.dataTransfer.setData(FRIEND_DRAG_TYPE, JSON.stringify({ id: friend.id, name: label }));
  ev.dataTransfer.effectAllowed = 'copy';
  if (ghost) ghost.remove();
  ghost = el('div', { class: 'dragghost' },
    el('span', { class: friend.online ? 'dot on' : 'dot' }),
    el('span', { class: 'ghost-name', text: label }));
  document.body.append(ghost);
  ev.dataTransfer.setDragImage(ghost, GHOST_OFFSET, GHOST_OFFSET);
  friendDrag = true;
  requestAnimationFrame(() => {
    if (!friendDrag) return;
    document.body.classList.add('dragging-friend');
    setHint(HINT_FRIEND);
  });
}

// --- desktop files over a row (shared with group rows) ---

// dropVisuals gives a row the drop-hot mark while files hover over it, and sends the non-empty
// paths that pathFor gives when files are dropped on it inside the page.
export function dropVisuals(node, send) {
  listen(node, 'dragover', (ev) => {
    if (!hasFiles(ev)) return;
    ev.preventDefault();
    ev.currentTarget.classList.add('drop-hot');
  });
  listen(node, 'dragleave', (ev) => {
    if (document.body.classList.contains('dragging-friend')) return;
    const row = ev.currentTarget;
    const r = row.getBoundingClientRect();
    const x = ev.clientX;
    const y = ev.clientY;
    if (x <= r.left || x >= r.right || y <= r.top || y >= r.bottom) {
      row.classList.remove('drop-hot');
    }
  });
  listen(node, 'drop', (ev) => {
    if (!hasFiles(ev)) return;
    ev.preventDefault();
    ev.stopPropagation();
    ev.currentTarget.classList.remove('drop-hot');
    resetFileDrag();
    const paths = Array.from(ev.dataTransfer.files || [])
      .map((f) => bridge().pathFor(f))
      .filter((p) => typeof p === 'string' && p !== '');
    if (paths.length) send(paths).catch(() => {});
  });
}

// --- rename ---

// startRename swaps the row's name for a field; Enter or leaving saves, Escape cancels.
function startRename(row, friend) {
  const nameEl = row.querySelector(':scope > .name');
  if (!nameEl || !nameEl.isConnected) return;
  const input = el('input', {
    class: 'group-input',
    attrs: {
      type: 'text', placeholder: friend.name, maxlength: String(MAX_NAME), spellcheck: 'false',
      autocomplete: 'off', 'aria-label': 'Your name for them',
    },
  });
  input.value = typeof friend.alias === 'string' ? friend.alias.trim() : '';
  let done = false;
  const finish = (save) => {
    if (done) return;
    done = true;
    setEditing(false);
    if (input.isConnected) input.replaceWith(nameEl);
    if (save) applyAlias(friend, input.value);
    rerender();
    flushPending();
  };
  input.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      finish(true);
    } else if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      finish(false);
    }
  });
  input.addEventListener('blur', () => finish(true));
  input.addEventListener('click', (ev) => ev.stopPropagation());
  input.addEventListener('mousedown', (ev) => ev.stopPropagation());
  setEditing(true);
  nameEl.replaceWith(input);
  input.focus();
  input.select();
}

// --- settings panel ---

// limitField builds a numeric limit field that falls back to its last good value (kept on the
// element as pvState).
function limitField(shown) {
  const input = el('input', {
    class: 'num',
    attrs: { type: 'text', inputmode: 'decimal', spellcheck: 'false', autocomplete: 'off' },
  });
  input.value = String(shown);
  input.pvState = shown;
  return { input };
}

// readLimit reads a limit field: its number rounded, or the last good value when the text is
// empty, not a number or negative.
function readLimit(input) {
  const text = input.value.trim();
  if (!text) return input.pvState;
  const n = Number(text);
  return Number.isFinite(n) && n >= 0 ? Math.round(n) : input.pvState;
}

// commitLimit stores what the field reads as its last good value and shows it.
function commitLimit(input) {
  const value = readLimit(input);
  input.pvState = value;
  input.value = String(value);
}

function settingsPanel(friend) {
  const stop = (ev) => ev.stopPropagation();
  const panel = el('div', { class: 'fsettings' });
  listen(panel, 'click', stop);
  listen(panel, 'dblclick', stop);
  listen(panel, 'contextmenu', stop);

  const id = `fs-${friend.id}`;
  const alias = el('input', {
    attrs: {
      id: `${id}-alias`, type: 'text', spellcheck: 'false', autocomplete: 'off',
      maxlength: String(MAX_NAME), placeholder: friend.name,
    },
  });
  alias.value = typeof friend.alias === 'string' ? friend.alias.trim() : '';
  listen(alias, 'focus', () => setEditing(true));
  listen(alias, 'blur', (ev) => {
    setEditing(false);
    applyAlias(friend, ev.currentTarget.value);
    flushPending();
  });
  listen(alias, 'keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      ev.currentTarget.blur();
    }
  });

  const policy = el('input', { attrs: { id: `${id}-auto`, type: 'checkbox' } });
  policy.checked = friend.policy === 'auto';
  listen(policy, 'change', (ev) => {
    const box = ev.currentTarget;
    const checked = box.checked;
    bridge().setPolicy(friend.id, checked ? 'auto' : 'ask').catch((err) => {
      box.checked = !checked;
      toastError(err);
    });
  });

  const maxFiles = typeof friend.max_files === 'number' ? friend.max_files : DEFAULT_MAX_FILES;
  const maxBytes = typeof friend.max_bytes === 'number' ? friend.max_bytes : DEFAULT_MAX_BYTES;
  const files = limitField(maxFiles);
  const size = limitField(Math.round(maxBytes / MB));
  files.input.id = `${id}-files`;
  size.input.id = `${id}-size`;
  for (const field of [files, size]) {
    listen(field.input, 'focus', () => setEditing(true));
    listen(field.input, 'blur', (ev) => {
      setEditing(false);
      // The fields on the page (a render may have kept older elements than these).
      const live = ev.currentTarget.closest('.fsettings');
      const filesNow = live ? live.querySelector(`[id="${id}-files"]`) : files.input;
      const sizeNow = live ? live.querySelector(`[id="${id}-size"]`) : size.input;
      commitLimit(ev.currentTarget);
      bridge().setLimits(friend.id, readLimit(filesNow), readLimit(sizeNow) * MB)
        .catch(toastError);
      flushPending();
    });
    listen(field.input, 'keydown', (ev) => {
      if (ev.key === 'Enter') {
        ev.preventDefault();
        ev.currentTarget.blur();
      }
    });
  }

  panel.append(
    el('div', { class: 'fs-row' },
      el('label', { text: 'Your name for them', attrs: { for: alias.id } }), alias),
    el('div', { class: 'fs-row check' }, policy,
      el('label', { text: 'Accept files without asking', attrs: { for: policy.id } })),
    el('div', { class: 'fs-row' },
      el('label', { text: 'Max files waiting', attrs: { for: files.input.id } }), files.input),
    el('div', { class: 'fs-row' },
      el('label', { text: 'Max file size (MB)', attrs: { for: size.input.id } }), size.input),
    el('p', { class: 'fs-hint', text: `How much ${friend.name} can send you at once.` }));
  return panel;
}

// --- the row ---

function openMenu(ev, row, friend) {
  ev.preventDefault();
  const label = friendLabel(friend);
  const items = [{ label: 'Rename…', action: () => startRename(row, friend) }];
  if (typeof friend.alias === 'string' && friend.alias.trim() !== '') {
    items.push({
      label: `Reset to “${friend.name}”`,
      action: () => bridge().clearAlias(friend.id).catch(toastError),
    });
  }
  items.push({ separator: true });
  items.push({
    label: `Block ${label}`,
    danger: true,
    action: async () => {
      const ok = await confirmAction(`Block ${label}?`,
        `${label} is removed from your friends and any files between you are canceled. ` +
        'You can pair again later.', `Block ${label}`);
      if (!ok) return;
      try {
        await bridge().unfriend(friend.id);
        showToast(`Blocked ${label}.`);
      } catch (err) {
        toastError(err);
      }
    },
  });
  contextMenu(ev.clientX, ev.clientY, items);
}

// friendRow builds the row of one friend.
export function friendRow(friend) {
  const open = expanded.has(friend.id);
  const label = friendLabel(friend);
  const hasAlias = typeof friend.alias === 'string' && friend.alias.trim() !== '';
  const row = el('li', {
    class: `friend ${friend.online ? 'online' : 'offline'}${open ? ' expanded' : ''}`,
    attrs: { 'data-id': friend.id, draggable: 'true' },
  },
  el('span', { class: 'dot' }),
  el('span', {
    class: 'name', text: label,
    title: hasAlias ? `${friend.alias.trim()} · really ${friend.name}` : undefined,
  }),
  el('span', { class: 'state' }),
  icon('i-chev', 16, 'chev'));
  if (open) row.append(settingsPanel(friend));

  listen(row, 'click', () => {
    if (expanded.has(friend.id)) expanded.delete(friend.id);
    else expanded.add(friend.id);
    rerender();
  });
  listen(row, 'contextmenu', (ev) => openMenu(ev, ev.currentTarget, friend));

  let pressTarget = null;
  listen(row, 'pointerdown', (ev) => {
    pressTarget = ev.target;
  });
  listen(row, 'dragstart', (ev) => {
    const from = pressTarget instanceof Element ? pressTarget : ev.target;
    if (from instanceof Element && (from.closest('.fsettings') || from.closest('input, textarea'))) {
      ev.preventDefault();
      return;
    }
    startFriendDrag(ev, friend);
  });
  listen(row, 'dragend', () => endFriendDrag());
  dropVisuals(row, (paths) => bridge().sendTo(friend.id, paths));
  return row;
}
