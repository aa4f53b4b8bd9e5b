// Small DOM helpers shared by the views.

const SVG_NS = 'http://www.w3.org/2000/svg';

// $ gives the element with the id.
export const $ = (id) => document.getElementById(id);

// el builds an element: el('li', { class: 'a b', text: 'x', title: 't', attrs: {...},
// on: { click: fn } }, ...children). Children may be nodes, texts, or null (skipped).
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  if (props.class) node.className = props.class;
  if (props.text !== undefined) node.textContent = props.text;
  if (props.title) node.title = props.title;
  if (props.attrs) {
    for (const [k, v] of Object.entries(props.attrs)) {
      if (v !== undefined && v !== null && v !== false) node.setAttribute(k, v === true ? '' : v);
    }
  }
  if (props.on) {
    for (const [ev, fn] of Object.entries(props.on)) listen(node, ev, fn);
  }
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    node.append(c);
  }
  return node;
}

// listen adds an event listener and remembers it on the node, so that an in-place update of a
// list row can hand the row's listeners over to the node that stays on the page (patch.js).
// Listeners added this way must reach their element through the event (currentTarget), never
// through a variable of the builder: the element they were built on may be discarded.
export function listen(node, type, fn) {
  node.addEventListener(type, fn);
  if (!node.pvListeners) node.pvListeners = [];
  node.pvListeners.push([type, fn]);
  return node;
}

// icon gives an inline SVG that shows the sprite symbol with the id.
export function icon(id, size = 16, cls = 'icon') {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', cls);
  svg.setAttribute('width', String(size));
  svg.setAttribute('height', String(size));
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS(SVG_NS, 'use');
  use.setAttribute('href', `#${id}`);
  svg.append(use);
  return svg;
}

// show toggles the hidden attribute (and leaves it alone when it is already right).
export function show(node, visible) {
  if (node.hidden === visible) node.hidden = !visible;
}

const NON_TEXT_INPUTS = new Set([
  'checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file', 'image', 'hidden',
]);

// isTextField tells whether keys typed into the node edit text.
export function isTextField(node) {
  if (!node || node.nodeType !== 1) return false;
  if (node.isContentEditable || node.tagName === 'TEXTAREA') return true;
  return node.tagName === 'INPUT' && !NON_TEXT_INPUTS.has(node.type);
}

// hasFiles tells whether a drag carries files from the desktop.
export function hasFiles(ev) {
  const types = ev.dataTransfer ? ev.dataTransfer.types : null;
  return !!types && Array.prototype.includes.call(types, 'Files');
}

// hasType tells whether a drag carries data of the type.
export function hasType(ev, type) {
  const types = ev.dataTransfer ? ev.dataTransfer.types : null;
  return !!types && Array.prototype.includes.call(types, type);
}
