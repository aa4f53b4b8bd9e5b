// The friends list: rows, display names, the context menu (rename, reset, block), the settings
// panel (alias, policy, limits), deferral while editing, and friend drags.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { friend, openPage, setup, snapshot, waitCalls } from './harness.mjs';

let env;
before(async () => {
  env = await setup();
});
after(async () => {
  await env.close();
});

const ana = friend('u-ana', 'ana', { alias: ' Mum ' });
const ben = friend('u-ben', 'ben', { online: false });
const row = (t, id) => t.page.locator(`#friend-list > li[data-id="${id}"]`);
const menuItem = (t, label) => t.page.locator('.menu .menu-item', { hasText: label });

describe('friend rows', () => {
  test('rows show presence, the display name and the alias tooltip', async () => {
    const t = await openPage(env, snapshot({ friends: [ana, ben] }));
    const rows = await t.page.evaluate(() => Array.from(
      document.querySelectorAll('#friend-list > li[data-id]'), (li) => ({
        cls: li.className, name: li.querySelector('.name').textContent,
        title: li.querySelector('.name').title,
        kids: Array.from(li.children, (c) => c.getAttribute('class')),
      })));
    assert.deepEqual(rows, [
      { cls: 'friend online', name: 'Mum', title: 'Mum · really ana', kids: ['dot', 'name', 'state', 'chev'] },
      { cls: 'friend offline', name: 'ben', title: '', kids: ['dot', 'name', 'state', 'chev'] },
    ]);
    assert.equal(await t.page.locator('#friends-empty').isVisible(), false);
    await t.update(snapshot());
    assert.equal(await t.page.locator('#friends-empty').isVisible(), true);
    await t.checkClean();
    await t.close();
  });

  test('the menu offers rename, reset to the registered name and block', async () => {
    const t = await openPage(env, snapshot({ friends: [ana, ben] }));
    await row(t, 'u-ana').click({ button: 'right' });
    const labels = await t.page.locator('.menu > *').evaluateAll((els) => els.map((e) => (
      e.classList.contains('menu-sep') ? '---' : `${e.textContent}${e.classList.contains('danger') ? ' !' : ''}`)));
    assert.deepEqual(labels, ['Rename…', 'Reset to “ana”', '---', 'Block Mum !']);
    await menuItem(t, 'Reset to').click();
    assert.deepEqual(await waitCalls(t, 'ClearAlias'), [['u-ana']]);
    await row(t, 'u-ben').click({ button: 'right' });
    assert.deepEqual(await t.page.locator('.menu .menu-item').allTextContents(),
      ['Rename…', 'Block ben']);
    await t.page.keyboard.press('Escape');
    await t.checkClean();
    await t.close();
  });

  test('inline rename applies the alias rule', async () => {
    const cases = [
      { who: ana, type: 'Mama', key: 'Enter', calls: { SetAlias: [['u-ana', 'Mama']] } },
      { who: ana, type: 'ana', key: 'Enter', calls: { ClearAlias: [['u-ana']] } },
      { who: ana, type: '', key: 'Enter', calls: { ClearAlias: [['u-ana']] } },
      { who: ana, type: '  Mum  ', key: 'Enter', calls: {} },
      { who: ana, type: 'Other', key: 'Escape', calls: {} },
      { who: ben, type: 'ben', key: 'Enter', calls: {} },
      { who: ben, type: '', key: 'Enter', calls: {} },
      { who: ben, type: ' Benny ', key: 'Tab', calls: { SetAlias: [['u-ben', 'Benny']] } },
    ];
    const t = await openPage(env, snapshot({ friends: [ana, ben] }));
    for (const c of cases) {
      const name = `${c.who.name} ${JSON.stringify(c.type)} ${c.key}`;
      await t.clearCalls();
      await row(t, c.who.id).click({ button: 'right' });
      await menuItem(t, 'Rename…').click();
      const input = row(t, c.who.id).locator('input.group-input');
      assert.equal(await input.getAttribute('placeholder'), c.who.name, name);
      assert.equal(await input.getAttribute('maxlength'), '64', name);
      assert.equal(await input.inputValue(), (c.who.alias || '').trim(), name);
      await input.fill(c.type);
      await input.press(c.key);
      await row(t, c.who.id).locator('> .name').waitFor();
      await t.page.waitForTimeout(30);
      const calls = {};
      for (const m of ['SetAlias', 'ClearAlias']) {
        const got = await t.calls(m);
        if (got.length) calls[m] = got;
      }
      assert.deepEqual(calls, c.calls, name);
      assert.equal(await row(t, c.who.id).getAttribute('class'), `friend ${c.who.online ? 'online' : 'offline'}`, `${name}: not toggled`);
    }
    await t.checkClean();
    await t.close();
  });

  test('block asks first; cancel, Escape and the backdrop do nothing', async () => {
    const t = await openPage(env, snapshot({ friends: [ana] }));
    const dismissals = [
      () => t.page.locator('#confirm-cancel').click(),
      () => t.page.keyboard.press('Escape'),
      () => t.page.mouse.click(4, 4),
    ];
    for (const dismiss of dismissals) {
      await row(t, 'u-ana').click({ button: 'right' });
      await menuItem(t, 'Block Mum').click();
      await t.page.locator('#confirm-overlay').waitFor();
      assert.equal(await t.page.locator('#confirm-title').textContent(), 'Block Mum?');
      assert.equal(await t.page.locator('#confirm-message').textContent(),
        'Mum is removed from your friends and any files between you are canceled. ' +
        'You can pair again later.');
      assert.equal(await t.page.locator('#confirm-go').textContent(), 'Block Mum');
      assert.equal(await t.page.evaluate(() => document.activeElement.id), 'confirm-cancel');
      await dismiss();
      await t.page.locator('#confirm-overlay').waitFor({ state: 'hidden' });
    }
    assert.deepEqual(await t.calls('Unfriend'), []);
    await row(t, 'u-ana').click({ button: 'right' });
    await menuItem(t, 'Block Mum').click();
    await t.page.locator('#confirm-go').click();
    assert.deepEqual(await waitCalls(t, 'Unfriend'), [['u-ana']]);
    await t.page.locator('#toast', { hasText: 'Blocked Mum.' }).waitFor();
    await t.checkClean();
    await t.close();
  });

  test('a failed block shows the error text', async () => {
    const t = await openPage(env, snapshot({ friends: [ana] }));
    await t.setError('Unfriend', 'server: unknown friend (not_found, HTTP 404)');
    await row(t, 'u-ana').click({ button: 'right' });
    await menuItem(t, 'Block Mum').click();
    await t.page.locator('#confirm-go').click();
    await t.page.locator('#toast', { hasText: 'Unknown friend.' }).waitFor();
    await t.close();
  });
});

describe('friend settings', () => {
  test('a row click toggles the panel, which survives updates', async () => {
    const t = await openPage(env, snapshot({ friends: [ana, ben] }));
    await row(t, 'u-ana').click();
    assert.equal(await row(t, 'u-ana').getAttribute('class'), 'friend online expanded');
    await t.update(snapshot({ friends: [ana, ben] }));
    assert.equal(await row(t, 'u-ana').locator('.fsettings').count(), 1);
    await row(t, 'u-ana').locator('.fs-hint').click();
    assert.equal(await row(t, 'u-ana').locator('.fsettings').count(), 1);
    const texts = await row(t, 'u-ana').locator('.fsettings').evaluate((p) => ({
      labels: Array.from(p.querySelectorAll('label'), (l) => l.textContent),
      hint: p.querySelector('.fs-hint').textContent,
      alias: p.querySelector('input[id$="-alias"]').value,
      placeholder: p.querySelector('input[id$="-alias"]').placeholder,
    }));
    assert.deepEqual(texts, {
      labels: ['Your name for them', 'Accept files without asking', 'Max files waiting',
        'Max file size (MB)'],
      hint: 'How much ana can send you at once.',
      alias: 'Mum',
      placeholder: 'ana',
    });
    await row(t, 'u-ana').locator('.name').click();
    assert.equal(await row(t, 'u-ana').locator('.fsettings').count(), 0);
    await t.checkClean();
    await t.close();
  });

  test('limit fields round, fall back to the last good value and always send both', async () => {
    const bare = friend('u-cleo', 'cleo');
    delete bare.max_files;
    delete bare.max_bytes;
    const t = await openPage(env, snapshot({ friends: [bare] }));
    await row(t, 'u-cleo').click();
    const files = row(t, 'u-cleo').locator('input[id$="-files"]');
    const size = row(t, 'u-cleo').locator('input[id$="-size"]');
    assert.equal(await files.inputValue(), '10');
    assert.equal(await size.inputValue(), '2048');
    const steps = [
      [files, '7.6', ['u-cleo', 8, 2048 * 1048576], '8'],
      [files, '-1', ['u-cleo', 8, 2048 * 1048576], '8'],
      [files, 'lots', ['u-cleo', 8, 2048 * 1048576], '8'],
      [files, '', ['u-cleo', 8, 2048 * 1048576], '8'],
      [files, '1e3', ['u-cleo', 1000, 2048 * 1048576], '1000'],
      [size, '0.5', ['u-cleo', 1000, 1048576], '1'],
      [size, ' 3 ', ['u-cleo', 1000, 3 * 1048576], '3'],
    ];
    for (const [field, text, sent, shown] of steps) {
      await t.clearCalls();
      await field.fill(text);
      await field.press('Enter');
      assert.deepEqual(await waitCalls(t, 'SetLimits'), [sent], text);
      assert.equal(await field.inputValue(), shown, text);
    }
    await t.checkClean();
    await t.close();
  });

  test('typing while an update arrives keeps the text; the update follows on leaving', async () => {
    const t = await openPage(env, snapshot({ friends: [ana, ben] }));
    await row(t, 'u-ana').click();
    const alias = row(t, 'u-ana').locator('input[id$="-alias"]');
    await alias.fill('Mother');
    await t.update(snapshot({ friends: [ana, friend('u-ben', 'ben', { alias: 'B' })] }));
    assert.equal(await alias.inputValue(), 'Mother');
    assert.equal(await row(t, 'u-ben').locator('.name').textContent(), 'ben');
    await alias.press('Enter');
    assert.deepEqual(await waitCalls(t, 'SetAlias'), [['u-ana', 'Mother']]);
    await row(t, 'u-ben').locator('.name', { hasText: 'B' }).waitFor();
    assert.equal(await row(t, 'u-ana').locator('.fsettings').count(), 1);
    await t.checkClean();
    await t.close();
  });

  test('the policy box sets auto or ask and returns on a failure', async () => {
    const t = await openPage(env, snapshot({ friends: [friend('u-ana', 'ana', { policy: 'ask' })] }));
    await row(t, 'u-ana').click();
    const box = row(t, 'u-ana').locator('input[type="checkbox"]');
    assert.equal(await box.isChecked(), false);
    await box.check();
    assert.deepEqual(await waitCalls(t, 'SetPolicy'), [['u-ana', 'auto']]);
    await t.setError('SetPolicy', 'Not registered yet.');
    await box.click();
    await t.page.locator('#toast', { hasText: 'Not registered yet.' }).waitFor();
    assert.equal(await box.isChecked(), true);
    assert.deepEqual((await t.calls('SetPolicy'))[1], ['u-ana', 'ask']);
    await t.checkClean();
    await t.close();
  });
});

describe('friend drags', () => {
  const friends = [friend('u-ana', 'ana', { alias: 'Mum' }), friend('u-ben', 'ben', { tags: ['work'] })];

  test('dragging a row onto a group adds the friend and ends the drag', async () => {
    const t = await openPage(env, snapshot({ friends }));
    const group = t.page.locator('#friend-list > li.group');
    await row(t, 'u-ana').hover();
    await t.page.mouse.down();
    const box = await group.boundingBox();
    await t.page.mouse.move(box.x + 20, box.y + 10, { steps: 4 });
    await t.page.waitForFunction(() => document.body.classList.contains('dragging-friend'));
    assert.equal(await t.page.locator('#hint').textContent(), 'Drop them on a group to add them.');
    await t.page.mouse.move(box.x + 30, box.y + 12, { steps: 2 });
    assert.match(await group.getAttribute('class'), /drop-hot/);
    await t.page.mouse.up();
    assert.deepEqual(await waitCalls(t, 'AddTag'), [['u-ana', 'work']]);
    await t.page.locator('#toast', { hasText: 'Mum added to work.' }).waitFor();
    const after = await t.page.evaluate(() => ({
      body: document.body.className,
      hot: document.querySelectorAll('#friend-list .drop-hot').length,
      ghost: document.querySelectorAll('.dragghost').length,
      hint: document.getElementById('hint').textContent,
    }));
    assert.deepEqual(after, {
      body: '', hot: 0, ghost: 0, hint: 'Drop a file on a friend or group to send it.',
    });
    await t.checkClean();
    await t.close();
  });

  test('a friend already in the group is not added again', async () => {
    const t = await openPage(env, snapshot({ friends }));
    await row(t, 'u-ben').dragTo(t.page.locator('#friend-list > li.group'));
    await t.page.locator('#toast', { hasText: 'ben is already in work.' }).waitFor();
    assert.deepEqual(await t.calls('AddTag'), []);
    await t.close();
  });

  test('a drag that starts inside the open settings panel is not a friend drag', async () => {
    const t = await openPage(env, snapshot({ friends }));
    await row(t, 'u-ana').click();
    await row(t, 'u-ana').locator('.fs-hint').dragTo(t.page.locator('#friend-list > li.group'));
    await t.page.waitForTimeout(100);
    assert.deepEqual(await t.calls('AddTag'), []);
    assert.equal(await t.page.evaluate(() => document.body.className), '');
    await t.close();
  });

  test('an update during a friend drag waits for the drag to end', async () => {
    const t = await openPage(env, snapshot({ friends }));
    const group = t.page.locator('#friend-list > li.group');
    await row(t, 'u-ana').hover();
    await t.page.mouse.down();
    const box = await t.page.locator('#footer').boundingBox();
    await t.page.mouse.move(box.x + 20, box.y + 10, { steps: 4 });
    await t.page.waitForFunction(() => document.body.classList.contains('dragging-friend'));
    await t.update(snapshot({ friends: [...friends, friend('u-cleo', 'cleo')] }));
    assert.equal(await row(t, 'u-cleo').count(), 0);
    await t.page.mouse.up();
    await row(t, 'u-cleo').waitFor();
    assert.deepEqual(await t.calls('AddTag'), []);
    assert.equal(await group.count(), 1);
    await t.close();
  });
});
