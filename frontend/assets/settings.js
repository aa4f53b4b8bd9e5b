// The settings dialog: the device's own name, starting with the system, notifications, and
// facts about this device. Built fresh from the backend's Settings record at every opening.

import { $, el } from './dom.js';
import { page } from './core.js';
import { confirmOpen, showToast } from './feedback.js';
import { errorText } from './text.js';

const MAX_NAME = 64;
const bridge = () => window.parvelin;
let opening = 0; // counts openings, so that a late answer never fills a newer dialog

export function settingsOpen() {
  return !$('settings-overlay').hidden;
}

function section(title, sub, ...content) {
  return el('section', { class: 'set-section' },
    el('div', { class: 'set-title', text: title }),
    sub ? el('div', { class: 'set-sub', text: sub }) : null,
    ...content);
}

function checkbox(label, checked, onChange) {
  const box = el('input', { attrs: { type: 'checkbox' } });
  box.checked = checked;
  box.addEventListener('change', () => onChange(box.checked));
  return el('label', { class: 'set-check' }, box, el('span', { text: label }));
}

function infoRow(label, value) {
  return el('div', { class: 'set-info' },
    el('span', { class: 'set-label', text: label }),
    el('span', { class: 'set-value', text: value, title: value }));
}

function nameSection(snapshot) {
  const field = el('input', {
    attrs: {
      type: 'text', spellcheck: 'false', autocomplete: 'off', maxlength: String(MAX_NAME),
      'aria-label': 'Your name',
    },
  });
  field.value = snapshot && snapshot.me ? snapshot.me.name || '' : '';
  const save = el('button', { class: 'btn primary', text: 'Save', attrs: { type: 'button' } });
  const submit = async () => {
    const name = field.value.trim();
    const current = page.current && page.current.me ? page.current.me.name : '';
    if (!name || name === current || save.disabled) return;
    save.disabled = true;
    try {
      await bridge().renameSelf(name);
      showToast(`You are now ${name}.`);
    } catch (err) {
      showToast(errorText(err));
    } finally {
      save.disabled = false;
    }
  };
  save.addEventListener('click', submit);
  field.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      submit();
    }
  });
  return section('Your name',
    'People who already added you keep the old name; only new friends see this one.',
    el('div', { class: 'set-name' }, field, save));
}

function build(settings, snapshot) {
  const startup = settings.launchAtLoginSupported
    ? checkbox('Open Parvelin when I log in', !!settings.launchAtLogin,
      (on) => bridge().setLaunchAtLogin(on).catch(() => {}))
    : el('p', { class: 'set-note', text: 'Add Parvelin to your login apps from your system settings.' });
  const info = [];
  if (snapshot && snapshot.me && snapshot.me.server) info.push(infoRow('Relay', snapshot.me.server));
  if (snapshot && snapshot.downloadDir) info.push(infoRow('Downloads', snapshot.downloadDir));
  info.push(infoRow('Version', String(settings.version ?? '')));
  $('settings-body').replaceChildren(
    nameSection(snapshot),
    section('Startup', null, startup),
    section('Notifications', null,
      checkbox('Notify me when files arrive, need a decision, or fail', !!settings.notify,
        (on) => bridge().setNotify(on).catch((err) => showToast(errorText(err))))),
    section('This device', null, ...info));
}

export async function openSettings() {
  const token = ++opening;
  $('settings-body').replaceChildren();
  $('settings-overlay').hidden = false;
  try {
    const settings = await bridge().getSettings();
    if (token !== opening || !settingsOpen()) return;
    build(settings || {}, page.current);
  } catch (err) {
    if (token !== opening) return;
    closeSettings();
    showToast(errorText(err));
  }
}

export function closeSettings() {
  $('settings-overlay').hidden = true;
}

export function initSettings() {
  const overlay = $('settings-overlay');
  $('settings-open').addEventListener('click', () => openSettings());
  $('settings-close').addEventListener('click', closeSettings);
  overlay.addEventListener('click', (ev) => {
    if (ev.target === overlay) closeSettings();
  });
  // Capture phase: Escape closes the dialog and does nothing else; Ctrl+"," opens it.
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && settingsOpen() && !confirmOpen()) {
      ev.preventDefault();
      ev.stopImmediatePropagation();
      closeSettings();
    } else if (ev.key === ',' && (ev.ctrlKey || ev.metaKey) && !settingsOpen() &&
               !$('settings-open').hidden) {
      ev.preventDefault();
      openSettings();
    }
  }, true);
}
