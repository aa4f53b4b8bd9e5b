// Groups: creating (name rule and shake), remembered empty groups in local storage, renaming,
// deleting, and the member panel.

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

const ana = friend('u-ana', 'ana', { tags: ['work'] });
const ben = friend('u-ben', 'ben', { tags: ['work'], alias: 'Benny' });
const cleo = friend('u-cleo', 'cleo');
const group = (t, name) => t.page.locator('#friend-list > li.group', {
  has: t.page.locator(`> .name:text-is("${name}")`),
});
const stored = (t) => t.page.evaluate(() => localStorage.getItem('pv.groups.empty'));

async function newGroup(t, text) {
  await t.page.locator('#friend-list > li.newgroup').click();
  const input = t.page.locator('#friend-list > li.newgroup input.group-input');
  await input.fill(text);
  await input.press('Enter');
  return input;
}

describe('creating groups', () => {
  test('a new name is trimmed, lower-cased, shown open and remembered across restarts',
    async () => {
      const t = await openPage(env, snapshot({ friends: [ana, cleo] }));
      await newGroup(t, '  Family  ');
      await group(t, 'family').waitFor();
      assert.equal(await group(t, 'family').locator('.gcount').textContent(), '0 of 2 friends');
      assert.equal(await group(t, 'family').locator('.members .member').count(), 2);
      assert.equal(await stored(t), '["family"]');
      await group(t, 'family').locator('.name').click();
      assert.equal(await group(t, 'family').locator('.gcount').textContent(), 'empty');
      assert.equal(await group(t, 'work').locator('.gcount').textContent(), '1 member');
      const order = await t.page.locator('#friend-list > li').evaluateAll((els) => els.map(
        (e) => e.querySelector('.name').textContent));
      assert.deepEqual(order, ['+ New group', 'family', 'work', 'ana', 'cleo']);
      const marks = await group(t, 'family').evaluate((e) => [e.dataset.dropKind, e.dataset.dropName]);
      assert.deepEqual(marks, ['tag', 'family']);
      await t.page.reload();
      await group(t, 'family').waitFor();
      assert.equal(await group(t, 'family').locator('.gcount').textContent(), 'empty');
      assert.deepEqual(await t.calls('AddTag'), []);
      await t.checkClean();
      await t.close();
    });

  test('invalid or taken names shake and keep the field open', async () => {
    const t = await openPage(env, snapshot({ friends: [ana] }));
    await t.page.locator('#friend-list > li.newgroup').click();
    const input = t.page.locator('#friend-list > li.newgroup input.group-input');
    assert.equal(await input.getAttribute('maxlength'), '32');
    assert.equal(await input.getAttribute('placeholder'), 'group name');
    for (const bad of ['-team', '_team', 'my team', 'a.b', 'Work', 'émigré']) {
      await input.fill(bad);
      await input.press('Enter');
      assert.match(await input.getAttribute('class'), /shake/, bad);
      assert.equal(await input.evaluate((e) => e === document.activeElement), true, bad);
    }
    await t.page.waitForFunction(() => !document.querySelector('.group-input.shake'));
    await input.fill('x'.repeat(40));
    assert.equal((await input.inputValue()).length, 32);
    await input.press('Escape');
    await t.page.locator('#friend-list > li.newgroup > .name').waitFor();
    assert.equal(await stored(t), null);
    assert.equal(await t.page.locator('#friend-list > li.group').count(), 1);
    await t.checkClean();
    await t.close();
  });

  test('with reduced motion the refusal is a red ring without movement', async () => {
    const t = await openPage(env, snapshot(), { reducedMotion: 'reduce' });
    const input = await newGroup(t, 'no good');
    const style = await input.evaluate((e) => [getComputedStyle(e).animationName,
      getComputedStyle(e).boxShadow.includes('rgb(215, 38, 61)')]);
    assert.deepEqual(style, ['none', true]);
    await t.close();
  });

  test('leaving the field cancels; an empty name closes without a group', async () => {
    const t = await openPage(env, snapshot());
    await t.page.locator('#friend-list > li.newgroup').click();
    await t.page.locator('.group-input').fill('later');
    await t.page.locator('#footer').click();
    await t.page.locator('#friend-list > li.newgroup > .name').waitFor();
    await newGroup(t, '   ');
    await t.page.locator('#friend-list > li.newgroup > .name').waitFor();
    assert.equal(await t.page.locator('#friend-list > li.group').count(), 0);
    assert.equal(await stored(t), null);
    await t.close();
  });

  test('unreadable stored groups count as none', async () => {
    const t = await openPage(env, snapshot(), { storage: { 'pv.groups.empty': '{oops' } });
    assert.equal(await t.page.locator('#friend-list > li.group').count(), 0);
    await newGroup(t, 'new');
    await group(t, 'new').waitFor();
    assert.equal(await stored(t), '["new"]');
    await t.checkClean();
    await t.close();
  });
});

describe('renaming and deleting', () => {
  async function rename(t, from, to) {
    await group(t, from).click({ button: 'right' });
    await t.page.locator('.menu .menu-item', { hasText: 'Rename' }).click();
    const input = t.page.locator('#friend-list input.group-input');
    assert.equal(await input.inputValue(), from);
    await input.fill(to);
    await input.press('Enter');
  }

  test('a group with members moves every member, adds first, then removes', async () => {
    const t = await openPage(env, snapshot({ friends: [ana, ben, cleo] }));
    await t.page.evaluate(() => window.__pv.hold('AddTag'));
    await rename(t, 'work', 'Jobs');
    await waitCalls(t, 'AddTag', 2);
    assert.deepEqual(await t.calls('RemoveTag'), []);
    await t.page.evaluate(() => window.__pv.release('AddTag'));
    assert.deepEqual(await waitCalls(t, 'RemoveTag', 2), [['u-ana', 'work'], ['u-ben', 'work']]);
    assert.deepEqual(await t.calls('AddTag'), [['u-ana', 'jobs'], ['u-ben', 'jobs']]);
    await t.page.locator('#toast', { hasText: 'Renamed work to jobs.' }).waitFor();
    await t.checkClean();
    await t.close();
  });

  test('a failed move shows the error text', async () => {
    const t = await openPage(env, snapshot({ friends: [ana, ben] }));
    await t.setError('AddTag', 'server: tag limit reached (too_many_tags, HTTP 400)');
    await rename(t, 'work', 'jobs');
    await t.page.locator('#toast', { hasText: 'Tag limit reached.' }).waitFor();
    assert.deepEqual(await t.calls('RemoveTag'), []);
    await t.close();
  });

  test('an empty group is renamed in local storage only; its own name or nothing closes',
    async () => {
      const t = await openPage(env, snapshot({ friends: [ana] }),
        { storage: { 'pv.groups.empty': '["drafts"]' } });
      await rename(t, 'drafts', 'drafts');
      await rename(t, 'drafts', '');
      await group(t, 'drafts').waitFor();
      await rename(t, 'drafts', 'notes');
      await group(t, 'notes').waitFor();
      assert.equal(await stored(t), '["notes"]');
      assert.deepEqual([await t.calls('AddTag'), await t.calls('RemoveTag')], [[], []]);
      await t.checkClean();
      await t.close();
    });

  test('deleting asks with the member count and untags every member', async () => {
    const cases = [
      { friends: [ana, ben], msg: 'Only the group is removed. Its 2 members stay in your friends list.', untag: [['u-ana', 'work'], ['u-ben', 'work']] },
      { friends: [ana, cleo], msg: 'Only the group is removed. ana stays in your friends list.', untag: [['u-ana', 'work']] },
      { friends: [cleo], storage: '["work"]', msg: 'The group is empty.', untag: [] },
    ];
    for (const c of cases) {
      const t = await openPage(env, snapshot({ friends: c.friends }),
        c.storage ? { storage: { 'pv.groups.empty': c.storage } } : {});
      await group(t, 'work').click({ button: 'right' });
      const labels = await t.page.locator('.menu > *').evaluateAll((els) => els.map((e) => e.textContent || '---'));
      assert.deepEqual(labels, ['Rename', '---', 'Delete group']);
      await t.page.locator('.menu .menu-item', { hasText: 'Delete group' }).click();
      assert.equal(await t.page.locator('#confirm-title').textContent(), 'Delete work?');
      assert.equal(await t.page.locator('#confirm-message').textContent(), c.msg);
      assert.equal(await t.page.locator('#confirm-go').textContent(), 'Delete group');
      await t.page.locator('#confirm-go').click();
      if (c.untag.length) {
        assert.deepEqual(await waitCalls(t, 'RemoveTag', c.untag.length), c.untag);
      } else {
        await group(t, 'work').waitFor({ state: 'detached' });
        assert.equal(await stored(t), '[]');
        assert.deepEqual(await t.calls('RemoveTag'), []);
      }
      await t.checkClean();
      await t.close();
    }
  });
});

describe('member panel', () => {
  test('lists every friend, ticks members and inks them', async () => {
    const t = await openPage(env, snapshot({ friends: [ana, ben, cleo] }));
    await group(t, 'work').click();
    const rows = await group(t, 'work').locator('.member').evaluateAll((els) => els.map((e) => [
      e.textContent, e.querySelector('input').checked, e.classList.contains('in')]));
    assert.deepEqual(rows, [['ana', true, true], ['Benny', true, true], ['cleo', false, false]]);
    assert.equal(await group(t, 'work').locator('.gcount').textContent(), '2 of 3 friends');
    await t.close();
  });

  test('ticking adds the tag and forgets the remembered empty group', async () => {
    const t = await openPage(env, snapshot({ friends: [cleo] }),
      { storage: { 'pv.groups.empty': '["work"]' } });
    await group(t, 'work').click();
    await group(t, 'work').locator('.member input').check();
    assert.deepEqual(await waitCalls(t, 'AddTag'), [['u-cleo', 'work']]);
    await t.page.waitForFunction(() => localStorage.getItem('pv.groups.empty') === '[]');
    assert.equal(await group(t, 'work').count(), 1);
    await t.close();
  });

  test('clearing the last member keeps the group; a failure reverses both', async () => {
    const t = await openPage(env, snapshot({ friends: [ana, cleo] }));
    await group(t, 'work').click();
    const box = group(t, 'work').locator('.member input').first();
    await box.uncheck();
    assert.deepEqual(await waitCalls(t, 'RemoveTag'), [['u-ana', 'work']]);
    assert.equal(await stored(t), '["work"]');
    await t.checkClean();
    await t.close();

    const t2 = await openPage(env, snapshot({ friends: [ana, cleo] }));
    await t2.setError('RemoveTag', 'Not registered yet.');
    await group(t2, 'work').click();
    const box2 = group(t2, 'work').locator('.member input').first();
    await box2.click();
    await t2.page.locator('#toast', { hasText: 'Not registered yet.' }).waitFor();
    assert.equal(await box2.isChecked(), true);
    assert.equal(await stored(t2), '[]');
    await t2.checkClean();
    await t2.close();
  });

  test('a failed tick is undone with the error text', async () => {
    const t = await openPage(env, snapshot({ friends: [ana, cleo] }));
    await t.setError('AddTag', 'server: friend limit (full, HTTP 409)');
    await group(t, 'work').click();
    const box = group(t, 'work').locator('.member input').nth(1);
    await box.click();
    await t.page.locator('#toast', { hasText: 'Friend limit.' }).waitFor();
    assert.equal(await box.isChecked(), false);
    await t.close();
  });
});
