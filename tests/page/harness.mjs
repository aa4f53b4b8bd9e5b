// Test harness for the page: serves frontend/ from a local HTTP server (127.0.0.1, a free port),
// drives Debian's Chromium through playwright-core, and injects a transport that records every
// backend call and lets a test answer calls and push events.

import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const FRONTEND = path.resolve(here, '../../frontend');

// The content types the app's own asset server uses.
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.txt': 'text/plain; charset=utf-8',
};

// startServer serves root on 127.0.0.1 at a free port; answers { url, close }.
export async function startServer(root = FRONTEND) {
  const server = http.createServer(async (req, res) => {
    try {
      const url = new URL(req.url, 'http://localhost');
      let rel = decodeURIComponent(url.pathname);
      if (rel.endsWith('/')) rel += 'index.html';
      const file = path.resolve(root, `.${rel}`);
      if (!file.startsWith(root + path.sep)) throw new Error('outside');
      const body = await fs.readFile(file);
      res.writeHead(200, {
        'content-type': TYPES[path.extname(file)] || 'application/octet-stream',
        'cache-control': 'no-store',
      });
      res.end(body);
    } catch {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// launchBrowser starts Debian's Chromium, headless.
export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run',
    ],
  });
}

// installTransport runs in the page before any of its scripts. The test's set-up travels in the
// address's fragment (#pv=...): the state GetState answers, local storage entries to seed once
// per test (kept across reloads), and whether to install a transport at all. It installs a
// window.pvTransport that records calls and answers them from window.__pv (results, errors,
// functions, held answers).
function installTransport() {
  const match = /^#pv=(.*)$/.exec(window.location.hash);
  if (!match) return;
  const setup = JSON.parse(decodeURIComponent(match[1]));
  if (sessionStorage.getItem('pv-seed') !== setup.seed) {
    localStorage.clear();
    for (const [k, v] of Object.entries(setup.storage || {})) localStorage.setItem(k, v);
    sessionStorage.setItem('pv-seed', setup.seed);
  }
  if (!setup.transport) return;
  const initial = setup.state;
  const pv = {
    calls: [],
    results: {},
    errors: {},
    fns: {},
    holds: {},
    listeners: [],
    csp: [],
  };
  pv.results.GetState = initial;
  pv.results.Exists = true;
  pv.results.Trash = true;
  pv.results.GetSettings = {
    version: '1.0.0', notify: true, launchAtLogin: false, launchAtLoginSupported: false,
  };
  pv.results.CreatePairing = { code: 'K7M4-QX92', expires_at: '2030-01-02T09:05:00Z' };
  pv.emit = (name, data) => pv.listeners.forEach((fn) => fn(name, data));
  // hold(method): later calls of method wait until release(method, value) or fail(method, err).
  pv.hold = (method) => {
    pv.holds[method] = pv.holds[method] || [];
  };
  pv.release = (method, value) => {
    const waiting = pv.holds[method] || [];
    delete pv.holds[method];
    waiting.forEach((w) => w.resolve(value));
  };
  pv.fail = (method, err) => {
    const waiting = pv.holds[method] || [];
    delete pv.holds[method];
    waiting.forEach((w) => w.reject(err));
  };
  pv.named = (method) => pv.calls.filter((c) => c.method === method).map((c) => c.args);
  window.__pv = pv;
  window.pvTransport = {
    call(name, args) {
      const method = name.slice(name.lastIndexOf('.') + 1);
      pv.calls.push({ name, method, args: JSON.parse(JSON.stringify(args)) });
      if (pv.holds[method]) {
        return new Promise((resolve, reject) => pv.holds[method].push({ resolve, reject }));
      }
      if (pv.fns[method]) {
        try {
          return Promise.resolve(pv.fns[method](...args));
        } catch (err) {
          return Promise.reject(err);
        }
      }
      if (Object.prototype.hasOwnProperty.call(pv.errors, method)) {
        return Promise.reject(pv.errors[method]);
      }
      const value = pv.results[method];
      return Promise.resolve(value === undefined ? null : JSON.parse(JSON.stringify(value)));
    },
    subscribe(fn) {
      pv.listeners.push(fn);
    },
  };
  document.addEventListener('securitypolicyviolation', (e) => {
    pv.csp.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
}

// --- snapshots ---

export const NOW = Date.now();
export const iso = (msAgo = 0) => new Date(NOW - msAgo).toISOString();

export function friend(id, name, extra = {}) {
  return {
    id, name, pubkey: `age1${id}`, online: true, tags: [], max_files: 10,
    max_bytes: 2147483648, ...extra,
  };
}

export function down(id, name, extra = {}) {
  return {
    key: `down:${id}`, kind: 'down', name, peer: 'ana', peerId: 'u-ana', size: 2048,
    status: 'received', path: `/home/me/Downloads/${name}`, fileId: id, cancelable: false,
    at: iso(120000), ...extra,
  };
}

export function up(id, name, extra = {}) {
  return {
    key: `out:${id}`, kind: 'up', name, peer: 'ana', size: 4096, status: 'delivered',
    fileId: id, cancelable: false, at: iso(60000), ...extra,
  };
}

export function snapshot(extra = {}) {
  return {
    registered: true,
    platform: 'linux',
    me: { name: 'mira', userId: 'u-me', server: 'https://relay.example', pubkey: 'age1me' },
    serverOk: true,
    friends: [],
    transfers: [],
    downloadDir: '/home/me/Downloads',
    serverPrefill: 'https://relay.example',
    packaged: false,
    ...extra,
  };
}

export const unregistered = (extra = {}) => ({
  registered: false, platform: 'linux', serverOk: true, friends: [], transfers: [],
  downloadDir: '/home/me/Downloads', serverPrefill: 'https://relay.example', packaged: false,
  ...extra,
});

// --- one page under test ---

// openPage loads the page with an injected transport whose GetState answers state.
// options: colorScheme, reducedMotion, viewport, timezoneId, clock (install fake timers), storage (local
// storage entries to set before load), transport (false: no transport at all). With clock
// 'paused' the page's timers stand still until the test moves the clock (page.clock.runFor).
export async function openPage(env, state, options = {}) {
  // Pages are expensive to start: tests share one page unless they need their own (fake clock,
  // time zone, no transport).
  const own = !!(options.clock || options.timezoneId || options.transport === false);
  let target;
  if (own) {
    target = await newTarget(env.browser, { timezoneId: options.timezoneId });
  } else {
    if (!env.shared) env.shared = await newTarget(env.browser, {});
    target = env.shared;
  }
  const { page, context } = target;
  const errors = [];
  target.errors = errors;
  await page.setViewportSize(options.viewport || { width: 400, height: 600 });
  await page.emulateMedia({
    colorScheme: options.colorScheme || 'light',
    reducedMotion: options.reducedMotion || 'no-preference',
  });
  if (options.clock) await page.clock.install();
  if (options.clock === 'paused') await page.clock.pauseAt(Date.now() + 1000);
  const seed = String(++loads);
  const fragment = encodeURIComponent(JSON.stringify({
    state, storage: options.storage || {}, seed, transport: options.transport !== false,
  }));
  await page.goto(`${env.url}?load=${seed}#pv=${fragment}`);
  if (options.transport !== false) {
    await page.waitForFunction(() => window.__pv.calls.some((c) => c.method === 'GetState'));
    if (state) {
      await page.waitForFunction((registered) => !document.getElementById(
        registered ? 'view-main' : 'view-register').hidden, !!state.registered);
    }
  }
  const t = {
    page,
    context,
    errors,
    // calls of a method, each the list of its arguments
    calls: (method) => page.evaluate((m) => window.__pv.named(m), method),
    allCalls: () => page.evaluate(() => window.__pv.calls),
    clearCalls: () => page.evaluate(() => {
      window.__pv.calls.length = 0;
    }),
    emit: (name, data) => page.evaluate(([n, d]) => window.__pv.emit(n, d), [name, data]),
    update: (s) => page.evaluate((d) => window.__pv.emit('update', d), s),
    setResult: (method, value) => page.evaluate(([m, v]) => {
      window.__pv.results[m] = v;
      delete window.__pv.errors[m];
    }, [method, value]),
    setError: (method, err) => page.evaluate(([m, e]) => {
      window.__pv.errors[m] = e;
    }, [method, err]),
    toast: () => page.locator('#toast'),
    // checkClean asserts that the page logged no error and violated no content policy.
    async checkClean() {
      const csp = options.transport === false ? [] : await page.evaluate(() => window.__pv.csp);
      assert.deepEqual(csp, [], 'content security policy violations');
      assert.deepEqual(errors, [], 'console errors');
    },
    close: async () => {
      if (own) await context.close();
    },
  };
  return t;
}

let loads = 0;

// newTarget opens a context with one page whose console errors go to target.errors.
async function newTarget(browser, { timezoneId }) {
  const context = await browser.newContext({ timezoneId });
  const page = await context.newPage();
  const target = { context, page, errors: [] };
  page.on('console', (msg) => {
    if (msg.type() === 'error') target.errors.push(msg.text());
  });
  page.on('pageerror', (err) => target.errors.push(`pageerror: ${err.message}`));
  await page.addInitScript(installTransport);
  return target;
}

// waitCalls waits until method was called at least n times; answers the argument lists.
export async function waitCalls(t, method, n = 1) {
  await t.page.waitForFunction(([m, k]) => window.__pv.named(m).length >= k, [method, n],
    { polling: 20 });
  return t.calls(method);
}

// setup gives a shared server and browser for one test file; use in before/after hooks.
export async function setup() {
  const server = await startServer();
  const browser = await launchBrowser();
  return {
    url: server.url,
    browser,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}
