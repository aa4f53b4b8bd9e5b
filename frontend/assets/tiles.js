// File-type tiles: a monoline glyph chosen by the name's extension. Colour never depends on the
// type (colour on this page means status).

import { el, icon } from './dom.js';

const KINDS = [
  ['t-doc', 'pdf doc docx txt md rtf pages epub'],
  ['t-img', 'png jpg jpeg gif webp heic svg raw psd ai fig'],
  ['t-vid', 'mp4 mov mkv webm avi m4v'],
  ['t-aud', 'mp3 wav flac aac m4a ogg aiff'],
  ['t-sheet', 'xlsx xls csv tsv numbers ods'],
  ['t-slides', 'key pptx ppt odp'],
  ['t-zip', 'zip tar gz tgz 7z rar xz bz2'],
  ['t-app', 'dmg iso app exe pkg deb rpm apk'],
  ['code', 'js ts py go rs c cpp java rb sh json yaml yml toml sql html css'],
  ['font', 'ttf otf woff woff2'],
];
const BY_EXT = new Map();
for (const [kind, exts] of KINDS) {
  for (const ext of exts.split(' ')) BY_EXT.set(ext, kind);
}

// tileKind gives the tile for a file name: a symbol id, "code", "font" or "t-file".
export function tileKind(name) {
  const lower = String(name).toLowerCase();
  const dot = lower.lastIndexOf('.');
  const ext = dot >= 0 ? lower.slice(dot + 1) : lower;
  return BY_EXT.get(ext) || 't-file';
}

// tile builds the tile element; kind "t-warn" marks a held file.
export function tile(kind) {
  if (kind === 'code') return el('span', { class: 'tile code', text: '</>' });
  if (kind === 'font') return el('span', { class: 'tile font', text: 'Aa' });
  return el('span', { class: 'tile', attrs: { 'data-kind': kind } }, icon(kind, 16));
}
