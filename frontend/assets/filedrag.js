// Page-wide handling of files dragged in from the desktop: the body's `dragging` class and the
// hint line while files hover over the page. In the desktop window the web view sees no drag
// events for desktop files; the runtime tells when such a drag enters and ends ("pv:filedrag"). The page never opens a dropped file and never
// sends one itself: the shell's drop routing does (see RUNTIME.md).

import { $, hasFiles } from './dom.js';
import { page, flushPending, setHint, HINT_IDLE, HINT_FILES } from './core.js';

let counter = 0;

// resetFileDrag ends the page's file-drag state.
export function resetFileDrag() {
  counter = 0;
  document.body.classList.remove('dragging');
  setHint(HINT_IDLE);
  flushPending();
}

// enterFileDrag starts the page's file-drag state once per drag.
function enterFileDrag() {
  counter++;
  if (counter === 1 && page.current && page.current.registered) {
    document.body.classList.add('dragging');
    setHint(HINT_FILES);
  }
}

export function initFileDrag() {
  window.addEventListener('pv:filedrag', (ev) => {
    const phase = ev.detail ? ev.detail.phase : '';
    if (phase === 'enter') enterFileDrag();
    else if (phase === 'end') resetFileDrag();
  });
  document.addEventListener('dragenter', (ev) => {
    if (!hasFiles(ev)) return;
    ev.preventDefault();
    enterFileDrag();
  });
  document.addEventListener('dragleave', (ev) => {
    if (!hasFiles(ev)) return;
    counter--;
    if (counter <= 0) resetFileDrag();
  });
  document.addEventListener('dragover', (ev) => {
    ev.preventDefault();
    if (document.body.classList.contains('dragging-friend')) {
      const target = ev.target instanceof Element ? ev.target.closest('li.group') : null;
      if (!target) {
        for (const row of $('friend-list').querySelectorAll('.drop-hot')) {
          row.classList.remove('drop-hot');
        }
      }
    }
  });
  document.addEventListener('drop', (ev) => {
    ev.preventDefault();
    if (hasFiles(ev)) resetFileDrag();
  });
}
