// Real back ends for full-stack page tests: the relay (`parvelin-relay`) and devices
// (`parvelin --headless`, one process per device with its own files), and the wiring of a page
// in Chromium to a device's JSON lines, in one of the two ways the page runtime reaches a shell:
//
// - 'injected': window.pvTransport, installed before the page loads (as the other page tests do);
// - 'native': the WebKit message channel the desktop window offers
//   (window.webkit.messageHandlers.pv), so that runtime.js builds its native transport and
//   window.__pvNative; pushed events then arrive through __pvNative.emit and desktop drops are
//   asked about through __pvNative.dragOver / dropTarget, as the GTK shell does.
//
// Every process started here is tracked; stopAll() ends them (also on an early exit of node).

import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import readline from 'node:readline';

const running = new Set();

function killAll() {
  for (const child of running) {
    try {
      child.kill('SIGKILL');
    } catch {
      // already gone
    }
  }
}
process.on('exit', killAll);
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(signal, () => {
    killAll();
    process.exit(128 + (signal === 'SIGINT' ? 2 : signal === 'SIGTERM' ? 15 : 1));
  });
}

// track starts a process and keeps its last output lines for failure reports.
function track(bin, args, env, label) {
  const child = spawn(bin, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  running.add(child);
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      running.delete(child);
      resolve({ code, signal });
    });
    child.on('error', (err) => {
      running.delete(child);
      resolve({ code: null, signal: null, error: err });
    });
  });
  const stderr = [];
  readline.createInterface({ input: child.stderr }).on('line', (line) => {
    stderr.push(line);
    if (stderr.length > 200) stderr.shift();
  });
  return { child, exited, stderr, label };
}

// stopProcess ends one tracked process: closes its input, then SIGTERM, then SIGKILL.
async function stopProcess(p, graceMs = 3000) {
  const timeout = (ms) => new Promise((resolve) => setTimeout(() => resolve('timeout'), ms));
  if (p.child.exitCode !== null || p.child.signalCode !== null) return p.exited;
  try {
    p.child.stdin.end();
  } catch {
    // already closed
  }
  if (await Promise.race([p.exited, timeout(graceMs)]) !== 'timeout') return p.exited;
  p.child.kill('SIGTERM');
  if (await Promise.race([p.exited, timeout(graceMs)]) !== 'timeout') return p.exited;
  p.child.kill('SIGKILL');
  return p.exited;
}

// stopAll ends every process still running.
export async function stopAll() {
  const all = [...running].map((child) => ({ child, exited: new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve();
    else child.on('exit', resolve);
  }) }));
  await Promise.all(all.map((p) => stopProcess(p, 1000)));
}

// startRelay runs the relay on a free loopback port with its data in dataDir; answers
// { url, stop, stderr } once it prints "listening on HOST:PORT".
export async function startRelay(bin, dataDir) {
  await fs.mkdir(dataDir, { recursive: true });
  const p = track(bin, ['--listen', '127.0.0.1:0', '--data', dataDir], { ...process.env }, 'relay');
  p.child.stdin.end();
  const address = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: p.child.stdout });
    lines.on('line', (line) => {
      const m = /^listening on (127\.0\.0\.1:\d+)$/.exec(line.trim());
      if (m) resolve(m[1]);
    });
    p.exited.then((how) => reject(new Error(
      `relay ended before listening (${JSON.stringify(how)}): ${p.stderr.join('\n')}`)));
  });
  return { url: `http://${address}`, stderr: p.stderr, stop: () => stopProcess(p) };
}

// Device is one `parvelin --headless` process speaking JSON lines.
export class Device {
  // start runs the app for one device whose files all live under root (created): home,
  // configuration and download folders; server is the relay URL that pre-fills registration.
  static async start(bin, { name, root, server }) {
    const dirs = {
      home: path.join(root, 'home'),
      config: path.join(root, 'config'),
      data: path.join(root, 'data'),
      downloads: path.join(root, 'downloads'),
      tmp: path.join(root, 'tmp'),
    };
    for (const dir of Object.values(dirs)) await fs.mkdir(dir, { recursive: true });
    const env = {
      PATH: process.env.PATH,
      LANG: 'C.UTF-8',
      HOME: dirs.home,
      XDG_CONFIG_HOME: dirs.config,
      XDG_DATA_HOME: dirs.data,
      TMPDIR: dirs.tmp,
      PARVELIN_CONFIG_FILE: path.join(dirs.config, 'parvelin', 'config.json'),
      PARVELIN_PREFS_FILE: path.join(dirs.config, 'parvelin', 'prefs.json'),
      PARVELIN_DOWNLOAD_DIR: dirs.downloads,
      PARVELIN_SERVER: server,
    };
    return new Device(name, dirs, track(bin, ['--headless'], env, name));
  }

  constructor(name, dirs, proc) {
    this.name = name;
    this.dirs = dirs;
    this.proc = proc;
    this.nextId = 0;
    this.pending = new Map(); // id -> { resolve, method }
    this.events = []; // every pushed event, in order: { event, data }
    this.eventWaiters = [];
    this.listeners = new Set(); // (event, data) callbacks
    this.protocolErrors = []; // lines answering no call, or that could not be read
    this.output = []; // the last lines, for failure reports
    readline.createInterface({ input: proc.child.stdout }).on('line', (line) => this.onLine(line));
    proc.exited.then((how) => {
      for (const [, p] of this.pending) {
        p.resolve({ error: `${this.name}: the app ended (${JSON.stringify(how)})` });
      }
      this.pending.clear();
    });
  }

  onLine(line) {
    this.output.push(line.length > 400 ? `${line.slice(0, 400)}…` : line);
    if (this.output.length > 100) this.output.shift();
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      this.protocolErrors.push(`unreadable line: ${line}`);
      return;
    }
    if (msg && Object.prototype.hasOwnProperty.call(msg, 'event')) {
      this.events.push(msg);
      for (const fn of this.listeners) fn(msg.event, msg.data);
      this.eventWaiters = this.eventWaiters.filter((w) => {
        if (!w.pred(msg)) return true;
        w.resolve(msg);
        return false;
      });
      return;
    }
    const waiting = msg && this.pending.get(msg.id);
    if (!waiting) {
      this.protocolErrors.push(`answer to no call: ${line}`);
      return;
    }
    this.pending.delete(msg.id);
    waiting.resolve(Object.prototype.hasOwnProperty.call(msg, 'error')
      ? { error: String(msg.error) } : { result: msg.result === undefined ? null : msg.result });
  }

  send(obj) {
    this.proc.child.stdin.write(`${JSON.stringify(obj)}\n`);
  }

  // answer calls a method (bare or qualified name) and answers { result } or { error }.
  answer(method, args = []) {
    const id = ++this.nextId;
    return new Promise((resolve) => {
      this.pending.set(id, { resolve, method });
      this.send({ id, call: method, args });
    });
  }

  // call is answer that throws on a failed call.
  async call(method, args = []) {
    const a = await this.answer(method, args);
    if (Object.prototype.hasOwnProperty.call(a, 'error')) {
      throw new Error(`${this.name}: ${method} failed: ${a.error}`);
    }
    return a.result;
  }

  // waitEvent answers the first pushed event (already seen or coming) that pred accepts.
  waitEvent(pred) {
    const seen = this.events.find(pred);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve) => this.eventWaiters.push({ pred, resolve }));
  }

  // report is the device's recent output, for failure messages.
  report() {
    return `--- ${this.name} stdout (last lines) ---\n${this.output.join('\n')}\n` +
      `--- ${this.name} stderr ---\n${this.proc.stderr.join('\n')}`;
  }

  stop() {
    return stopProcess(this.proc);
  }
}

// The init script of a wired page (runs before the page's own scripts). It records content
// policy violations in window.__pvCsp and installs the transport of the chosen mode over the
// binding window.__pvBackend(name, args) -> { result } | { error }.
function installWiring(mode) {
  window.__pvCsp = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__pvCsp.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  const backend = (name, args) => window.__pvBackend(name, args);
  if (mode === 'native') {
    window.webkit = Object.freeze({
      messageHandlers: Object.freeze({
        pv: Object.freeze({
          postMessage(text) {
            const m = JSON.parse(text);
            return backend(m.name, m.args).then((a) => JSON.stringify(a));
          },
        }),
      }),
    });
    return;
  }
  const subscribers = [];
  window.__pvDeliver = (name, data) => subscribers.forEach((fn) => fn(name, data));
  window.pvTransport = {
    call(name, args) {
      return backend(name, args).then((a) => {
        if (Object.prototype.hasOwnProperty.call(a, 'error')) throw new Error(a.error);
        return a.result;
      });
    },
    subscribe(fn) {
      subscribers.push(fn);
    },
  };
}

// wirePage connects page to device before the page is loaded: calls go to the device's input,
// and the device's pushed page events ("update", "toast", "paired") reach the page in order.
// Answers { calls, detach }: calls lists the qualified names the page called.
export async function wirePage(page, device, mode) {
  const calls = [];
  await page.exposeFunction('__pvBackend', (name, args) => {
    calls.push(name);
    return device.answer(String(name), Array.isArray(args) ? args : []);
  });
  await page.addInitScript(installWiring, mode);
  let chain = Promise.resolve();
  const deliver = (event, data) => {
    if (!['update', 'toast', 'paired'].includes(event)) return;
    chain = chain.then(() => page.evaluate(([m, n, d]) => {
      if (m === 'native') {
        if (window.__pvNative) window.__pvNative.emit(n, d);
      } else if (window.__pvDeliver) {
        window.__pvDeliver(n, d);
      }
    }, [mode, event, data])).catch(() => {
      // the page is navigating or closed: the event is lost, as in the window
    });
  };
  device.listeners.add(deliver);
  return {
    calls,
    detach: () => device.listeners.delete(deliver),
    settled: () => chain,
  };
}
