// The render cycle: every AppState snapshot becomes the visible page, unless the user is in the
// middle of a gesture (a drag, a field being edited, an open menu, a pressed pointer); then only
// the newest snapshot is kept and rendered once the gesture ends (flushPending). A snapshot equal
// to the one on screen draws nothing; the lists are patched in place (patch.js).

import { $ } from './dom.js';

export const HINT_IDLE = 'Drop a file on a friend or group to send it.';
export const HINT_FILES = 'Drop it on a friend or group.';
export const HINT_FRIEND = 'Drop them on a group to add them.';

// page is the renderer's page-wide state.
export const page = {
  current: null, // the last rendered snapshot
  pending: null, // the newest snapshot that arrived while rendering was deferred
  editing: false, // a text field inside the friends list has the focus
  menuOpen: false, // a context menu is open
  pressed: false, // a mouse button or a finger is down on the page
};

// The JSON text of the snapshot last drawn, and whether the page's own state changed since.
let drawnText = '';
let ownChange = false;

let drawView = () => {};

// setViewRenderer installs the function that draws a snapshot (app.js).
export function setViewRenderer(fn) {
  drawView = fn;
}

// isDeferred tells whether rendering must wait.
export function isDeferred() {
  const body = document.body.classList;
  return body.contains('dragging') || body.contains('dragging-friend') || page.editing ||
         page.menuOpen || page.pressed;
}

// render draws the snapshot, or keeps it for later while rendering is deferred. Rendering the
// current snapshot again never replaces a newer pending one.
export function render(snapshot) {
  if (!snapshot) return;
  if (snapshot === page.current) ownChange = true;
  if (isDeferred()) {
    if (!(page.pending && snapshot === page.current)) page.pending = snapshot;
    return;
  }
  if (snapshot === page.current && page.pending) snapshot = page.pending;
  page.pending = null;
  // A new snapshot equal to the one on screen (the backend pushes one after every poll) draws
  // nothing, unless the page's own state changed meanwhile (rerender).
  const text = JSON.stringify(snapshot);
  const same = page.current !== null && text === drawnText && !ownChange;
  drawnText = text;
  ownChange = false;
  page.current = snapshot;
  if (same) return;
  drawView(snapshot);
}

// initPointer counts a pressed pointer as a reason to defer rendering, so that a press and its
// release land on the same element and make a click; whatever arrived meanwhile is drawn right
// after the click.
export function initPointer() {
  const release = () => {
    if (!page.pressed) return;
    page.pressed = false;
    setTimeout(flushPending, 0);
  };
  document.addEventListener('pointerdown', () => {
    page.pressed = true;
  }, true);
  window.addEventListener('pointerup', release, true);
  window.addEventListener('pointercancel', release, true);
  window.addEventListener('blur', release);
}

// rerender draws the current snapshot again (after a change of page state).
export function rerender() {
  render(page.current);
}

// flushPending renders the pending snapshot once nothing defers rendering any more.
export function flushPending() {
  if (page.pending && !isDeferred()) render(page.pending);
}

// setEditing sets the editing flag.
export function setEditing(on) {
  page.editing = on;
}

// setHint sets the footer's hint line.
export function setHint(text) {
  const hint = $('hint');
  if (hint) hint.textContent = text;
}
