// The received list: downloads in progress, failures, held files waiting for a decision, and
// received files with their quick actions, multi-selection, keyboard shortcuts, the read state
// ("pv.read"), removed rows ("pv.dismissed"), the chip and the unread count.

import { $, el, isTextField, listen, show } from './dom.js';
import { patchList, rowSig } from './patch.js';
import { page, rerender, isDeferred } from './core.js';
import { confirmAction, confirmOpen, contextMenu, menuIsOpen, showToast } from './feedback.js';
import { KEY_DISMISSED, KEY_READ, readList, writeList } from './storage.js';
import { errorText, formatSize, relativeTime } from './text.js';
import { tile, tileKind } from './tiles.js';
import { fitNames } from './namefit.js';

const READ_DELAY_MS = 1500;
const RESIZE_FIT_MS = 80;
const HELD_HELP = 'The file arrives scrambled and stays locked on your disk. It is only ' +
  'unscrambled when you accept it, so nothing can be read or run on your computer until you ' +
  'say so.';

const bridge = () => window.parvelin;
const toastError = (err) => showToast(errorText(err));

// Page state of the list.
let readKeys = null; // Set of row keys the user has seen
let dismissed = null; // Set of row keys removed from the list
let selected = new Set();
let anchor = null;
let selectable = []; // keys of the selectable rows of the last render, in order
const choices = new Map(); // file id -> "always" | "ask" for decision rows
const missing = new Set(); // keys of rows whose file is gone
let readTimer = 0;

function loadKeys() {
  if (!readKeys) readKeys = new Set(readList(KEY_READ));
  if (!dismissed) dismissed = new Set(readList(KEY_DISMISSED));
}

const isUnread = (t) => t.status === 'received' && !readKeys.has(t.key);

// shownRows gives the received rows of the snapshot that the user has not removed.
function shownRows(snapshot) {
  loadKeys();
  return (snapshot && snapshot.transfers ? snapshot.transfers : [])
    .filter((t) => t.kind === 'down' && !dismissed.has(t.key));
}

// markRead stores the keys as read and renders again.
function markRead(keys) {
  loadKeys();
  let changed = false;
  for (const k of keys) {
    if (!readKeys.has(k)) {
      readKeys.add(k);
      changed = true;
    }
  }
  if (changed) writeList(KEY_READ, [...readKeys]);
  rerender();
}

// dismiss removes the rows for good (and marks them read).
function dismiss(keys) {
  loadKeys();
  for (const k of keys) {
    dismissed.add(k);
    readKeys.add(k);
    selected.delete(k);
  }
  writeList(KEY_DISMISSED, [...dismissed]);
  writeList(KEY_READ, [...readKeys]);
  rerender();
}

// --- trash ---

const TRASH_FAILED_ONE = 'Couldn’t move that file to Trash.';

async function trashOne(t) {
  const ok = await confirmAction('Move to Trash?',
    `${t.name} leaves this list and goes to your Trash. You can restore it from there.`,
    'Move to Trash');
  if (!ok) return;
  try {
    const existed = await bridge().trash(t.path, t.fileId || '');
    dismiss([t.key]);
    showToast(existed ? 'Moved to Trash.' : 'Removed from list.');
  } catch {
    showToast(TRASH_FAILED_ONE);
  }
}

function selectedRows() {
  const rows = shownRows(page.current);
  return rows.filter((t) => selected.has(t.key) && selectable.includes(t.key));
}

// trashSelection moves every selected file to Trash after one confirmation.
export async function trashSelection() {
  const rows = selectedRows();
  const n = rows.length;
  if (n === 0) return;
  const ok = n === 1
    ? await confirmAction('Move to Trash?',
      `${rows[0].name} leaves this list and goes to your Trash. You can restore it from there.`,
      'Move to Trash')
    : await confirmAction(`Move ${n} files to Trash?`,
      `${n} files leave this list and go to your Trash. You can restore them from there.`,
      `Move ${n} to Trash`);
  if (!ok) return;
  const results = await Promise.allSettled(rows.map((t) => bridge().trash(t.path, t.fileId || '')));
  const moved = rows.filter((_, i) => results[i].status === 'fulfilled').map((t) => t.key);
  const m = moved.length;
  const f = n - m;
  selected = new Set();
  dismiss(moved);
  if (f === 0) showToast(m === 1 ? 'Moved to Trash.' : `Moved ${m} to Trash.`);
  else if (m === 0) showToast(f === 1 ? TRASH_FAILED_ONE : `Couldn’t move those ${f} files to Trash.`);
  else showToast(`Moved ${m} to Trash. ${f} couldn’t be moved.`);
}

function removeFromList(t) {
  if (t.fileId) bridge().forget(t.fileId).catch(() => {});
  dismiss([t.key]);
  showToast('Removed from list.');
}

// --- selection ---

function clickRow(ev, t) {
  const key = t.key;
  if (ev.shiftKey && anchor) {
    const a = selectable.indexOf(anchor);
    const b = selectable.indexOf(key);
    if (a >= 0 && b >= 0) {
      for (let i = Math.min(a, b); i <= Math.max(a, b); i++) selected.add(selectable[i]);
    } else {
      selected.add(key);
    }
  } else if (ev.ctrlKey || ev.metaKey) {
    if (selected.has(key)) selected.delete(key);
    else selected.add(key);
    anchor = key;
  } else {
    selected = new Set([key]);
    anchor = key;
  }
  markRead([key]);
}

function showSelection() {
  for (const row of $('recv-list').children) {
    const on = selected.has(row.getAttribute('data-key'));
    if (row.classList.contains('selected') !== on) row.classList.toggle('selected', on);
  }
  show($('recv-selbar'), selected.size > 0);
  const text = `${selected.size} selected`;
  if ($('sel-count').textContent !== text) $('sel-count').textContent = text;
}

// --- rows ---

function statusLine(t, gone) {
  if (gone) return el('span', { class: 'meta-text', text: `${t.peer} · deleted or moved` });
  switch (t.status) {
    case 'downloading':
      return el('span', { class: 'meta-text st-blue' }, el('span', { class: 'pulse' }),
        t.detail ? `downloading ${t.detail}` : 'downloading');
    case 'received':
      return el('span', {
        class: 'meta-text',
        text: `${t.peer} · ${formatSize(t.size)} · ${relativeTime(t.at)}`,
      });
    case 'unsealing':
      return el('span', { class: 'meta-text st-blue' }, el('span', { class: 'pulse' }),
        'unsealing…');
    default:
      return el('span', {
        class: 'meta-text st-red', text: t.detail ? `${t.status}: ${t.detail}` : t.status,
      });
  }
}

function actionButton(label, title, action, cls = '') {
  const button = el('button', {
    class: `act${cls ? ` ${cls}` : ''}`, text: label, title, attrs: { type: 'button' },
  });
  listen(button, 'click', (ev) => {
    ev.stopPropagation();
    action();
  });
  listen(button, 'dblclick', (ev) => ev.stopPropagation());
  return button;
}

function fileActions(t, gone) {
  const first = (fn) => () => {
    markRead([t.key]);
    fn();
  };
  const actions = el('div', { class: 'actions' });
  if (gone) {
    actions.append(actionButton('Remove from list',
      'The file is no longer in the folder. Remove this entry.', first(() => removeFromList(t)),
      'remove'));
    return actions;
  }
  actions.append(
    actionButton('open', 'Open with the default app',
      first(() => bridge().open(t.path).catch(() => {}))),
    actionButton('folder', 'Show in folder', first(() => bridge().reveal(t.path).catch(() => {}))),
    actionButton('copy', 'Copy the file', first(() => bridge().copyFile(t.path)
      .then(() => showToast('Copied to clipboard.'), toastError))),
    actionButton('✕', 'Move to Trash', first(() => trashOne(t)), 'trash'));
  return actions;
}

function rowMenu(ev, t, gone) {
  ev.preventDefault();
  markRead([t.key]);
  if (gone) {
    contextMenu(ev.clientX, ev.clientY,
      [{ label: 'Remove from list', danger: true, action: () => removeFromList(t) }]);
    return;
  }
  if (!selected.has(t.key)) {
    selected = new Set([t.key]);
    showSelection();
  }
  const n = selectedRows().length;
  if (n > 1) {
    contextMenu(ev.clientX, ev.clientY,
      [{ label: `Move ${n} to Trash`, danger: true, action: () => trashSelection() }]);
    return;
  }
  contextMenu(ev.clientX, ev.clientY, [
    { label: 'Open', action: () => bridge().open(t.path).catch(() => {}) },
    { label: 'Show in Folder', action: () => bridge().reveal(t.path).catch(() => {}) },
    {
      label: 'Copy',
      action: () => bridge().copyFile(t.path).then(() => showToast('Copied to clipboard.'),
        toastError),
    },
    { separator: true },
    { label: 'Move to Trash', danger: true, action: () => trashOne(t) },
  ]);
}

// fileRow builds the row of a file that is not held: in progress, failed or received.
function fileRow(t) {
  const gone = !!t.path && missing.has(t.key);
  const classes = ['frow'];
  if (isUnread(t)) classes.push('unread');
  if (t.path && !gone) classes.push('has-file');
  if (gone) classes.push('missing');
  if (selected.has(t.key)) classes.push('selected');
  const kind = t.status === 'unsealing' ? 't-warn' : tileKind(t.name);
  const row = el('li', { class: classes.join(' '), attrs: { 'data-key': t.key } },
    tile(kind),
    el('div', { class: 'body' },
      el('div', { class: 'fname', text: t.name, title: t.name, attrs: { 'data-full': t.name } }),
      el('div', { class: 'meta' }, statusLine(t, gone), t.path ? fileActions(t, gone) : null)));
  if (t.path) {
    listen(row, 'click', (ev) => clickRow(ev, t));
    listen(row, 'dblclick', () => {
      markRead([t.key]);
      bridge().open(t.path).catch(() => {});
    });
    listen(row, 'contextmenu', (ev) => rowMenu(ev, t, gone));
  }
  return row;
}

function decisionButtons(accept, acceptTitle, fileId) {
  return el('div', { class: 'decide-actions' },
    el('button', {
      class: 'btn primary small', text: 'Accept', title: acceptTitle, attrs: { type: 'button' },
      on: { click: accept },
    }),
    el('button', {
      class: 'btn deny small', text: 'Deny', title: 'Discard this file', attrs: { type: 'button' },
      on: {
        click: () => {
          choices.delete(fileId);
          bridge().denyFile(fileId).catch(toastError);
        },
      },
    }));
}

// saveProblem: why the last attempt to save a held file failed here (the file stays held and
// Accept tries again), or nothing.
function saveProblem(t) {
  if (!t.detail) return null;
  return el('div', { class: 'meta' },
    el('span', { class: 'meta-text st-red', text: `not saved: ${t.detail}` }));
}

// heldRow: a file held because the sender's policy is "ask".
function heldRow(t) {
  return el('li', { class: 'frow held', attrs: { 'data-key': t.key } },
    tile('t-warn'),
    el('div', { class: 'body' },
      el('div', { class: 'fname', text: t.name, title: t.name, attrs: { 'data-full': t.name } }),
      el('div', { class: 'meta' },
        el('span', { class: 'meta-text', text: `from ${t.peer} · ${formatSize(t.size)}` })),
      saveProblem(t),
      decisionButtons(() => bridge().acceptFile(t.fileId).catch(toastError), 'Save this file',
        t.fileId)));
}

// decisionRow: a held file from a sender without a policy; accepting also chooses one.
function decisionRow(t) {
  const choice = choices.get(t.fileId) || 'always';
  const size = formatSize(t.size);
  const group = `choice-${t.key}`;
  const radio = (value, label) => {
    const input = el('input', { attrs: { type: 'radio', name: group, value } });
    input.checked = choice === value;
    listen(input, 'change', (ev) => {
      if (ev.currentTarget.checked) choices.set(t.fileId, value);
    });
    return el('label', { class: 'choice' }, input, el('span', { text: label }));
  };
  const accept = () => {
    const chosen = choices.get(t.fileId) || 'always';
    choices.delete(t.fileId);
    const call = chosen === 'ask'
      ? bridge().decideAsk(t.fileId)
      : bridge().decideAlways(t.peerId || '');
    call.catch(toastError);
  };
  return el('li', { class: 'frow decide', attrs: { 'data-key': t.key } },
    tile('t-warn'),
    el('div', { class: 'body' },
      el('div', { class: 'dtitle' },
        el('span', { text: `${t.peer} wants to send you a file` }),
        el('span', {
          class: 'help', text: '?', title: HELD_HELP,
          attrs: { 'aria-label': 'Why is this held?', role: 'img', tabindex: '0' },
        })),
      el('div', {
        class: 'fname', text: t.name, title: `${t.name} · ${size}`, attrs: { 'data-full': t.name },
      }),
      el('div', { class: 'meta' }, el('span', { class: 'meta-text', text: size })),
      saveProblem(t),
      el('div', { class: 'choices' },
        radio('always', `Always accept from ${t.peer}`),
        radio('ask', 'Ask me each time')),
      decisionButtons(accept, 'Save this file with the choice above', t.fileId)));
}

function receivedRow(snapshot, t) {
  if (t.status === 'sealed') {
    const sender = (snapshot.friends || []).find((f) => f.id === t.peerId);
    return sender && sender.policy === 'ask' ? heldRow(t) : decisionRow(t);
  }
  return fileRow(t);
}

// --- existence checks ---

// Files are asked about once when their row first shows, and all again when the window gains
// focus or the page becomes visible (a file deleted meanwhile can only have gone while the user
// was elsewhere), never on every render.
const asked = new Set(); // keys of rows whose file was asked about

const hasFile = (t) => !!t.path && t.status !== 'sealed';

// checkFiles asks whether the rows' files exist and renders again when an answer disagrees with
// the row's marking.
function checkFiles(rows) {
  if (!rows.length) return;
  const snapshot = page.current;
  Promise.all(rows.map((t) => bridge().exists(t.path).then((e) => e === false, () => null)))
    .then((answers) => {
      let changed = false;
      rows.forEach((t, i) => {
        const gone = answers[i];
        if (gone === null || gone === missing.has(t.key)) return;
        changed = true;
        if (gone) missing.add(t.key);
        else missing.delete(t.key);
      });
      if (changed && page.current === snapshot) rerender();
    });
}

// recheck asks again for every shown file.
function recheck() {
  if (!page.current || !page.current.registered || isDeferred()) return;
  checkFiles(shownRows(page.current).filter(hasFile));
}

// --- reading ---

function scheduleRead() {
  clearTimeout(readTimer);
  readTimer = 0;
  if (!document.hasFocus() || !page.current || !page.current.registered) return;
  const keys = shownRows(page.current).filter(isUnread).map((t) => t.key);
  if (keys.length) readTimer = setTimeout(() => markRead(keys), READ_DELAY_MS);
}

// --- render ---

// renderReceived brings the received list up to date with the snapshot.
export function renderReceived(snapshot) {
  const rows = shownRows(snapshot);
  const list = $('recv-list');
  patchList(list, rows.map((t) => {
    const node = receivedRow(snapshot, t);
    return { key: t.key, node, sig: rowSig(node, t, choices.get(t.fileId) || '') };
  }));
  show($('recv-empty'), rows.length === 0);

  selectable = rows.filter((t) => t.status === 'received' && t.path).map((t) => t.key);
  selected = new Set(selectable.filter((k) => selected.has(k)));
  showSelection();
  fitNames(list);

  const held = rows.filter((t) => t.status === 'sealed').length;
  const count = rows.filter(isUnread).length + held;
  const chip = $('recv-chip');
  show(chip, count > 0);
  const chipText = count === 0 ? '' : held > 0 ? `${count} to review` : `${count} new`;
  if (chip.textContent !== chipText) chip.textContent = chipText;
  bridge().setUnread(count);

  scheduleRead();
  const fresh = rows.filter((t) => hasFile(t) && !asked.has(t.key));
  for (const t of fresh) asked.add(t.key);
  checkFiles(fresh);
}

export function initReceived() {
  $('sel-clear').addEventListener('click', () => {
    selected = new Set();
    rerender();
  });
  $('sel-trash').addEventListener('click', () => trashSelection());

  document.addEventListener('keydown', (ev) => {
    if (confirmOpen() || menuIsOpen() || !$('settings-overlay').hidden) return;
    if (page.editing || isTextField(document.activeElement)) return;
    if (!page.current || !page.current.registered) return;
    if ((ev.ctrlKey || ev.metaKey) && !ev.altKey && (ev.key === 'a' || ev.key === 'A')) {
      if (!selectable.length) return;
      ev.preventDefault();
      selected = new Set(selectable);
      rerender();
    } else if (ev.key === 'Escape' && selected.size) {
      ev.preventDefault();
      selected = new Set();
      rerender();
    } else if ((ev.key === 'Delete' || ev.key === 'Backspace') && selected.size) {
      ev.preventDefault();
      trashSelection();
    }
  });

  window.addEventListener('focus', () => {
    scheduleRead();
    recheck();
  });
  window.addEventListener('blur', () => {
    clearTimeout(readTimer);
    readTimer = 0;
  });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') recheck();
  });

  let resizeTimer = 0;
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => fitNames($('recv-list')), RESIZE_FIT_MS);
  });
  if (document.fonts) {
    document.fonts.addEventListener('loadingdone', () => fitNames($('recv-list')));
  }
}
