// Shared feedback widgets, each a single instance: the toast line, the confirmation dialog and
// the page's own context menu.

import { $, el } from './dom.js';
import { page, flushPending } from './core.js';

// --- toast ---

let toastTimer = 0;

// toastDuration: 80 ms a character, at least 5 s, at most 11 s.
export function toastDuration(text) {
  return Math.min(11000, Math.max(5000, 80 * String(text).length));
}

// showToast shows a one-line message; a new one replaces the shown one.
export function showToast(text) {
  const toast = $('toast');
  const line = text === undefined || text === null ? '' : String(text);
  toast.textContent = line;
  toast.hidden = false;
  toast.classList.remove('enter');
  void toast.offsetWidth; // restarts the entrance animation
  toast.classList.add('enter');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toast.hidden = true;
    toast.classList.remove('enter');
  }, toastDuration(line));
}

// --- confirmation dialog ---

let resolver = null;

// confirmOpen tells whether the confirmation dialog is shown.
export function confirmOpen() {
  return !$('confirm-overlay').hidden;
}

function answer(value) {
  const done = resolver;
  resolver = null;
  $('confirm-overlay').hidden = true;
  if (done) done(value);
}

// confirmAction asks the user; answers true when the confirming button is pressed. A second
// request replaces an open one, which then never gets an answer.
export function confirmAction(title, message, label) {
  $('confirm-title').textContent = title;
  $('confirm-message').textContent = message;
  $('confirm-go').textContent = label;
  $('confirm-overlay').hidden = false;
  $('confirm-cancel').focus();
  return new Promise((resolve) => {
    resolver = resolve;
  });
}

export function initConfirm() {
  const overlay = $('confirm-overlay');
  $('confirm-go').addEventListener('click', () => answer(true));
  $('confirm-cancel').addEventListener('click', () => answer(false));
  overlay.addEventListener('click', (ev) => {
    if (ev.target === overlay) answer(false);
  });
  // Capture phase: Escape answers the dialog and does nothing else.
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && confirmOpen()) {
      ev.preventDefault();
      ev.stopImmediatePropagation();
      answer(false);
    }
  }, true);
}

// --- context menu ---

const MENU_MARGIN = 8;
let closeMenu = null;

// contextMenu opens the page's menu at (x, y); items are { label, danger, action } or
// { separator: true }. An entry runs its action and then closes the menu.
export function contextMenu(x, y, items) {
  if (closeMenu) closeMenu();
  const menu = el('div', { class: 'menu', attrs: { role: 'menu' } });
  for (const item of items) {
    if (item.separator) {
      menu.append(el('div', { class: 'menu-sep', attrs: { role: 'separator' } }));
      continue;
    }
    const button = el('button', {
      class: item.danger ? 'menu-item danger' : 'menu-item',
      text: item.label,
      attrs: { type: 'button', role: 'menuitem' },
    });
    button.addEventListener('click', () => {
      try {
        const result = item.action ? item.action() : undefined;
        if (result && typeof result.catch === 'function') result.catch(() => {});
      } finally {
        if (closeMenu) closeMenu();
      }
    });
    menu.append(button);
  }
  document.body.append(menu);
  const width = menu.offsetWidth;
  const height = menu.offsetHeight;
  const left = Math.max(MENU_MARGIN, Math.min(x, window.innerWidth - width - MENU_MARGIN));
  const top = Math.max(MENU_MARGIN, Math.min(y, window.innerHeight - height - MENU_MARGIN));
  menu.style.left = `${left}px`;
  menu.style.top = `${top}px`;
  page.menuOpen = true;

  const onPress = (ev) => {
    if (!menu.contains(ev.target)) close();
  };
  const onKey = (ev) => {
    if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopImmediatePropagation();
      close();
    }
  };
  const onClose = () => close();
  function close() {
    if (closeMenu !== close) return;
    closeMenu = null;
    document.removeEventListener('mousedown', onPress, true);
    document.removeEventListener('keydown', onKey, true);
    window.removeEventListener('scroll', onClose, true);
    window.removeEventListener('blur', onClose);
    window.removeEventListener('resize', onClose);
    menu.remove();
    page.menuOpen = false;
    flushPending();
  }
  closeMenu = close;
  document.addEventListener('mousedown', onPress, true);
  document.addEventListener('keydown', onKey, true);
  window.addEventListener('scroll', onClose, true);
  window.addEventListener('blur', onClose);
  window.addEventListener('resize', onClose);
  const first = menu.querySelector('.menu-item');
  if (first) first.focus({ preventScroll: true });
  return menu;
}

// menuOpen tells whether a context menu is shown.
export function menuIsOpen() {
  return closeMenu !== null;
}
