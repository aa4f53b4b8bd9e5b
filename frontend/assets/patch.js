// In-place list updates. Each render builds the rows afresh (cheap, off the page) and then
// patches the list on the page to match them: rows are matched by their key, a row whose
// content did not change is left exactly as it is, and a changed row keeps its element and only
// has its changed texts, attributes and children replaced. So the element under the pointer, a
// tooltip that is showing and a half-finished click survive a snapshot.

// Marks that other parts of the page put on rows (the drop-target marking of the bootstrap and
// the runtime's drag state); a patch keeps them.
const KEPT_ATTRIBUTES = new Set([
  'data-file-drop-target', 'data-drop-kind', 'data-drop-id', 'data-drop-name',
]);
const KEPT_CLASSES = ['file-drop-target-active', 'drop-hot'];

function syncClass(old, fresh) {
  const want = fresh.getAttribute('class');
  const kept = KEPT_CLASSES.filter((c) => old.classList.contains(c));
  let value = want;
  if (kept.length) value = [want || '', ...kept].join(' ').trim();
  if (value === null) {
    if (old.hasAttribute('class')) old.removeAttribute('class');
  } else if (old.getAttribute('class') !== value) {
    old.setAttribute('class', value);
  }
}

function syncAttributes(old, fresh) {
  for (const { name } of Array.from(old.attributes)) {
    if (name === 'class' || KEPT_ATTRIBUTES.has(name)) continue;
    if (!fresh.hasAttribute(name)) old.removeAttribute(name);
  }
  for (const { name, value } of Array.from(fresh.attributes)) {
    if (name === 'class') continue;
    if (old.getAttribute(name) !== value) old.setAttribute(name, value);
  }
  syncClass(old, fresh);
}

// The state of form fields lives in properties, not attributes.
function syncProperties(old, fresh) {
  if (old.tagName !== 'INPUT' && old.tagName !== 'TEXTAREA') return;
  if (old.value !== fresh.value && old !== document.activeElement) old.value = fresh.value;
  if (old.checked !== fresh.checked) old.checked = fresh.checked;
  if (fresh.pvState !== undefined) old.pvState = fresh.pvState;
}

function swapListeners(old, fresh) {
  for (const [type, fn] of old.pvListeners || []) old.removeEventListener(type, fn);
  old.pvListeners = undefined;
  for (const [type, fn] of fresh.pvListeners || []) {
    fresh.removeEventListener(type, fn);
    old.addEventListener(type, fn);
  }
  if (fresh.pvListeners) old.pvListeners = fresh.pvListeners;
}

const sameKind = (a, b) => a.nodeType === b.nodeType && a.nodeName === b.nodeName;

// morph makes old look and behave like fresh, keeping old and every child of the same kind.
// The text of an element that carries its full text in data-full is fitted to its width after
// rendering (namefit.js); it is left alone while that full text stays the same.
export function morph(old, fresh) {
  const fitted = old.hasAttribute('data-full') &&
    old.getAttribute('data-full') === fresh.getAttribute('data-full');
  syncAttributes(old, fresh);
  syncProperties(old, fresh);
  swapListeners(old, fresh);
  if (fitted) return;
  const want = Array.from(fresh.childNodes);
  want.forEach((node, i) => {
    const have = old.childNodes[i];
    if (!have) {
      old.appendChild(node);
    } else if (!sameKind(have, node)) {
      old.replaceChild(node, have);
    } else if (node.nodeType === Node.ELEMENT_NODE) {
      morph(have, node);
    } else if (have.nodeValue !== node.nodeValue) {
      have.nodeValue = node.nodeValue;
    }
  });
  while (old.childNodes.length > want.length) old.lastChild.remove();
}

// patchList makes the children of list the given rows, in order. Each row is { key, node, sig }:
// node is the freshly built element and sig a text that changes whenever anything the row
// shows or acts on changes. A row whose key is on the page with the same sig is kept untouched;
// with another sig it is morphed; a new key inserts the fresh node; keys no longer given leave.
export function patchList(list, rows) {
  const onPage = new Map();
  for (const child of Array.from(list.children)) {
    if (child.pvKey !== undefined && !onPage.has(child.pvKey)) onPage.set(child.pvKey, child);
    else child.remove();
  }
  rows.forEach(({ key, node, sig }, i) => {
    let row = onPage.get(key);
    if (row) {
      onPage.delete(key);
      if (row.pvSig !== sig) {
        morph(row, node);
        row.pvSig = sig;
      }
    } else {
      row = node;
      row.pvKey = key;
      row.pvSig = sig;
    }
    const at = list.children[i];
    if (at !== row) list.insertBefore(row, at || null);
  });
  for (const stale of onPage.values()) stale.remove();
}

// rowSig is the usual signature of a row: what it shows and the data its actions use.
export function rowSig(node, ...data) {
  return `${node.outerHTML}\n${JSON.stringify(data)}`;
}
