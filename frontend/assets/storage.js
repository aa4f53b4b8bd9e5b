// Page-local memory in the web view's local storage: lists of texts stored as JSON. A missing
// or unreadable entry reads as an empty list; failures to write are ignored.

export const KEY_EMPTY_GROUPS = 'pv.groups.empty';
export const KEY_READ = 'pv.read';
export const KEY_DISMISSED = 'pv.dismissed';

// readList gives the stored list of texts under key.
export function readList(key) {
  try {
    const value = JSON.parse(window.localStorage.getItem(key));
    return Array.isArray(value) ? value.filter((v) => typeof v === 'string') : [];
  } catch {
    return [];
  }
}

// writeList stores the list of texts under key.
export function writeList(key, list) {
  try {
    window.localStorage.setItem(key, JSON.stringify(list));
  } catch {
    // storage full or unavailable: the page keeps working from memory
  }
}
