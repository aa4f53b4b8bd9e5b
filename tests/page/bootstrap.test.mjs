// The bootstrap: bridge members and the backend methods they reach, drop-target marking, the
// drop-state synchronisation, and the bare skeleton without a runtime.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { FRONTEND, friend, openPage, setup, snapshot, unregistered } from './harness.mjs';

let env;
before(async () => {
  env = await setup();
});
after(async () => {
  await env.close();
});

const SERVICE = 'parvelin/service.App.';

describe('bridge', () => {
  test('every member calls its App method by qualified name with its arguments', async () => {
    const t = await openPage(env, snapshot());
    const cases = [
      ['getState', [], 'GetState', []],
      ['register', ['https://r', 'ana'], 'Register', ['https://r', 'ana']],
      ['createPairing', [], 'CreatePairing', []],
      ['stopPairing', [], 'StopPairing', []],
      ['joinPairing', ['CODE'], 'JoinPairing', ['CODE']],
      ['sendTo', ['u1', ['/a', '/b']], 'SendTo', ['u1', ['/a', '/b']]],
      ['sendToTag', ['work', ['/a']], 'SendToTag', ['work', ['/a']]],
      ['addTag', ['u1', 'work'], 'AddTag', ['u1', 'work']],
      ['removeTag', ['u1', 'work'], 'RemoveTag', ['u1', 'work']],
      ['cancel', ['f1'], 'Cancel', ['f1']],
      ['decideAlways', ['u1'], 'DecideAlways', ['u1']],
      ['decideAsk', ['f1'], 'DecideAsk', ['f1']],
      ['acceptFile', ['f1'], 'AcceptFile', ['f1']],
      ['denyFile', ['f1'], 'DenyFile', ['f1']],
      ['setPolicy', ['u1', 'auto'], 'SetPolicy', ['u1', 'auto']],
      ['setLimits', ['u1', 5, 1048576], 'SetLimits', ['u1', 5, 1048576]],
      ['unfriend', ['u1'], 'Unfriend', ['u1']],
      ['setAlias', ['u1', 'Mum'], 'SetAlias', ['u1', 'Mum']],
      ['clearAlias', ['u1'], 'ClearAlias', ['u1']],
      ['renameSelf', ['mira'], 'RenameSelf', ['mira']],
      ['getSettings', [], 'GetSettings', []],
      ['setNotify', [false], 'SetNotify', [false]],
      ['setLaunchAtLogin', [true], 'SetLaunchAtLogin', [true]],
      ['reveal', ['/p'], 'Reveal', ['/p']],
      ['copy', ['text'], 'Copy', ['text']],
      ['open', ['/p'], 'Open', ['/p']],
      ['copyFile', ['/p'], 'CopyFile', ['/p']],
      ['trash', ['/p', 'f1'], 'Trash', ['/p', 'f1']],
      ['trash', ['/p'], 'Trash', ['/p', '']],
      ['forget', ['f1'], 'Forget', ['f1']],
      ['exists', ['/p'], 'Exists', ['/p']],
      ['setUnread', [3], 'SetUnread', [3]],
    ];
    const sentCalls = await t.page.evaluate(async (list) => {
      const out = [];
      for (const [member, args] of list) {
        window.__pv.calls.length = 0;
        const r = window.parvelin[member](...args);
        if (r && r.catch) await r.catch(() => {});
        out.push(window.__pv.calls.map((c) => [c.name, c.args]));
      }
      return out;
    }, cases.map(([member, args]) => [member, args]));
    cases.forEach(([member, , method, sent], i) => {
      assert.deepEqual(sentCalls[i], [[SERVICE + method, sent]], member);
    });
    await t.checkClean();
    await t.close();
  });

  test('a failed call rejects with the backend text; setUnread ignores failures', async () => {
    const t = await openPage(env, snapshot());
    await t.setError('Cancel', 'not ready to send yet.');
    await t.setError('SetUnread', 'boom');
    const result = await t.page.evaluate(async () => {
      const unread = window.parvelin.setUnread(2);
      try {
        await window.parvelin.cancel('f1');
        return { unread, rejected: false };
      } catch (err) {
        return { unread, rejected: true, message: err.message };
      }
    });
    assert.deepEqual(result, { unread: undefined, rejected: true, message: 'not ready to send yet.' });
    await t.page.waitForTimeout(50);
    await t.checkClean();
    await t.close();
  });

  test('pathFor yields the empty text; events reach the subscribers with their data', async () => {
    const t = await openPage(env, snapshot());
    const seen = await t.page.evaluate(() => {
      const got = [];
      window.parvelin.onToast((text) => got.push(['toast', text]));
      const off = window.parvelin.onPaired((f) => got.push(['paired', f.name]));
      window.__pv.emit('toast', 'hello');
      window.__pv.emit('paired', { id: 'u', name: 'ben' });
      off();
      window.__pv.emit('paired', { id: 'u', name: 'cleo' });
      return { got, path: window.parvelin.pathFor(new File(['x'], 'x.txt')) };
    });
    assert.deepEqual(seen, { got: [['toast', 'hello'], ['paired', 'ben']], path: '' });
    assert.equal(await t.page.evaluate(() => Object.isFrozen(window.parvelin)), true);
    await t.close();
  });
});

describe('drop targets', () => {
  const friends = [
    friend('u-ana', 'ana', { tags: ['work'] }),
    friend('u-ben', 'ben', { online: false }),
  ];

  test('friend rows and named group rows are marked; the new-group row never', async () => {
    const t = await openPage(env, snapshot({ friends }));
    const marks = await t.page.evaluate(() => Array.from(
      document.querySelectorAll('#friend-list > li'), (li) => ({
        cls: li.className.split(' ').filter((c) => ['newgroup', 'group'].includes(c)).join(),
        target: li.hasAttribute('data-file-drop-target')
          ? li.getAttribute('data-file-drop-target') : null,
        kind: li.getAttribute('data-drop-kind'),
        id: li.getAttribute('data-drop-id'),
        name: li.getAttribute('data-drop-name'),
      })));
    assert.deepEqual(marks, [
      { cls: 'newgroup', target: null, kind: null, id: null, name: null },
      { cls: 'group', target: '', kind: 'tag', id: null, name: 'work' },
      { cls: '', target: '', kind: 'friend', id: 'u-ana', name: null },
      { cls: '', target: '', kind: 'friend', id: 'u-ben', name: null },
    ]);
    await t.checkClean();
    await t.close();
  });

  test('rows added later are marked; marked rows keep their marks; unnamed groups are not',
    async () => {
      const t = await openPage(env, snapshot({ friends }));
      const result = await t.page.evaluate(async () => {
        const list = document.getElementById('friend-list');
        const row = list.querySelector('li[data-id="u-ana"]');
        row.setAttribute('data-drop-id', 'kept');
        const extra = document.createElement('li');
        extra.className = 'friend';
        extra.setAttribute('data-id', 'u-new');
        const unnamed = document.createElement('li');
        unnamed.className = 'friend group';
        unnamed.innerHTML = '<span class="name"></span>';
        const noId = document.createElement('li');
        noId.className = 'friend';
        list.append(extra, unnamed, noId);
        await new Promise((r) => setTimeout(r, 0));
        return {
          kept: row.getAttribute('data-drop-id'),
          extra: extra.getAttribute('data-drop-id'),
          unnamed: unnamed.hasAttribute('data-file-drop-target'),
          noId: noId.hasAttribute('data-file-drop-target'),
        };
      });
      assert.deepEqual(result, { kept: 'kept', extra: 'u-new', unnamed: false, noId: false });
      await t.close();
    });

  test('the runtime mark drives drop-hot at once and dragging with a 120 ms grace', async () => {
    const t = await openPage(env, snapshot({ friends }));
    const result = await t.page.evaluate(async () => {
      const tick = () => new Promise((r) => setTimeout(r, 0));
      const body = document.body.classList;
      const row = document.querySelector('#friend-list li[data-id="u-ana"]');
      const group = document.querySelector('#friend-list li.group');
      const out = {};
      row.classList.add('file-drop-target-active');
      await tick();
      out.enter = [row.classList.contains('drop-hot'), body.contains('dragging')];
      row.classList.remove('file-drop-target-active');
      await tick();
      out.leave = [row.classList.contains('drop-hot'), body.contains('dragging')];
      group.classList.add('file-drop-target-active');
      await tick();
      await new Promise((r) => setTimeout(r, 200));
      out.reenter = [group.classList.contains('drop-hot'), body.contains('dragging')];
      group.classList.remove('file-drop-target-active');
      await new Promise((r) => setTimeout(r, 300));
      out.gone = [group.classList.contains('drop-hot'), body.contains('dragging')];
      return out;
    });
    assert.deepEqual(result, {
      enter: [true, true], leave: [false, true], reenter: [true, true], gone: [false, false],
    });
    await t.close();
  });

  test('during a friend drag the synchronisation leaves drop-hot alone', async () => {
    const t = await openPage(env, snapshot({ friends }));
    const hot = await t.page.evaluate(async () => {
      document.body.classList.add('dragging-friend');
      const group = document.querySelector('#friend-list li.group');
      group.classList.add('drop-hot');
      await new Promise((r) => setTimeout(r, 0));
      const kept = group.classList.contains('drop-hot');
      document.body.classList.remove('dragging-friend');
      return kept;
    });
    assert.equal(hot, true);
    await t.close();
  });
});

describe('start document', () => {
  test('without a runtime the page stays at its skeleton after 30 s', async () => {
    const t = await openPage(env, null, { transport: false, clock: true });
    await t.page.clock.runFor(29000);
    assert.equal(await t.page.evaluate(() => typeof window.parvelin), 'undefined');
    await t.page.clock.runFor(2000);
    await t.page.waitForFunction(() => document.styleSheets.length >= 2);
    await t.page.waitForFunction(() => getComputedStyle(document.getElementById('app'))
      .visibility === 'visible');
    for (let i = 0; i < 100 && t.errors.length === 0; i++) await t.page.waitForTimeout(50);
    const view = await t.page.evaluate(() => ({
      register: document.getElementById('view-register').hidden,
      main: document.getElementById('view-main').hidden,
      header: getComputedStyle(document.getElementById('header')).display !== 'none',
      bridge: typeof window.parvelin,
    }));
    assert.deepEqual(view, { register: true, main: true, header: true, bridge: 'undefined' });
    assert.equal(t.errors.length, 1, t.errors.join('\n'));
    assert.match(t.errors[0], /bridge to the desktop shell failed to initiali[sz]e/);
    await t.close();
  });

  test('a runtime that appears late is picked up by the 20 ms checks', async () => {
    const t = await openPage(env, unregistered(), { transport: false });
    await t.page.waitForTimeout(150);
    assert.equal(await t.page.evaluate(() => typeof window.parvelin), 'undefined');
    await t.page.evaluate((state) => {
      window.pvRuntime = {
        call: (name) => Promise.resolve(name.endsWith('.GetState') ? state : null),
        on: () => () => {},
      };
    }, unregistered());
    await t.page.waitForFunction(() => !document.getElementById('view-register').hidden);
    assert.deepEqual(t.errors, []);
    await t.close();
  });

  test('the content policy, title and fonts are as carried', async () => {
    const html = await fs.readFile(path.join(FRONTEND, 'index.html'), 'utf8');
    const csp = html.match(/http-equiv="Content-Security-Policy" content="([^"]+)"/)[1];
    assert.match(csp, /default-src 'self'/);
    assert.doesNotMatch(csp, /unsafe-inline|unsafe-eval/);
    assert.match(html, /<title>Parvelin<\/title>/);
    assert.doesNotMatch(html, /<script>(?!<)|<script(?![^>]*src=)[^>]*>/);
    const fonts = await fs.readdir(path.join(FRONTEND, 'fonts'));
    const want = [];
    for (const w of [400, 500, 600]) {
      for (const s of ['cyrillic', 'cyrillic-ext', 'latin', 'latin-ext', 'vietnamese']) {
        want.push(`ibm-plex-mono-${s}-${w}-normal`);
      }
    }
    for (const s of ['cyrillic', 'cyrillic-ext', 'greek', 'latin', 'latin-ext', 'vietnamese']) {
      want.push(`source-serif-4-${s}-600-normal`);
    }
    for (const base of want) {
      assert.ok(fonts.includes(`${base}.woff2`), base);
      assert.ok(fonts.includes(`${base}.woff`), base);
    }
  });

  test('the page loads its fonts and style sheets without errors in both schemes', async () => {
    for (const colorScheme of ['light', 'dark']) {
      const t = await openPage(env, snapshot(), { colorScheme });
      const loaded = await t.page.evaluate(async () => {
        await document.fonts.ready;
        await Promise.all([
          document.fonts.load('400 13px "IBM Plex Mono"'),
          document.fonts.load('600 20px "Source Serif 4"'),
        ]);
        return [document.fonts.check('400 13px "IBM Plex Mono"'),
          document.fonts.check('600 20px "Source Serif 4"'),
          getComputedStyle(document.body).backgroundColor];
      });
      assert.deepEqual(loaded, [true, true,
        colorScheme === 'light' ? 'rgb(250, 249, 245)' : 'rgb(16, 15, 13)']);
      await t.checkClean();
      await t.close();
    }
  });
});
