// The settings dialog: built from the backend's record at each opening, the own name, startup
// and notification switches, the device facts, and how it opens and closes.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, setup, snapshot, waitCalls } from './harness.mjs';

let env;
before(async () => {
  env = await setup();
});
after(async () => {
  await env.close();
});

const body = (t) => t.page.locator('#settings-body');

async function open(t) {
  await t.page.locator('#settings-open').click();
  await body(t).locator('.set-section').first().waitFor();
}

describe('settings', () => {
  test('sections, the startup note and the device facts', async () => {
    const t = await openPage(env, snapshot());
    assert.equal(await t.page.locator('#settings-open').getAttribute('title'), 'Settings');
    await open(t);
    const sections = await body(t).locator('.set-section').evaluateAll((els) => els.map((s) => ({
      title: s.querySelector('.set-title').textContent,
      sub: s.querySelector('.set-sub') ? s.querySelector('.set-sub').textContent : null,
      text: Array.from(s.querySelectorAll('.set-note, .set-check, .set-info'), (e) => e.textContent),
    })));
    assert.deepEqual(sections, [
      { title: 'Your name', sub: 'People who already added you keep the old name; only new friends see this one.', text: [] },
      { title: 'Startup', sub: null, text: ['Add Parvelin to your login apps from your system settings.'] },
      { title: 'Notifications', sub: null, text: ['Notify me when files arrive, need a decision, or fail'] },
      { title: 'This device', sub: null, text: ['Relayhttps://relay.example', 'Downloads/home/me/Downloads', 'Version1.0.0'] },
    ]);
    assert.equal(await body(t).locator('.set-value').first().getAttribute('title'), 'https://relay.example');
    assert.equal(await body(t).locator('input[type="checkbox"]').count(), 1);
    assert.equal(await body(t).locator('input[type="text"]').inputValue(), 'mira');
    await t.checkClean();
    await t.close();
  });

  test('switches call their methods at once', async () => {
    const t = await openPage(env, snapshot());
    await t.setResult('GetSettings', {
      version: '1.0.0', notify: false, launchAtLogin: true, launchAtLoginSupported: true,
    });
    await open(t);
    const login = body(t).locator('.set-check', { hasText: 'Open Parvelin when I log in' }).locator('input');
    const notify = body(t).locator('.set-check', { hasText: 'Notify me' }).locator('input');
    assert.deepEqual([await login.isChecked(), await notify.isChecked()], [true, false]);
    await notify.check();
    await login.uncheck();
    assert.deepEqual(await waitCalls(t, 'SetNotify'), [[true]]);
    assert.deepEqual(await waitCalls(t, 'SetLaunchAtLogin'), [[false]]);
    await t.close();
  });

  test('a notifications switch that could not be stored says why', async () => {
    const t = await openPage(env, snapshot());
    await open(t);
    await t.setError('SetNotify', 'open /home/u/.config/parvelin/prefs.json.tmp: Permission denied');
    await body(t).locator('.set-check', { hasText: 'Notify me' }).locator('input').uncheck();
    await t.page.locator('#toast', { hasText: 'prefs.json.tmp: Permission denied' }).waitFor();
    assert.deepEqual(await t.calls('SetNotify'), [[false]]);
    await t.close();
  });

  test('saving the name: unchanged or blank calls nothing; a new name is sent', async () => {
    const t = await openPage(env, snapshot());
    await open(t);
    const field = body(t).locator('input[type="text"]');
    const save = body(t).locator('button', { hasText: 'Save' });
    assert.equal(await field.getAttribute('maxlength'), '64');
    await save.click();
    await field.fill('   ');
    await field.press('Enter');
    await field.fill(' mira ');
    await save.click();
    assert.deepEqual(await t.calls('RenameSelf'), []);
    await t.page.evaluate(() => window.__pv.hold('RenameSelf'));
    await field.fill(' Mira B ');
    await field.press('Enter');
    assert.deepEqual(await waitCalls(t, 'RenameSelf'), [['Mira B']]);
    assert.equal(await save.isDisabled(), true);
    await t.page.evaluate(() => window.__pv.release('RenameSelf'));
    await t.page.locator('#toast', { hasText: 'You are now Mira B.' }).waitFor();
    assert.equal(await save.isDisabled(), false);
    await t.setError('RenameSelf', 'Not registered yet.');
    await field.fill('Other');
    await save.click();
    await t.page.locator('#toast', { hasText: 'Not registered yet.' }).waitFor();
    assert.equal(await field.inputValue(), 'Other');
    await t.checkClean();
    await t.close();
  });

  test('opens with Ctrl+comma; closes with Escape, the backdrop and the close button', async () => {
    const t = await openPage(env, snapshot());
    const overlay = t.page.locator('#settings-overlay');
    const closers = [
      () => t.page.keyboard.press('Escape'),
      () => t.page.mouse.click(3, 3),
      () => t.page.locator('#settings-close').click(),
    ];
    for (const close of closers) {
      await t.page.keyboard.press('Control+Comma');
      await body(t).locator('.set-section').first().waitFor();
      await close();
      await overlay.waitFor({ state: 'hidden' });
    }
    assert.equal((await t.calls('GetSettings')).length, 3);
    assert.equal(await t.page.locator('#settings-close').getAttribute('aria-label'), 'Close');
    await t.checkClean();
    await t.close();
  });

  test('a failed getSettings closes the dialog with the error text', async () => {
    const t = await openPage(env, snapshot());
    await t.setError('GetSettings', 'server: offline (HTTP 502)');
    await t.page.locator('#settings-open').click();
    await t.page.locator('#toast', { hasText: 'Offline.' }).waitFor();
    assert.equal(await t.page.locator('#settings-overlay').isVisible(), false);
    await t.close();
  });

  test('without me and download folder only the version row shows', async () => {
    const t = await openPage(env, snapshot({ me: undefined, downloadDir: '' }));
    await open(t);
    assert.deepEqual(await body(t).locator('.set-info').allTextContents(), ['Version1.0.0']);
    assert.equal(await body(t).locator('input[type="text"]').inputValue(), '');
    await t.close();
  });
});
