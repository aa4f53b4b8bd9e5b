// Text rules shared by the views: the user-facing text of a failed call, sizes, relative times
// and a friend's display name. Pure functions.

const RELAY_PREFIX = /^server:\s*/i;
// The decoration the relay client adds to relay errors: " (code, HTTP 404)" or " (HTTP 500)".
const RELAY_SUFFIX = /\s*\((?:[a-z_ ]+,\s*)?http\s*\d{3}\)\s*$/i;

// errorText gives the text to show for the value a failed call rejected with.
export function errorText(value) {
  let text = '';
  if (value instanceof Error) {
    text = typeof value.message === 'string' ? value.message : '';
  } else if (typeof value === 'string') {
    text = value;
  } else if (value !== undefined && value !== null) {
    try {
      text = JSON.stringify(value) || '';
    } catch {
      text = '';
    }
  }
  text = text.trim();
  if (text.startsWith('{') || text.startsWith('[')) {
    try {
      const parsed = JSON.parse(text);
      if (parsed && parsed.cause && typeof parsed.cause.message === 'string') {
        text = parsed.cause.message;
      } else if (parsed && typeof parsed.message === 'string') {
        text = parsed.message;
      }
    } catch {
      // not JSON: keep the text as it is
    }
    text = text.trim();
  }
  text = text.replace(RELAY_PREFIX, '').replace(RELAY_SUFFIX, '').trim();
  if (!text) return 'Something went wrong.';
  text = text.charAt(0).toUpperCase() + text.slice(1);
  return /[.!?]$/.test(text) ? text : text + '.';
}

const UNITS = ['KiB', 'MiB', 'GiB', 'TiB', 'PiB'];

// formatSize gives "512 B", "1.5 KiB", ... ; anything not a finite, non-negative number is 0.
export function formatSize(bytes) {
  let n = typeof bytes === 'number' && Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  if (n < 1024) return `${Math.round(n)} B`;
  n /= 1024;
  let unit = 0;
  while (n >= 1024 && unit < UNITS.length - 1) {
    n /= 1024;
    unit++;
  }
  return `${n.toFixed(1)} ${UNITS[unit]}`;
}

// relativeTime gives "now", "5m", "3h" or "2d" for an ISO time text (future times are "now").
export function relativeTime(iso) {
  const then = Date.parse(iso);
  const ms = Number.isNaN(then) ? 0 : Math.max(0, Date.now() - then);
  const s = ms / 1000;
  if (s < 60) return 'now';
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86400) return `${Math.floor(s / 3600)}h`;
  return `${Math.floor(s / 86400)}d`;
}

// friendLabel is the friend's display name: the trimmed alias, else the registered name.
export function friendLabel(friend) {
  if (!friend) return '';
  const alias = typeof friend.alias === 'string' ? friend.alias.trim() : '';
  return alias || friend.name || '';
}

// twoDigits pads a number to two digits ("09").
export function twoDigits(n) {
  return String(n).padStart(2, '0');
}
