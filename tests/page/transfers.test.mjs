// The received and sent lists: row kinds, held and decision rows, tiles, read state and the chip,
// selection and keyboard, trash and removal, existence checks, name fitting, sent rows.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { down, friend, iso, openPage, setup, snapshot, up, waitCalls } from './harness.mjs';

let env;
before(async () => {
  env = await setup();
});
after(async () => {
  await env.close();
});

const ana = friend('u-ana', 'ana', { policy: 'auto' });
const ben = friend('u-ben', 'ben', { policy: 'ask' });
const cleo = friend('u-cleo', 'cleo');
const friends = [ana, ben, cleo];
const recv = (t, key) => t.page.locator(`#recv-list > li[data-key="${key}"]`);
const readAll = (keys) => ({ 'pv.read': JSON.stringify(keys) });

describe('received rows', () => {
  test('each status shows its line', async () => {
    const transfers = [
      down('f1', 'movie.mkv', { status: 'downloading', detail: '42%', path: undefined }),
      down('f2', 'clip.mov', { status: 'downloading', path: undefined }),
      down('f3', 'notes.txt', { size: 1536, at: iso(5 * 60000) }),
      down('f4', 'deck.key', { status: 'unsealing', path: undefined }),
      down('f5', 'bad.bin', { status: 'failed', detail: 'arrived corrupted, ask the sender to resend', path: undefined }),
      down('f6', 'odd.bin', { status: 'failed', path: undefined }),
      up('o1', 'sent.txt'),
    ];
    const t = await openPage(env, snapshot({ friends, transfers }), { storage: readAll(['down:f3']) });
    const rows = await t.page.locator('#recv-list > li').evaluateAll((els) => els.map((e) => ({
      cls: e.className,
      tile: e.querySelector('.tile').dataset.kind,
      name: e.querySelector('.fname').textContent,
      line: e.querySelector('.meta-text').textContent,
      color: e.querySelector('.meta-text').className.replace('meta-text', '').trim(),
      pulse: !!e.querySelector('.pulse'),
    })));
    assert.deepEqual(rows, [
      { cls: 'frow', tile: 't-vid', name: 'movie.mkv', line: 'downloading 42%', color: 'st-blue', pulse: true },
      { cls: 'frow', tile: 't-vid', name: 'clip.mov', line: 'downloading', color: 'st-blue', pulse: true },
      { cls: 'frow has-file', tile: 't-doc', name: 'notes.txt', line: 'ana · 1.5 KiB · 5m', color: '', pulse: false },
      { cls: 'frow', tile: 't-warn', name: 'deck.key', line: 'unsealing…', color: 'st-blue', pulse: true },
      { cls: 'frow', tile: 't-file', name: 'bad.bin', line: 'failed: arrived corrupted, ask the sender to resend', color: 'st-red', pulse: false },
      { cls: 'frow', tile: 't-file', name: 'odd.bin', line: 'failed', color: 'st-red', pulse: false },
    ]);
    assert.equal(await t.page.locator('#recv-empty').isVisible(), false);
    assert.equal(await t.page.locator('#recv-chip').isVisible(), false);
    await t.checkClean();
    await t.close();
  });

  test('tiles follow the extension', async () => {
    const names = {
      'README': 't-file', 'a.tar.gz': 't-zip', 'photo.JPEG': 't-img', 'x.pdf': 't-doc',
      'song.flac': 't-aud', 'sheet.numbers': 't-sheet', 'talk.pptx': 't-slides',
      'tool.deb': 't-app', 'main.GO': 'code', 'font.woff2': 'font', 'weird.xyz': 't-file',
      '.bashrc': 't-file', 'zip': 't-zip',
    };
    const t = await openPage(env, snapshot());
    const got = await t.page.evaluate(async (list) => {
      const { tileKind } = await import('/assets/tiles.js');
      return Object.fromEntries(list.map((n) => [n, tileKind(n)]));
    }, Object.keys(names));
    assert.deepEqual(got, names);
    const transfers = [down('c', 'x.py'), down('f', 'y.otf')];
    await t.update(snapshot({ transfers }));
    assert.deepEqual(await t.page.locator('#recv-list .tile').allTextContents(), ['</>', 'Aa']);
    await t.close();
  });

  test('a held file from an ask sender offers Accept and Deny', async () => {
    const held = down('h1', 'contract.pdf', {
      status: 'sealed', peer: 'ben', peerId: 'u-ben', path: undefined, size: 2048,
    });
    const t = await openPage(env, snapshot({ friends, transfers: [held] }));
    const row = recv(t, 'down:h1');
    assert.equal(await row.getAttribute('class'), 'frow held');
    assert.equal(await row.locator('.meta-text').textContent(), 'from ben · 2.0 KiB');
    assert.equal(await row.locator('button', { hasText: 'Accept' }).getAttribute('title'), 'Save this file');
    assert.equal(await row.locator('button', { hasText: 'Deny' }).getAttribute('title'), 'Discard this file');
    await row.locator('button', { hasText: 'Accept' }).click();
    assert.deepEqual(await waitCalls(t, 'AcceptFile'), [['h1']]);
    await t.setError('DenyFile', 'server: gone (HTTP 410)');
    await row.locator('button', { hasText: 'Deny' }).click();
    await t.page.locator('#toast', { hasText: 'Gone.' }).waitFor();
    assert.deepEqual(await t.calls('DenyFile'), [['h1']]);
    assert.equal(await t.page.locator('#recv-chip').textContent(), '1 to review');
    await t.checkClean();
    await t.close();
  });

  test('a held file that could not be saved here says why and stays held', async () => {
    const reason = 'open /home/u/Downloads/.h2.part: Not a directory';
    const held = down('h2', 'report.pdf', {
      status: 'sealed', peer: 'ben', peerId: 'u-ben', path: undefined, size: 2048, detail: reason,
    });
    const first = down('d2', 'notes.md', {
      status: 'sealed', peer: 'cleo', peerId: 'u-cleo', path: undefined, size: 10, detail: reason,
    });
    const t = await openPage(env, snapshot({ friends, transfers: [held, first] }));
    for (const key of ['down:h2', 'down:d2']) {
      const line = recv(t, key).locator('.st-red');
      assert.equal(await line.textContent(), `not saved: ${reason}`);
    }
    assert.equal(await recv(t, 'down:h2').locator('.meta-text').first().textContent(),
      'from ben · 2.0 KiB');
    await recv(t, 'down:h2').locator('button', { hasText: 'Accept' }).click();
    assert.deepEqual(await waitCalls(t, 'AcceptFile'), [['h2']]);
    await t.checkClean();
    await t.close();
  });

  test('a first file asks for a standing choice, "always" preselected', async () => {
    const first = down('d1', 'setup.md', {
      status: 'sealed', peer: 'cleo', peerId: 'u-cleo', path: undefined, size: 3000,
    });
    const t = await openPage(env, snapshot({ friends, transfers: [first] }));
    const row = recv(t, 'down:d1');
    assert.equal(await row.getAttribute('class'), 'frow decide');
    assert.equal(await row.locator('.dtitle').textContent(), 'cleo wants to send you a file?');
    const help = row.locator('.help');
    assert.equal(await help.getAttribute('aria-label'), 'Why is this held?');
    assert.match(await help.getAttribute('title'), /^The file arrives scrambled and stays locked/);
    assert.equal(await row.locator('.fname').getAttribute('title'), 'setup.md · 2.9 KiB');
    assert.deepEqual(await row.locator('.choice').allTextContents(),
      ['Always accept from cleo', 'Ask me each time']);
    assert.equal(await row.locator('input[value="always"]').isChecked(), true);
    await row.locator('button', { hasText: 'Accept' }).click();
    assert.deepEqual(await waitCalls(t, 'DecideAlways'), [['u-cleo']]);

    await row.locator('input[value="ask"]').check();
    await t.update(snapshot({ friends, transfers: [first] }));
    assert.equal(await recv(t, 'down:d1').locator('input[value="ask"]').isChecked(), true);
    await recv(t, 'down:d1').locator('button', { hasText: 'Accept' }).click();
    assert.deepEqual(await waitCalls(t, 'DecideAsk'), [['d1']]);
    await recv(t, 'down:d1').locator('button', { hasText: 'Deny' }).click();
    assert.deepEqual(await waitCalls(t, 'DenyFile'), [['d1']]);
    await t.checkClean();
    await t.close();
  });

  test('a long name keeps its tail and extension around the ellipsis', async () => {
    const name = 'a-very-long-name-that-cannot-fit-in-this-narrow-row-report-final.pdf';
    const t = await openPage(env, snapshot({ transfers: [down('f1', name)] }),
      { viewport: { width: 340, height: 600 } });
    const shown = await recv(t, 'down:f1').locator('.fname').textContent();
    assert.match(shown, /^a-very-long.*…nal\.pdf$/);
    assert.ok(shown.length < name.length);
    const fits = await recv(t, 'down:f1').locator('.fname').evaluate((e) => e.scrollWidth <= e.clientWidth);
    assert.equal(fits, true);
    await t.page.setViewportSize({ width: 900, height: 600 });
    await t.page.waitForFunction((n) => document.querySelector('#recv-list .fname').textContent === n, name);
    assert.equal(await recv(t, 'down:f1').locator('.fname').getAttribute('title'), name);
    await t.close();
  });
});

describe('reading and the chip', () => {
  const transfers = [
    down('f1', 'a.txt'), down('f2', 'b.txt'), down('f3', 'c.txt'),
    down('h1', 'held.pdf', { status: 'sealed', peer: 'ben', peerId: 'u-ben', path: undefined }),
  ];

  test('rows stay unread until the window had focus for 1.5 s', async () => {
    const t = await openPage(env, snapshot({ friends, transfers }), { clock: 'paused' });
    const chip = t.page.locator('#recv-chip');
    assert.equal(await chip.textContent(), '4 to review');
    assert.equal(await t.page.locator('#recv-list > li.unread').count(), 3);
    assert.deepEqual((await t.calls('SetUnread')).at(-1), [4]);
    await t.page.clock.runFor(1400);
    assert.equal(await t.page.locator('#recv-list > li.unread').count(), 3);
    await t.page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await t.page.clock.runFor(2000);
    assert.equal(await t.page.locator('#recv-list > li.unread').count(), 3);
    await t.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await t.page.clock.runFor(1600);
    assert.equal(await t.page.locator('#recv-list > li.unread').count(), 0);
    assert.equal(await chip.textContent(), '1 to review');
    assert.deepEqual((await t.calls('SetUnread')).at(-1), [1]);
    assert.deepEqual(JSON.parse(await t.page.evaluate(() => localStorage.getItem('pv.read'))).sort(),
      ['down:f1', 'down:f2', 'down:f3']);
    await t.checkClean();
    await t.close();
  });

  test('a click marks a row read at once; without held files the chip counts new', async () => {
    const t = await openPage(env, snapshot({ friends, transfers: transfers.slice(0, 2) }),
      { clock: 'paused' });
    assert.equal(await t.page.locator('#recv-chip').textContent(), '2 new');
    await recv(t, 'down:f1').locator('.fname').click();
    assert.equal(await recv(t, 'down:f1').getAttribute('class'), 'frow has-file selected');
    assert.equal(await t.page.locator('#recv-chip').textContent(), '1 new');
    await t.close();
  });
});

describe('selection and keyboard', () => {
  const transfers = [
    down('f1', 'a.txt'), down('f2', 'b.txt'),
    down('x', 'busy.zip', { status: 'downloading', detail: '5%', path: undefined }),
    down('f3', 'c.txt'), down('f4', 'd.txt'),
  ];
  const all = readAll(['down:f1', 'down:f2', 'down:f3', 'down:f4']);
  const selectedKeys = (t) => t.page.locator('#recv-list > li.selected')
    .evaluateAll((els) => els.map((e) => e.dataset.key));

  test('shift-click selects a range; ctrl-click toggles and moves the anchor', async () => {
    const t = await openPage(env, snapshot({ transfers }), { storage: all });
    await recv(t, 'down:f1').locator('.fname').click();
    await recv(t, 'down:f3').locator('.fname').click({ modifiers: ['Shift'] });
    assert.deepEqual(await selectedKeys(t), ['down:f1', 'down:f2', 'down:f3']);
    assert.equal(await t.page.locator('#sel-count').textContent(), '3 selected');
    await recv(t, 'down:f2').locator('.fname').click({ modifiers: ['Control'] });
    assert.deepEqual(await selectedKeys(t), ['down:f1', 'down:f3']);
    await recv(t, 'down:f4').locator('.fname').click({ modifiers: ['Shift'] });
    assert.deepEqual(await selectedKeys(t), ['down:f1', 'down:f2', 'down:f3', 'down:f4']);
    await recv(t, 'down:f2').locator('.fname').click();
    assert.deepEqual(await selectedKeys(t), ['down:f2']);
    await t.page.locator('#sel-clear').click();
    assert.deepEqual(await selectedKeys(t), []);
    assert.equal(await t.page.locator('#recv-selbar').isVisible(), false);
    await t.checkClean();
    await t.close();
  });

  test('Ctrl+A, Escape and Delete act on the rows unless a field has the focus', async () => {
    const t = await openPage(env, snapshot({ transfers }), { storage: all });
    await t.page.keyboard.press('Control+a');
    assert.deepEqual(await selectedKeys(t), ['down:f1', 'down:f2', 'down:f3', 'down:f4']);
    await t.page.keyboard.press('Escape');
    assert.deepEqual(await selectedKeys(t), []);

    await t.page.locator('#join-open').click();
    await t.page.locator('#join-code').fill('abc');
    await t.page.keyboard.press('Control+a');
    assert.deepEqual(await selectedKeys(t), []);
    assert.equal(await t.page.evaluate(() => {
      const f = document.getElementById('join-code');
      return f.selectionEnd - f.selectionStart;
    }), 3);
    await t.page.locator('#join-close').click();

    await recv(t, 'down:f1').locator('.fname').click();
    await t.page.keyboard.press('Delete');
    await t.page.locator('#confirm-overlay').waitFor();
    assert.equal(await t.page.locator('#confirm-title').textContent(), 'Move to Trash?');
    await t.page.keyboard.press('Escape');
    await t.page.locator('#confirm-overlay').waitFor({ state: 'hidden' });
    assert.deepEqual(await selectedKeys(t), ['down:f1']);

    await t.page.locator('#settings-open').click();
    await t.page.locator('#settings-body .set-section').first().waitFor();
    await t.page.locator('#settings-close').focus();
    await t.page.keyboard.press('Escape');
    await t.page.locator('#settings-overlay').waitFor({ state: 'hidden' });
    assert.deepEqual(await selectedKeys(t), ['down:f1']);
    assert.deepEqual(await t.calls('Trash'), []);
    await t.checkClean();
    await t.close();
  });

  test('moving two files where one fails', async () => {
    const t = await openPage(env, snapshot({ transfers }), { storage: all });
    await t.page.evaluate(() => {
      window.__pv.fns.Trash = (path) => (path.endsWith('b.txt')
        ? Promise.reject(new Error('busy')) : Promise.resolve(true));
    });
    await recv(t, 'down:f1').locator('.fname').click();
    await recv(t, 'down:f2').locator('.fname').click({ modifiers: ['Control'] });
    await t.page.locator('#sel-trash').click();
    assert.equal(await t.page.locator('#confirm-title').textContent(), 'Move 2 files to Trash?');
    assert.equal(await t.page.locator('#confirm-message').textContent(),
      '2 files leave this list and go to your Trash. You can restore them from there.');
    assert.equal(await t.page.locator('#confirm-go').textContent(), 'Move 2 to Trash');
    await t.page.locator('#confirm-go').click();
    await t.page.locator('#toast', { hasText: 'Moved 1 to Trash. 1 couldn’t be moved.' }).waitFor();
    assert.deepEqual(await t.calls('Trash'),
      [['/home/me/Downloads/a.txt', 'f1'], ['/home/me/Downloads/b.txt', 'f2']]);
    assert.equal(await recv(t, 'down:f1').count(), 0);
    assert.equal(await recv(t, 'down:f2').count(), 1);
    assert.deepEqual(await selectedKeys(t), []);
    assert.deepEqual(JSON.parse(await t.page.evaluate(() => localStorage.getItem('pv.dismissed'))),
      ['down:f1']);
    await t.update(snapshot({ transfers }));
    assert.equal(await recv(t, 'down:f1').count(), 0);
    await t.checkClean();
    await t.close();
  });

  test('the toasts of a selection move', async () => {
    const cases = [
      [[true], 'Moved to Trash.'],
      [[true, false], 'Moved 2 to Trash.'],
      [['fail'], 'Couldn’t move that file to Trash.'],
      [['fail', 'fail', 'fail'], 'Couldn’t move those 3 files to Trash.'],
    ];
    for (const [answers, toast] of cases) {
      const t = await openPage(env, snapshot({ transfers }), { storage: all });
      await t.page.evaluate((list) => {
        let i = 0;
        window.__pv.fns.Trash = () => {
          const a = list[i++];
          return a === 'fail' ? Promise.reject(new Error('no')) : Promise.resolve(a);
        };
      }, answers);
      await t.page.keyboard.press('Control+a');
      for (const key of ['down:f1', 'down:f2', 'down:f3', 'down:f4'].slice(answers.length)) {
        await recv(t, key).locator('.fname').click({ modifiers: ['Control'] });
      }
      await t.page.keyboard.press('Backspace');
      await t.page.locator('#confirm-go').click();
      await t.page.locator('#toast', { hasText: toast }).waitFor();
      await t.close();
    }
  });

  test('the row menu: one file, several files', async () => {
    const t = await openPage(env, snapshot({ transfers }), { storage: all });
    await recv(t, 'down:f2').click({ button: 'right' });
    const labels = await t.page.locator('.menu > *').evaluateAll((els) => els.map((e) => e.textContent || '---'));
    assert.deepEqual(labels, ['Open', 'Show in Folder', 'Copy', '---', 'Move to Trash']);
    assert.deepEqual(await selectedKeys(t), ['down:f2']);
    await t.page.locator('.menu .menu-item', { hasText: 'Show in Folder' }).click();
    assert.deepEqual(await waitCalls(t, 'Reveal'), [['/home/me/Downloads/b.txt']]);
    await recv(t, 'down:f3').locator('.fname').click({ modifiers: ['Control'] });
    await recv(t, 'down:f3').click({ button: 'right' });
    assert.deepEqual(await t.page.locator('.menu .menu-item').allTextContents(), ['Move 2 to Trash']);
    await t.page.locator('.menu .menu-item').click();
    assert.equal(await t.page.locator('#confirm-title').textContent(), 'Move 2 files to Trash?');
    await t.page.locator('#confirm-cancel').click();
    await t.checkClean();
    await t.close();
  });
});

describe('file actions', () => {
  test('open, folder, copy and trash on a received file', async () => {
    const f = down('f1', 'a.txt');
    const t = await openPage(env, snapshot({ transfers: [f] }), { clock: 'paused' });
    const row = recv(t, 'down:f1');
    assert.equal(await row.getAttribute('class'), 'frow unread has-file');
    await row.hover();
    const act = (label) => row.locator('.actions .act', { hasText: label });
    assert.deepEqual(await row.locator('.actions .act').allTextContents(), ['open', 'folder', 'copy', '✕']);
    await act('open').click();
    assert.deepEqual(await waitCalls(t, 'Open'), [[f.path]]);
    assert.equal(await row.getAttribute('class'), 'frow has-file');
    await row.hover();
    await act('folder').click();
    assert.deepEqual(await waitCalls(t, 'Reveal'), [[f.path]]);
    await row.hover();
    await act('copy').click();
    assert.deepEqual(await waitCalls(t, 'CopyFile'), [[f.path]]);
    await t.page.locator('#toast', { hasText: 'Copied to clipboard.' }).waitFor();
    await row.locator('.fname').dblclick();
    assert.equal((await waitCalls(t, 'Open', 2)).length, 2);
    assert.deepEqual(await t.calls('Trash'), []);
    assert.equal(await t.page.locator('#recv-list > li.selected').count(), 1);

    await row.hover();
    await act('✕').click();
    assert.equal(await t.page.locator('#confirm-title').textContent(), 'Move to Trash?');
    assert.equal(await t.page.locator('#confirm-message').textContent(),
      'a.txt leaves this list and goes to your Trash. You can restore it from there.');
    assert.equal(await t.page.locator('#confirm-go').textContent(), 'Move to Trash');
    await t.page.locator('#confirm-go').click();
    await t.page.locator('#toast', { hasText: 'Moved to Trash.' }).waitFor();
    assert.deepEqual(await t.calls('Trash'), [[f.path, 'f1']]);
    assert.equal(await row.count(), 0);
    assert.equal(await t.page.locator('#recv-empty').isVisible(), true);
    await t.checkClean();
    await t.close();
  });

  test('a single trash answers "Removed from list." or the failure text', async () => {
    for (const [answer, toast, stays] of [
      [false, 'Removed from list.', false],
      ['fail', 'Couldn’t move that file to Trash.', true],
    ]) {
      const t = await openPage(env, snapshot({ transfers: [down('f1', 'a.txt')] }));
      if (answer === 'fail') await t.setError('Trash', 'denied');
      else await t.setResult('Trash', answer);
      await recv(t, 'down:f1').hover();
      await recv(t, 'down:f1').locator('.act.trash').click();
      await t.page.locator('#confirm-go').click();
      await t.page.locator('#toast', { hasText: toast }).waitFor();
      assert.equal(await recv(t, 'down:f1').count(), stays ? 1 : 0, toast);
      await t.close();
    }
  });

  test('a file gone from the folder shows as missing and can only be removed', async () => {
    const f = down('f1', 'a.txt', { peer: 'ana' });
    const t = await openPage(env, snapshot({ transfers: [f, down('f2', 'b.txt')] }),
      { storage: readAll(['down:f1', 'down:f2']) });
    await recv(t, 'down:f2').waitFor();
    await t.setResult('Exists', false);
    await t.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await t.page.locator('#recv-list > li.missing').nth(1).waitFor();
    const row = recv(t, 'down:f1');
    assert.equal(await row.getAttribute('class'), 'frow missing');
    assert.equal(await row.locator('.meta-text').textContent(), 'ana · deleted or moved');
    await row.hover();
    assert.deepEqual(await row.locator('.actions .act').allTextContents(), ['Remove from list']);
    assert.equal(await row.locator('.act').getAttribute('title'),
      'The file is no longer in the folder. Remove this entry.');
    await row.click({ button: 'right' });
    assert.deepEqual(await t.page.locator('.menu .menu-item').allTextContents(), ['Remove from list']);
    await t.page.keyboard.press('Escape');
    await row.hover();
    await row.locator('.act').click();
    assert.deepEqual(await waitCalls(t, 'Forget'), [['f1']]);
    await t.page.locator('#toast', { hasText: 'Removed from list.' }).waitFor();
    assert.equal(await row.count(), 0);

    await t.setResult('Exists', true);
    await t.page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await t.page.locator('#recv-list > li.has-file').waitFor();
    assert.equal(await recv(t, 'down:f1').count(), 0);
    await t.checkClean();
    await t.close();
  });
});

describe('sent rows', () => {
  test('status texts, colours and the cancel button', async () => {
    const transfers = [
      up('o1', 'slides.pptx', { peer: 'cleo', status: 'uploading', detail: '42%', size: 0 }),
      up('o2', 'budget.xlsx', { peer: 'work', status: 'waiting', cancelable: true, size: 1536 }),
      up('o3', 'song.mp3', { status: 'delivered', detail: '14:05' }),
      up('o4', 'big.iso', { status: 'failed', detail: 'file too large for ana' }),
      up('o5', 'gone.txt', { status: 'expired' }),
      up('o6', 'folder.zip', { status: 'zipping' }),
      up('o7', 'w.txt', { status: 'waiting', cancelable: true, fileId: undefined }),
    ];
    const t = await openPage(env, snapshot({ transfers }));
    const rows = await t.page.locator('#sent-list > li').evaluateAll((els) => els.map((e) => ({
      name: e.querySelector('.sname').textContent,
      size: e.querySelector('.size') ? e.querySelector('.size').textContent : null,
      status: e.querySelector('.status').textContent,
      cls: e.querySelector('.status').className,
      tip: e.querySelector('.status').title,
      cancel: !!e.querySelector('.act.cancel'),
      // The reason of a failure is the tooltip of the status text only, not of the whole row.
      rowTip: [e, ...e.querySelectorAll('*')].filter((n) => n.title && !n.classList.contains('status')
        && !n.classList.contains('sname') && !n.classList.contains('cancel')).length,
    })));
    assert.deepEqual(rows, [
      { name: 'slides.pptx → cleo', size: null, status: 'uploading 42%', cls: 'status st-blue', tip: '', cancel: false, rowTip: 0 },
      { name: 'budget.xlsx → work', size: '1.5 KiB', status: 'waiting', cls: 'status st-manila', tip: '', cancel: true, rowTip: 0 },
      { name: 'song.mp3 → ana', size: '4.0 KiB', status: 'delivered 14:05', cls: 'status st-live', tip: '', cancel: false, rowTip: 0 },
      { name: 'big.iso → ana', size: '4.0 KiB', status: 'failed', cls: 'status st-red', tip: 'file too large for ana', cancel: false, rowTip: 0 },
      { name: 'gone.txt → ana', size: '4.0 KiB', status: 'expired', cls: 'status st-red', tip: '', cancel: false, rowTip: 0 },
      { name: 'folder.zip → ana', size: '4.0 KiB', status: 'zipping', cls: 'status st-muted', tip: '', cancel: false, rowTip: 0 },
      { name: 'w.txt → ana', size: '4.0 KiB', status: 'waiting', cls: 'status st-manila', tip: '', cancel: false, rowTip: 0 },
    ]);
    const cancel = t.page.locator('#sent-list > li[data-key="out:o2"] .act.cancel');
    assert.equal(await cancel.getAttribute('title'), 'Cancel this send');
    await cancel.click();
    assert.deepEqual(await waitCalls(t, 'Cancel'), [['o2']]);
    await t.setError('Cancel', 'not ready to send yet.');
    await cancel.click();
    await t.page.locator('#toast', { hasText: 'Not ready to send yet.' }).waitFor();
    assert.equal(await t.page.locator('#sent-empty').isVisible(), false);
    assert.equal(await t.page.locator('#recv-empty').isVisible(), true);
    await t.update(snapshot());
    assert.equal(await t.page.locator('#sent-empty').isVisible(), true);
    await t.checkClean();
    await t.close();
  });
});
