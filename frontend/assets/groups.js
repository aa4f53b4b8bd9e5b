// Groups: one row per group above the friend rows. On the relay a group is only a tag on each
// member; a group without members lives in this page's local storage ("pv.groups.empty").
// Groups are created, renamed and deleted here; friends join by being dragged onto a group or
// by a tick in the group's member panel.

import { el, icon, hasType, listen } from './dom.js';
import { page, rerender, flushPending, setEditing } from './core.js';
import { confirmAction, contextMenu, showToast } from './feedback.js';
import { KEY_EMPTY_GROUPS, readList, writeList } from './storage.js';
import { errorText, friendLabel } from './text.js';
import { FRIEND_DRAG_TYPE, dropVisuals, endFriendDrag } from './friends.js';

// A group name: 1 to 32 characters, a lower-case letter or digit first, then letters, digits,
// "_" or "-".
export const GROUP_RULE = /^[a-z0-9][a-z0-9_-]{0,31}$/;
const MAX_GROUP = 32;
const SHAKE_MS = 500;

const bridge = () => window.parvelin;
const toastError = (err) => showToast(errorText(err));

// Groups whose member panel is open; kept for the life of the page.
const openGroups = new Set();

// --- remembered empty groups ---

let remembered = null;
function emptyGroups() {
  if (!remembered) remembered = readList(KEY_EMPTY_GROUPS);
  return remembered;
}
function saveEmptyGroups(list) {
  remembered = list;
  writeList(KEY_EMPTY_GROUPS, list);
}
function remember(name) {
  const list = emptyGroups();
  if (!list.includes(name)) saveEmptyGroups([...list, name]);
}
function forget(name) {
  const list = emptyGroups();
  if (list.includes(name)) saveEmptyGroups(list.filter((n) => n !== name));
}

// --- the group set ---

const tagsOf = (friend) => (Array.isArray(friend.tags) ? friend.tags : []);

// groupNames gives the sorted union of the friends' tags and the remembered empty groups.
export function groupNames(snapshot) {
  const names = new Set(emptyGroups());
  for (const f of snapshot && snapshot.friends ? snapshot.friends : []) {
    for (const t of tagsOf(f)) names.add(t);
  }
  return [...names].sort();
}

function membersOf(snapshot, name) {
  return (snapshot.friends || []).filter((f) => tagsOf(f).includes(name));
}

// --- the name field ---

function shake(input) {
  input.classList.remove('shake');
  void input.offsetWidth; // restarts the animation
  input.classList.add('shake');
  clearTimeout(input.shakeTimer);
  input.shakeTimer = setTimeout(() => input.classList.remove('shake'), SHAKE_MS);
}

// editName swaps the row's name for a field; Enter commits a valid new name through commit,
// Escape or leaving the field cancels.
function editName(row, current, commit) {
  const nameEl = row.querySelector(':scope > .name');
  if (!nameEl || !nameEl.isConnected) return;
  const input = el('input', {
    class: 'group-input',
    attrs: {
      type: 'text', placeholder: 'group name', maxlength: String(MAX_GROUP), spellcheck: 'false',
      autocomplete: 'off', 'aria-label': 'Group name',
    },
  });
  input.value = current;
  let done = false;
  const finish = (save) => {
    if (done) return;
    const name = input.value.trim().toLowerCase();
    const changed = save && name !== '' && name !== current;
    if (changed && (!GROUP_RULE.test(name) || groupNames(page.current).includes(name))) {
      shake(input);
      input.focus();
      return;
    }
    done = true;
    setEditing(false);
    if (input.isConnected) input.replaceWith(nameEl);
    if (changed) commit(name);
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
  input.addEventListener('blur', () => finish(false));
  input.addEventListener('click', (ev) => ev.stopPropagation());
  input.addEventListener('mousedown', (ev) => ev.stopPropagation());
  setEditing(true);
  nameEl.replaceWith(input);
  input.focus();
  input.select();
}

// --- create, rename, delete ---

function createGroup(name) {
  remember(name);
  openGroups.add(name);
}

function renameGroup(from, to, members) {
  if (openGroups.delete(from)) openGroups.add(to);
  if (members.length === 0) {
    const list = emptyGroups().filter((n) => n !== from);
    if (!list.includes(to)) list.push(to);
    saveEmptyGroups(list);
    rerender();
    return;
  }
  Promise.all(members.map((f) => bridge().addTag(f.id, to)))
    .then(() => Promise.all(members.map((f) => bridge().removeTag(f.id, from))))
    .then(() => showToast(`Renamed ${from} to ${to}.`))
    .catch(toastError);
}

async function deleteGroup(name, members) {
  let message = 'The group is empty.';
  if (members.length === 1) {
    message = `Only the group is removed. ${members[0].name} stays in your friends list.`;
  } else if (members.length > 1) {
    message = `Only the group is removed. Its ${members.length} members stay in your friends list.`;
  }
  if (!(await confirmAction(`Delete ${name}?`, message, 'Delete group'))) return;
  forget(name);
  openGroups.delete(name);
  if (members.length === 0) {
    rerender();
    return;
  }
  try {
    await Promise.all(members.map((f) => bridge().removeTag(f.id, name)));
    rerender();
  } catch (err) {
    toastError(err);
  }
}

// --- member panel ---

function memberPanel(snapshot, name) {
  const panel = el('div', { class: 'members' });
  const stop = (ev) => ev.stopPropagation();
  listen(panel, 'click', stop);
  listen(panel, 'dblclick', stop);
  listen(panel, 'contextmenu', stop);
  for (const friend of snapshot.friends || []) {
    const member = tagsOf(friend).includes(name);
    const box = el('input', { attrs: { type: 'checkbox' } });
    box.checked = member;
    listen(box, 'change', (ev) => {
      const tick = ev.currentTarget;
      const ticked = tick.checked;
      let kept = false;
      if (!ticked) {
        const others = (page.current.friends || [])
          .some((f) => f.id !== friend.id && tagsOf(f).includes(name));
        if (!others && !emptyGroups().includes(name)) {
          remember(name);
          kept = true;
        }
      }
      const call = ticked ? bridge().addTag(friend.id, name) : bridge().removeTag(friend.id, name);
      call.then(() => {
        if (ticked) forget(name);
      }, (err) => {
        tick.checked = !ticked;
        if (kept) forget(name);
        toastError(err);
      });
    });
    panel.append(el('label', { class: member ? 'member in' : 'member' },
      box,
      el('span', { class: friend.online ? 'dot on' : 'dot' }),
      el('span', { class: 'member-name', text: friendLabel(friend) })));
  }
  return panel;
}

// --- rows ---

// newGroupRow is the first row of the list; a click opens the field for a new group.
export function newGroupRow() {
  const row = el('li', { class: 'friend newgroup' },
    el('span', { class: 'dot' }),
    el('span', { class: 'name', text: '+ New group' }));
  listen(row, 'click', (ev) => editName(ev.currentTarget, '', createGroup));
  return row;
}

function countText(members, total, open) {
  if (open) return `${members} of ${total} friends`;
  if (members === 0) return 'empty';
  return members === 1 ? '1 member' : `${members} members`;
}

function dropFriend(ev, name) {
  ev.preventDefault();
  ev.stopPropagation();
  ev.currentTarget.classList.remove('drop-hot');
  const data = ev.dataTransfer.getData(FRIEND_DRAG_TYPE);
  endFriendDrag();
  if (!data) return;
  let dragged;
  try {
    dragged = JSON.parse(data);
  } catch {
    return;
  }
  if (!dragged || typeof dragged.id !== 'string') return;
  const label = typeof dragged.name === 'string' ? dragged.name : '';
  const friend = (page.current.friends || []).find((f) => f.id === dragged.id);
  if (friend && tagsOf(friend).includes(name)) {
    showToast(`${label} is already in ${name}.`);
    return;
  }
  bridge().addTag(dragged.id, name).then(() => {
    forget(name);
    showToast(`${label} added to ${name}.`);
  }, toastError);
}

// groupRow builds the row of one group.
export function groupRow(snapshot, name) {
  const open = openGroups.has(name);
  const members = membersOf(snapshot, name);
  const total = (snapshot.friends || []).length;
  const row = el('li', { class: `friend group online${open ? ' expanded' : ''}` },
    el('span', { class: 'sigil', text: '#' }),
    el('span', { class: 'name', text: name }),
    el('span', { class: 'gcount state', text: countText(members.length, total, open) }),
    icon('i-chev', 16, 'chev'));
  if (open) row.append(memberPanel(snapshot, name));

  listen(row, 'click', () => {
    if (openGroups.has(name)) openGroups.delete(name);
    else openGroups.add(name);
    rerender();
  });
  listen(row, 'contextmenu', (ev) => {
    ev.preventDefault();
    const here = ev.currentTarget;
    contextMenu(ev.clientX, ev.clientY, [
      { label: 'Rename', action: () => editName(here, name, (to) => renameGroup(name, to, members)) },
      { separator: true },
      { label: 'Delete group', danger: true, action: () => deleteGroup(name, members) },
    ]);
  });
  listen(row, 'dragover', (ev) => {
    if (!document.body.classList.contains('dragging-friend') && !hasType(ev, FRIEND_DRAG_TYPE)) {
      return;
    }
    ev.preventDefault();
    ev.dataTransfer.dropEffect = 'copy';
    const here = ev.currentTarget;
    for (const other of here.parentElement ? here.parentElement.children : []) {
      if (other !== here) other.classList.remove('drop-hot');
    }
    here.classList.add('drop-hot');
  });
  listen(row, 'drop', (ev) => {
    if (hasType(ev, FRIEND_DRAG_TYPE)) dropFriend(ev, name);
  });
  dropVisuals(row, (paths) => bridge().sendToTag(name, paths));
  return row;
}
