// The sent list: outgoing files with their status; a send still waiting at the relay can be
// canceled.

import { $, el, show } from './dom.js';
import { patchList, rowSig } from './patch.js';
import { showToast } from './feedback.js';
import { errorText, formatSize } from './text.js';

const STATUS_CLASS = {
  waiting: 'st-manila',
  delivered: 'st-live',
  received: 'st-live',
  expired: 'st-red',
  failed: 'st-red',
  canceled: 'st-red',
  uploading: 'st-blue',
  downloading: 'st-blue',
};
const PULSING = new Set(['uploading', 'downloading']);

function statusElement(t) {
  const cls = STATUS_CLASS[t.status] || 'st-muted';
  const failedWithDetail = t.status === 'failed' && !!t.detail;
  const text = failedWithDetail || !t.detail ? t.status : `${t.status} ${t.detail}`;
  return el('span', {
    class: `status ${cls}`, title: failedWithDetail ? t.detail : undefined,
  }, PULSING.has(t.status) ? el('span', { class: 'pulse' }) : null, text);
}

function sentRow(t) {
  const row = el('li', { class: 'srow', attrs: { 'data-key': t.key } },
    el('span', { class: 'arrow', text: '↑' }),
    el('span', { class: 'sname', title: t.name },
      el('span', { class: 'sfile', text: t.name }),
      el('span', { class: 'peer', text: ` → ${t.peer}` })),
    t.size > 0 ? el('span', { class: 'size', text: formatSize(t.size) }) : null,
    statusElement(t));
  if (t.cancelable && t.fileId) {
    row.append(el('button', {
      class: 'act cancel', text: '✕', title: 'Cancel this send', attrs: { type: 'button' },
      on: {
        click: () => window.parvelin.cancel(t.fileId).catch((err) => showToast(errorText(err))),
      },
    }));
  }
  return row;
}

// renderSent brings the sent list up to date with from the snapshot.
export function renderSent(snapshot) {
  const rows = (snapshot.transfers || []).filter((t) => t.kind === 'up');
  patchList($('sent-list'), rows.map((t) => {
    const node = sentRow(t);
    return { key: t.key, node, sig: rowSig(node, t) };
  }));
  show($('sent-empty'), rows.length === 0);
}
