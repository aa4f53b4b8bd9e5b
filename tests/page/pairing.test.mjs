// Pairing panels: getting, showing and copying a code, the paired event, joining with a code,
// and at most one panel open at a time.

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

const $ = (t, id) => t.page.locator(`#${id}`);

describe('invite panel', () => {
  test('shows the code with its local expiry; a second head click closes and stops', async () => {
    const t = await openPage(env, snapshot({ friends: [friend('u-ana', 'ana')] }),
      { timezoneId: 'Europe/Berlin' });
    await t.setResult('CreatePairing', { code: 'K7M4-QX92', expires_at: '2030-01-02T08:05:00Z' });
    await $(t, 'invite-open').click();
    await $(t, 'pair-code-wrap').waitFor();
    assert.equal(await $(t, 'pair-code').textContent(), 'K7M4-QX92');
    assert.equal(await $(t, 'pair-status').textContent(),
      'waiting for your friend (code valid until 09:05)');
    assert.deepEqual(await t.calls('StopPairing'), []);
    await $(t, 'invite-open').click();
    assert.equal(await $(t, 'invite-panel').isVisible(), false);
    assert.deepEqual(await waitCalls(t, 'StopPairing'), [[]]);
    assert.equal(await $(t, 'pair-code').textContent(), '');
    assert.equal(await $(t, 'pair-status').textContent(), '');
    assert.equal(await $(t, 'pair-code-wrap').isVisible(), false);
    await t.checkClean();
    await t.close();
  });

  test('closing before the code arrives stops its watch and leaves the panel empty', async () => {
    const t = await openPage(env, snapshot());
    await t.page.evaluate(() => window.__pv.hold('CreatePairing'));
    await $(t, 'invite-open').click();
    await waitCalls(t, 'CreatePairing');
    await $(t, 'invite-close').click();
    assert.deepEqual(await waitCalls(t, 'StopPairing'), [[]]);
    await t.page.evaluate(() => window.__pv.release('CreatePairing',
      { code: 'LATE-CODE', expires_at: '2030-01-02T09:05:00Z' }));
    // The watch of the code that arrived late is stopped too, and the closed panel stays empty.
    assert.deepEqual(await waitCalls(t, 'StopPairing', 2), [[], []]);
    assert.equal(await $(t, 'pair-code').textContent(), '');
    assert.equal(await $(t, 'pair-status').textContent(), '');
    assert.equal(await $(t, 'pair-code-wrap').isHidden(), true);
    // Opened again while an older answer is still under way: only the newest answer shows.
    await t.page.evaluate(() => window.__pv.hold('CreatePairing'));
    await $(t, 'invite-open').click();
    await $(t, 'invite-open').click();
    await $(t, 'invite-open').click();
    await waitCalls(t, 'CreatePairing', 3);
    await t.page.evaluate(() => window.__pv.release('CreatePairing',
      { code: 'NEW-CODE', expires_at: '2030-01-02T09:05:00Z' }));
    await $(t, 'pair-code-wrap').waitFor();
    assert.equal(await $(t, 'pair-code').textContent(), 'NEW-CODE');
    assert.equal((await t.calls('StopPairing')).length, 3);
    await t.checkClean();
    await t.close();
  });

  test('"Get another one" replaces the code; a failure keeps the old one', async () => {
    const t = await openPage(env, snapshot());
    await $(t, 'invite-open-2').click();
    await $(t, 'pair-code-wrap').waitFor();
    await t.setResult('CreatePairing', { code: 'NEW-CODE', expires_at: '2030-01-02T08:05:00Z' });
    await $(t, 'pair-mint').click();
    await $(t, 'pair-code', { hasText: 'NEW-CODE' }).waitFor();
    await t.page.locator('#pair-code', { hasText: 'NEW-CODE' }).waitFor();
    await t.setError('CreatePairing', 'server: slow down (rate_limited, HTTP 429)');
    await $(t, 'pair-mint').click();
    await t.page.locator('#toast', { hasText: 'Slow down.' }).waitFor();
    assert.equal(await $(t, 'pair-code').textContent(), 'NEW-CODE');
    assert.equal(await $(t, 'invite-panel').isVisible(), true);
    await t.checkClean();
    await t.close();
  });

  test('a failed first code shows the error and no code block', async () => {
    const t = await openPage(env, snapshot());
    await t.setError('CreatePairing', 'Not registered yet.');
    await $(t, 'invite-open').click();
    await t.page.locator('#toast', { hasText: 'Not registered yet.' }).waitFor();
    assert.equal(await $(t, 'pair-code-wrap').isVisible(), false);
    await t.close();
  });

  test('clicking the code copies it and says so for 1.6 s', async () => {
    const t = await openPage(env, snapshot(), { clock: true });
    await $(t, 'invite-open').click();
    await $(t, 'pair-code-wrap').waitFor();
    const waiting = await $(t, 'pair-status').textContent();
    await t.page.clock.pauseAt(Date.now() + 60000);
    await $(t, 'pair-code').click();
    assert.deepEqual(await waitCalls(t, 'Copy'), [['K7M4-QX92']]);
    await t.page.waitForFunction(() => document.getElementById('pair-status').textContent === 'copied',
      null, { polling: 20 });
    assert.equal(await $(t, 'pair-code').getAttribute('class'), 'copied');
    await t.page.clock.runFor(1500);
    assert.equal(await $(t, 'pair-status').textContent(), 'copied');
    await t.page.clock.runFor(200);
    assert.equal(await $(t, 'pair-status').textContent(), waiting);
    assert.equal(await $(t, 'pair-code').getAttribute('class'), '');
    await t.checkClean();
    await t.close();
  });

  test('the paired event shows the friend and closes the panel 1.8 s later', async () => {
    const t = await openPage(env, snapshot(), { clock: true });
    await $(t, 'invite-open').click();
    await $(t, 'pair-code-wrap').waitFor();
    await t.page.clock.pauseAt(Date.now() + 60000);
    await t.emit('paired', friend('u-ben', 'ben'));
    assert.equal(await $(t, 'pair-status').textContent(), 'paired with ben ✓');
    assert.equal(await $(t, 'pair-status').getAttribute('class'), 'good');
    await t.page.clock.runFor(1700);
    assert.equal(await $(t, 'invite-panel').isVisible(), true);
    await t.page.clock.runFor(200);
    assert.equal(await $(t, 'invite-panel').isVisible(), false);
    assert.equal(await $(t, 'pair-status').getAttribute('class'), '');
    assert.equal((await t.calls('StopPairing')).length, 1);
    await t.checkClean();
    await t.close();
  });
});

describe('join panel', () => {
  test('one panel at a time; opening the invite panel clears the join field', async () => {
    const t = await openPage(env, snapshot());
    await $(t, 'join-open').click();
    assert.equal(await t.page.evaluate(() => document.activeElement.id), 'join-code');
    await $(t, 'join-code').fill('ABC');
    await $(t, 'invite-open').click();
    assert.equal(await $(t, 'join-panel').isVisible(), false);
    assert.equal(await $(t, 'join-code').inputValue(), '');
    await $(t, 'pair-code-wrap').waitFor();
    await $(t, 'join-open').click();
    assert.equal(await $(t, 'invite-panel').isVisible(), false);
    assert.deepEqual(await waitCalls(t, 'StopPairing'), [[]]);
    await $(t, 'join-open').click();
    assert.equal(await $(t, 'join-panel').isVisible(), false);
    await $(t, 'join-open-2').click();
    await $(t, 'join-open-2').click();
    assert.equal(await $(t, 'join-panel').isVisible(), true);
    await $(t, 'join-close').click();
    assert.equal(await $(t, 'join-panel').isVisible(), false);
    await t.checkClean();
    await t.close();
  });

  test('pairing with a code; spaces alone do nothing', async () => {
    const t = await openPage(env, snapshot());
    await t.setResult('JoinPairing', friend('u-ben', 'ben'));
    await $(t, 'join-open').click();
    await $(t, 'join-code').fill('    ');
    await $(t, 'join-go').click();
    await $(t, 'join-code').press('Enter');
    assert.deepEqual(await t.calls('JoinPairing'), []);
    await $(t, 'join-code').fill('  K7M4-QX92 ');
    await $(t, 'join-code').press('Enter');
    assert.deepEqual(await waitCalls(t, 'JoinPairing'), [['K7M4-QX92']]);
    await t.page.locator('#toast', { hasText: 'Paired with ben.' }).waitFor();
    assert.equal(await $(t, 'join-panel').isVisible(), false);
    assert.equal(await $(t, 'join-code').inputValue(), '');
    await t.checkClean();
    await t.close();
  });

  test('a refused code leaves the panel open with the code', async () => {
    const t = await openPage(env, snapshot());
    await t.setError('JoinPairing', 'server: code not found or expired (not_found, HTTP 404)');
    await $(t, 'join-open').click();
    await $(t, 'join-code').fill('OLD');
    await $(t, 'join-go').click();
    await t.page.locator('#toast', { hasText: 'Code not found or expired.' }).waitFor();
    assert.equal(await $(t, 'join-panel').isVisible(), true);
    assert.equal(await $(t, 'join-code').inputValue(), 'OLD');
    await t.checkClean();
    await t.close();
  });
});
