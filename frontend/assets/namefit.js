// Fitting a long file name into its row: keep the extension and the last three characters before
// it, and the longest beginning that fits before an ellipsis. Text is measured on an off-screen
// canvas; the prefix length is found by halving.

const ELLIPSIS = '…';
const MAX_EXT = 8;
let canvas = null;

// fitName gives the text to show for name within width, given a measuring function.
export function fitName(name, width, measure) {
  if (measure(name) <= width) return name;
  const dot = name.lastIndexOf('.');
  const ext = dot > 0 && name.length - dot <= MAX_EXT ? name.slice(dot) : '';
  const stem = ext ? name.slice(0, dot) : name;
  const tail = stem.slice(-3);
  const rest = stem.slice(0, Math.max(0, stem.length - 3));
  if (!rest) return name;
  const build = (n) => rest.slice(0, n) + ELLIPSIS + tail + ext;
  let lo = 1;
  let hi = rest.length - 1;
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if (measure(build(mid)) <= width) lo = mid;
    else hi = mid - 1;
  }
  return build(lo);
}

// fitNames fits every element below root that carries the full name in data-full.
export function fitNames(root) {
  if (!canvas) canvas = document.createElement('canvas');
  const ctx = canvas.getContext('2d');
  const measure = (text) => ctx.measureText(text).width;
  for (const node of root.querySelectorAll('[data-full]')) {
    const width = node.clientWidth;
    if (!width) continue;
    ctx.font = getComputedStyle(node).font;
    const text = fitName(node.getAttribute('data-full'), width, measure);
    if (node.textContent !== text) node.textContent = text;
  }
}
