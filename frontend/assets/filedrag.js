// Page-wide handling of files dragged in from the desktop: the body's `dragging` class and the
// hint line while files hover over the page. The page never opens a dropped file and never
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

export function initFileDrag() {
  document.addEventListener('dragenter', (ev) => {
    if (!hasFiles(ev)) return;
    ev.preventDefault();
    counter++;
    if (counter === 1 && page.current && page.current.registered) {
      document.body.classList.add('dragging');
      setHint(HINT_FILES);
    }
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
