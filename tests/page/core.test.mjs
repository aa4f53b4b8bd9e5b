// The page core: text rules, the render cycle and its deferral, the toast, the context menu,
// desktop file drags over the page, the server indicator and the registration view.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  down, friend, iso, openPage, setup, snapshot, unregistered, waitCalls,
} from './harness.mjs';

let env;
before(async () => {
  env = await setup();
});
after(async () => {
  await env.close();
});


describe('text rules', () => {
  test('errorText', async () => {
    const t = await openPage(env, snapshot());
    const relay = 'server: code not found or expired (not_found, HTTP 404)';
    const cases = [
      ['relay error text', { error: relay }, 'Code not found or expired.'],
      ['json message', { error: JSON.stringify({ message: relay }) }, 'Code not found or expired.'],
      ['json cause wins', {
        error: JSON.stringify({ message: 'outer', cause: { message: 'inner reason' } }),
      }, 'Inner reason.'],
      ['not ready', { text: 'not ready to send yet.' }, 'Not ready to send yet.'],
      ['unchanged', { text: 'Not registered yet.' }, 'Not registered yet.'],
      ['question kept', { text: 'really?' }, 'Really?'],
      ['no code in parens', { text: 'Server: busy (HTTP 503)' }, 'Busy.'],
      ['decoration any case', { text: 'SERVER:  gone away ( Too_Many , http 429)  ' },
        'Gone away.'],
      ['other parens kept', { text: 'bad name (too long)' }, 'Bad name (too long).'],
      ['broken json', { text: '{not json' }, '{not json.'],
      ['empty', { text: '' }, 'Something went wrong.'],
      ['spaces', { text: '   ' }, 'Something went wrong.'],
      ['null', { value: null }, 'Something went wrong.'],
      ['undefined', { undef: true }, 'Something went wrong.'],
      ['object', { value: { message: 'from object' } }, 'From object.'],
      ['number', { value: 42 }, '42.'],
      ['empty error', { error: '' }, 'Something went wrong.'],
    ];
    const got = await t.page.evaluate(async (list) => {
      const mod = await import('/assets/text.js');
      return list.map(([, c]) => {
        if ('error' in c) return mod.errorText(new Error(c.error));
        if ('text' in c) return mod.errorText(c.text);
        if (c.undef) return mod.errorText(undefined);
        return mod.errorText(c.value);
      });
    }, cases);
    cases.forEach(([name, , want], i) => assert.equal(got[i], want, name));
    await t.close();
  });

  test('formatSize, relativeTime and friendLabel', async () => {
    const t = await openPage(env, snapshot());
    const got = await t.page.evaluate(async () => {
      const mod = await import('/assets/text.js');
      const ago = (s) => new Date(Date.now() - s * 1000).toISOString();
      return {
        sizes: [1023, 1024, 1536, -5, 1048576, 0, 512, NaN, 'x', 1.5 * 1024 ** 3, 2 ** 62]
          .map(mod.formatSize),
        times: [59, 61, 3599, 3600, 25 * 3600, -3600, 90000 * 3].map((s) => mod.relativeTime(ago(s))),
        bad: mod.relativeTime('not a time'),
        labels: [
          { name: 'ana', alias: '  Mum  ' }, { name: 'ana', alias: '   ' }, { name: 'ana' },
        ].map(mod.friendLabel),
      };
    });
    assert.deepEqual(got.sizes, ['1023 B', '1.0 KiB', '1.5 KiB', '0 B', '1.0 MiB', '0 B', '512 B',
      '0 B', '0 B', '1.5 GiB', '4096.0 PiB']);
    assert.deepEqual(got.times, ['now', '1m', '59m', '1h', '1d', 'now', '3d']);
    assert.equal(got.bad, 'now');
    assert.deepEqual(got.labels, ['Mum', 'ana', 'ana']);
    await t.close();
  });
});

describe('toast', () => {
  test('stays 5, 8 and 11 seconds for 10, 100 and 200 characters', async () => {
    const t = await openPage(env, snapshot(), { clock: true });
    await t.page.clock.pauseAt(Date.now() + 1000);
    for (const [chars, ms] of [[10, 5000], [100, 8000], [200, 11000]]) {
      await t.emit('toast', 'x'.repeat(chars));
      await t.page.clock.runFor(ms - 100);
      assert.equal(await t.toast().isVisible(), true, `${chars} before`);
      await t.page.clock.runFor(200);
      assert.equal(await t.toast().isVisible(), false, `${chars} after`);
    }
    await t.checkClean();
    await t.close();
  });

  test('a new toast replaces the shown one and restarts its timer', async () => {
    const t = await openPage(env, snapshot(), { clock: true });
    await t.page.clock.pauseAt(Date.now() + 1000);
    await t.emit('toast', 'first');
    await t.page.clock.runFor(4000);
    await t.emit('toast', 'second');
    await t.page.clock.runFor(4000);
    assert.equal(await t.toast().textContent(), 'second');
    assert.equal(await t.toast().isVisible(), true);
    await t.page.clock.runFor(1100);
    assert.equal(await t.toast().isVisible(), false);
    await t.close();
  });
});

describe('render cycle', () => {
  const named = (name, extra = {}) => snapshot({
    me: { name, userId: 'u', server: 'https://relay.example', pubkey: 'k' }, ...extra,
  });

  test('snapshots during an open menu wait; only the newest is rendered when it closes',
    async () => {
      const t = await openPage(env, named('first', { friends: [friend('u-ana', 'ana')] }));
      await t.page.evaluate(() => {
        window.renders = 0;
        new MutationObserver(() => window.renders++)
          .observe(document.getElementById('me'), { childList: true, characterData: true });
      });
      await t.page.locator('li[data-id="u-ana"]').click({ button: 'right' });
      await t.page.locator('.menu').waitFor();
      for (const name of ['second', 'third', 'fourth']) await t.update(named(name));
      assert.equal(await t.page.locator('#me').textContent(), 'first');
      await t.page.keyboard.press('Escape');
      await t.page.locator('.menu').waitFor({ state: 'detached' });
      assert.equal(await t.page.locator('#me').textContent(), 'fourth');
      assert.equal(await t.page.evaluate(() => window.renders), 1);
      await t.checkClean();
      await t.close();
    });

  test('the menu closes on a press outside, a scroll, a resize and the window losing focus',
    async () => {
      const t = await openPage(env, snapshot({ friends: [friend('u-ana', 'ana')] }));
      const closers = [
        () => t.page.mouse.click(5, 590),
        () => t.page.evaluate(() => window.dispatchEvent(new Event('scroll'))),
        () => t.page.evaluate(() => window.dispatchEvent(new Event('resize'))),
        () => t.page.evaluate(() => window.dispatchEvent(new Event('blur'))),
      ];
      for (const close of closers) {
        await t.page.locator('li[data-id="u-ana"]').click({ button: 'right' });
        await t.page.locator('.menu').waitFor();
        await close();
        await t.page.locator('.menu').waitFor({ state: 'detached' });
      }
      await t.close();
    });

  test('a menu opened at the bottom-right corner stays 8 px inside the window', async () => {
    const t = await openPage(env, snapshot());
    const box = await t.page.evaluate(async () => {
      const { contextMenu } = await import('/assets/feedback.js');
      const menu = contextMenu(window.innerWidth - 2, window.innerHeight - 2, [
        { label: 'One', action: () => {} }, { separator: true }, { label: 'Two', action: () => {} },
      ]);
      const r = menu.getBoundingClientRect();
      return {
        right: window.innerWidth - r.right, bottom: window.innerHeight - r.bottom,
        role: menu.getAttribute('role'),
      };
    });
    assert.deepEqual(box, { right: 8, bottom: 8, role: 'menu' });
    await t.close();
  });

  test('a menu entry runs its action and closes, also when the action throws', async () => {
    const t = await openPage(env, snapshot());
    const result = await t.page.evaluate(async () => {
      const { contextMenu } = await import('/assets/feedback.js');
      let ran = 0;
      contextMenu(10, 10, [{ label: 'Boom', action: () => { ran++; throw new Error('x'); } }]);
      const item = document.querySelector('.menu .menu-item');
      window.addEventListener('error', (e) => e.preventDefault(), { once: true });
      try {
        item.click();
      } catch {
        // the action's own failure
      }
      return { ran, open: !!document.querySelector('.menu') };
    });
    assert.deepEqual(result, { ran: 1, open: false });
    await t.close();
  });

  test('every 60 seconds the current snapshot is rendered again', async () => {
    const at = new Date(Date.now() - 50000).toISOString();
    const t = await openPage(env, snapshot({ transfers: [down('f1', 'a.txt', { at })] }),
      { clock: true });
    const meta = t.page.locator('#recv-list .meta-text');
    assert.match(await meta.textContent(), / · now$/);
    await t.page.clock.runFor(61000);
    assert.match(await meta.textContent(), / · 1m$/);
    await t.close();
  });

  test('the server indicator follows serverOk and words serverError', async () => {
    const t = await openPage(env, snapshot({
      serverOk: false, serverError: 'server: relay is down (unavailable, HTTP 503)',
    }));
    const state = t.page.locator('#server-state');
    assert.equal(await state.textContent(), 'server unreachable');
    assert.equal(await state.getAttribute('class'), 'bad');
    assert.equal(await state.getAttribute('title'), 'Relay is down.');
    await t.update(snapshot());
    assert.equal(await state.textContent(), '');
    assert.equal(await state.getAttribute('class'), '');
    assert.equal(await state.getAttribute('title'), null);
    await t.checkClean();
    await t.close();
  });

  test('darwin gets its body class; other platforms none', async () => {
    const t = await openPage(env, snapshot({ platform: 'darwin' }));
    assert.equal(await t.page.evaluate(() => document.body.classList.contains('darwin')), true);
    await t.update(snapshot({ platform: 'win32' }));
    assert.equal(await t.page.evaluate(() => document.body.classList.contains('darwin')), false);
    await t.close();
  });

  test('desktop files over the page: dragging and hint, reset on leave and drop', async () => {
    const t = await openPage(env, snapshot({ friends: [friend('u-ana', 'ana')] }));
    const result = await t.page.evaluate(() => {
      const fire = (type, target = document.body) => {
        const dt = new DataTransfer();
        dt.items.add(new File(['x'], 'x.txt'));
        const ev = new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt });
        target.dispatchEvent(ev);
        return ev.defaultPrevented;
      };
      const hint = () => document.getElementById('hint').textContent;
      const dragging = () => document.body.classList.contains('dragging');
      const out = {};
      out.enterAllowed = fire('dragenter');
      fire('dragenter', document.getElementById('friend-list'));
      out.enter = [dragging(), hint()];
      fire('dragleave', document.getElementById('friend-list'));
      out.half = [dragging(), hint()];
      fire('dragleave');
      out.left = [dragging(), hint()];
      fire('dragenter');
      out.dropPrevented = fire('drop');
      out.dropped = [dragging(), hint()];
      return out;
    });
    assert.deepEqual(result, {
      enterAllowed: true,
      enter: [true, 'Drop it on a friend or group.'],
      half: [true, 'Drop it on a friend or group.'],
      left: [false, 'Drop a file on a friend or group to send it.'],
      dropPrevented: true,
      dropped: [false, 'Drop a file on a friend or group to send it.'],
    });
    await t.checkClean();
    await t.close();
  });

  test('files dropped on a row inside the page send nothing (no paths)', async () => {
    const t = await openPage(env, snapshot({ friends: [friend('u-ana', 'ana', { tags: ['work'] })] }));
    await t.page.evaluate(() => {
      for (const row of document.querySelectorAll('#friend-list li[data-file-drop-target]')) {
        const dt = new DataTransfer();
        dt.items.add(new File(['x'], 'x.txt'));
        row.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
      }
    });
    assert.deepEqual(await t.calls('SendTo'), []);
    assert.deepEqual(await t.calls('SendToTag'), []);
    await t.close();
  });
});

describe('registration view', () => {
  test('an empty name asks for one without calling the backend', async () => {
    const t = await openPage(env, unregistered());
    await t.page.locator('#reg-name').fill('   ');
    await t.page.locator('#reg-go').click();
    assert.equal(await t.page.locator('#reg-err').textContent(),
      'Enter a name to register this device.');
    assert.equal(await t.page.locator('#reg-err').isVisible(), true);
    assert.deepEqual(await t.calls('Register'), []);
    assert.equal(await t.page.locator('#settings-open').isVisible(), false);
    await t.checkClean();
    await t.close();
  });

  test('registers with the typed server and name; Enter acts as the button', async () => {
    const t = await openPage(env, unregistered());
    assert.equal(await t.page.locator('#reg-server').inputValue(), 'https://relay.example');
    await t.page.locator('#reg-server').fill('  https://mine.example  ');
    await t.update(unregistered({ serverPrefill: 'https://other.example' }));
    assert.equal(await t.page.locator('#reg-server').inputValue(), '  https://mine.example  ');
    await t.setResult('Register', snapshot());
    await t.page.locator('#reg-name').fill(' mira ');
    await t.page.locator('#reg-name').press('Enter');
    await t.page.locator('#view-main').waitFor();
    assert.deepEqual(await t.calls('Register'), [['https://mine.example', 'mira']]);
    assert.equal(await t.page.locator('#view-register').isVisible(), false);
    assert.equal(await t.page.locator('#me').textContent(), 'mira');
    assert.equal(await t.page.locator('#settings-open').isVisible(), true);
    await t.checkClean();
    await t.close();
  });

  test('an empty server field falls back to the prefill', async () => {
    const t = await openPage(env, unregistered());
    await t.page.locator('#reg-server').fill('');
    await t.page.locator('#reg-name').fill('mira');
    await t.page.locator('#reg-go').click();
    assert.deepEqual(await waitCalls(t, 'Register'), [['https://relay.example', 'mira']]);
    await t.close();
  });

  test('packaged: the server row is hidden and the prefill is used', async () => {
    const t = await openPage(env, unregistered({ packaged: true }));
    assert.equal(await t.page.locator('#reg-server-row').isVisible(), false);
    await t.page.evaluate(() => {
      document.getElementById('reg-server').value = 'https://elsewhere.example';
    });
    await t.page.locator('#reg-name').fill('mira');
    await t.page.locator('#reg-go').click();
    assert.deepEqual(await waitCalls(t, 'Register'), [['https://relay.example', 'mira']]);
    await t.close();
  });

  test('a failed registration shows the error and enables the button again', async () => {
    const t = await openPage(env, unregistered());
    await t.page.evaluate(() => window.__pv.hold('Register'));
    await t.page.locator('#reg-name').fill('mira');
    await t.page.locator('#reg-go').click();
    assert.equal(await t.page.locator('#reg-go').isDisabled(), true);
    await t.page.evaluate(() => window.__pv.fail('Register',
      'server: name already taken (conflict, HTTP 409)'));
    await t.page.locator('#reg-err').waitFor();
    assert.equal(await t.page.locator('#reg-err').textContent(), 'Name already taken.');
    assert.equal(await t.page.locator('#reg-go').isDisabled(), false);
    assert.equal(await t.page.locator('#view-register').isVisible(), true);
    await t.checkClean();
    await t.close();
  });

  test('Ctrl+comma does nothing in the registration view', async () => {
    const t = await openPage(env, unregistered());
    await t.page.keyboard.press('Control+Comma');
    assert.equal(await t.page.locator('#settings-overlay').isVisible(), false);
    assert.deepEqual(await t.calls('GetSettings'), []);
    await t.close();
  });
});

describe('views before the first snapshot', () => {
  test('both views stay hidden until getState answers', async () => {
    const t = await openPage(env, null);
    const hidden = await t.page.evaluate(() => [
      document.getElementById('view-register').hidden, document.getElementById('view-main').hidden,
    ]);
    assert.deepEqual(hidden, [true, true]);
    await t.update(snapshot({ transfers: [down('f1', 'a.txt', { at: iso(0) })] }));
    await t.page.locator('#view-main').waitFor();
    await t.close();
  });
});
