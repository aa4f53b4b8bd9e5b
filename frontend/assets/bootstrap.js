// Bootstrap: waits for the shell's page runtime, installs the bridge window.parvelin through
// which the page talks to the App service, keeps the friend and group rows marked as targets for
// files dragged in from the desktop, and then loads the renderer (app.js and app.css).
// Nothing but window.parvelin is visible to other scripts.

// The App service's methods are addressed by its package path, ".App." and the method name.
const SERVICE = 'parvelin/service.App.';

const WAIT_STEP_MS = 20;
const WAIT_LIMIT_MS = 30000;
const DRAG_CLEAR_MS = 120;

// waitForRuntime answers true once window.pvRuntime exists, false after 30 s without it.
function waitForRuntime() {
  if (window.pvRuntime) return Promise.resolve(true);
  const start = Date.now();
  return new Promise((resolve) => {
    const timer = setInterval(() => {
      if (window.pvRuntime) {
        clearInterval(timer);
        resolve(true);
      } else if (Date.now() - start > WAIT_LIMIT_MS) {
        clearInterval(timer);
        resolve(false);
      }
    }, WAIT_STEP_MS);
  });
}

// makeBridge builds the object of named backend calls and event subscriptions.
function makeBridge(rt) {
  const call = (method, ...args) => rt.call(SERVICE + method, ...args);
  const on = (event) => (callback) => rt.on(event, (ev) => callback(ev ? ev.data : undefined));
  return Object.freeze({
    getState: () => call('GetState'),
    register: (server, name) => call('Register', server, name),
    createPairing: () => call('CreatePairing'),
    stopPairing: () => call('StopPairing'),
    joinPairing: (code) => call('JoinPairing', code),
    sendTo: (friendId, paths) => call('SendTo', friendId, paths),
    sendToTag: (tag, paths) => call('SendToTag', tag, paths),
    addTag: (friendId, tag) => call('AddTag', friendId, tag),
    removeTag: (friendId, tag) => call('RemoveTag', friendId, tag),
    cancel: (fileId) => call('Cancel', fileId),
    decideAlways: (friendId) => call('DecideAlways', friendId),
    decideAsk: (fileId) => call('DecideAsk', fileId),
    acceptFile: (fileId) => call('AcceptFile', fileId),
    denyFile: (fileId) => call('DenyFile', fileId),
    setPolicy: (friendId, policy) => call('SetPolicy', friendId, policy),
    setLimits: (friendId, maxFiles, maxBytes) => call('SetLimits', friendId, maxFiles, maxBytes),
    unfriend: (friendId) => call('Unfriend', friendId),
    setAlias: (friendId, alias) => call('SetAlias', friendId, alias),
    clearAlias: (friendId) => call('ClearAlias', friendId),
    renameSelf: (name) => call('RenameSelf', name),
    getSettings: () => call('GetSettings'),
    setNotify: (on) => call('SetNotify', on),
    setLaunchAtLogin: (on) => call('SetLaunchAtLogin', on),
    reveal: (path) => call('Reveal', path),
    copy: (text) => call('Copy', text),
    open: (path) => call('Open', path),
    copyFile: (path) => call('CopyFile', path),
    trash: (path, fileId) => call('Trash', path, fileId || ''),
    forget: (fileId) => call('Forget', fileId),
    exists: (path) => call('Exists', path),
    setUnread: (count) => {
      call('SetUnread', count).catch(() => {});
    },
    // Dropped files carry no path inside the page; the shell routes desktop drops itself.
    pathFor: () => '',
    onUpdate: on('update'),
    onToast: on('toast'),
    onPaired: on('paired'),
  });
}

// markDropTargets marks each friend row and named group row as a file-drop target with the
// attributes the shell's drop routing reads.
function markDropTargets(list) {
  for (const row of list.children) {
    if (row.tagName !== 'LI' || !row.classList.contains('friend')) continue;
    if (row.classList.contains('newgroup') || row.hasAttribute('data-file-drop-target')) continue;
    if (row.classList.contains('group')) {
      const nameEl = row.querySelector('.name');
      const name = nameEl ? nameEl.textContent : '';
      if (!name) continue;
      row.setAttribute('data-file-drop-target', '');
      row.setAttribute('data-drop-kind', 'tag');
      row.setAttribute('data-drop-name', name);
    } else if (row.hasAttribute('data-id')) {
      row.setAttribute('data-file-drop-target', '');
      row.setAttribute('data-drop-kind', 'friend');
      row.setAttribute('data-drop-id', row.getAttribute('data-id'));
    }
  }
}

// watchDropTargets keeps the marks and the page's drop state (drop-hot on the row the runtime
// marks active, dragging on the body) in step with the list, driven by mutation observers.
function watchDropTargets(list) {
  let clearTimer = 0;
  // While a desktop file drag is over the window (the runtime says when it enters and ends),
  // the page keeps its dragging look between rows too.
  let filesOver = false;
  window.addEventListener('pv:filedrag', (ev) => {
    filesOver = !!ev.detail && ev.detail.phase === 'enter';
  });
  const sync = () => {
    const body = document.body;
    if (body.classList.contains('dragging-friend')) return;
    let hot = false;
    for (const el of list.querySelectorAll('[data-file-drop-target]')) {
      const active = el.classList.contains('file-drop-target-active');
      el.classList.toggle('drop-hot', active);
      hot = hot || active;
    }
    clearTimeout(clearTimer);
    clearTimer = 0;
    if (hot) {
      body.classList.add('dragging');
    } else if (!filesOver) {
      clearTimer = setTimeout(() => body.classList.remove('dragging'), DRAG_CLEAR_MS);
    }
  };
  new MutationObserver((records) => {
    if (records.some((r) => r.type === 'childList')) markDropTargets(list);
    sync();
  }).observe(list, { childList: true, subtree: true, attributes: true, attributeFilter: ['class'] });
  markDropTargets(list);
}

function loadStyleSheet(href) {
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = href;
  document.head.appendChild(link);
}

async function boot() {
  if (await waitForRuntime()) {
    window.parvelin = makeBridge(window.pvRuntime);
    const list = document.getElementById('friend-list');
    if (list) watchDropTargets(list);
  }
  loadStyleSheet('assets/app.css');
  await import('./app.js');
}

boot();
