// Clicks during a stream of updates: real mouse presses (down, snapshots arrive, up) on the
// buttons of held and decision rows, a sent row's ✕, a received row's "open" and a friend row
// right after an inline rename; rows are updated in place and an equal snapshot draws nothing.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { down, friend, openPage, setup, snapshot, up, waitCalls } from './harness.mjs';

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

// busy gives the snapshot of step n of a stream of progress updates: a download and an upload
// advance one percent a step, the other rows stay as they are.
function busy(n) {
  return snapshot({
    friends: [ana, ben, cleo],
    transfers: [
      down('p1', 'movie.mkv', { status: 'downloading', detail: `${n}%`, path: undefined }),
      down('h1', 'contract.pdf', { status: 'sealed', peer: 'ben', peerId: 'u-ben', path: undefined }),
      down('d1', 'photo.png', { status: 'sealed', peer: 'cleo', peerId: 'u-cleo', path: undefined }),
      down('r1', 'notes.txt'),
      up('o1', 'slides.pptx', { status: 'uploading', detail: `${n}%` }),
      up('o2', 'budget.xlsx', { status: 'waiting', cancelable: true }),
    ],
  });
}

const recv = (t, key) => t.page.locator(`#recv-list > li[data-key="${key}"]`);
const readAll = { 'pv.read': JSON.stringify(['down:r1']) };

// pressThroughUpdates presses the mouse on the element (shown by hovering its row, when given),
// lets snapshots arrive while it is down, and releases it where it was pressed.
async function pressThroughUpdates(t, locator, from, row = locator) {
  await row.scrollIntoViewIfNeeded();
  await row.hover();
  const box = await locator.boundingBox();
  assert.ok(box, 'the element is on the page');
  await t.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await t.page.mouse.down();
  for (let n = from; n < from + 3; n++) await t.update(busy(n));
  await t.page.mouse.up();
}

describe('clicks during updates', () => {
  test('Accept, Deny, a sent row’s ✕ and "open" survive a stream of updates', async () => {
    const t = await openPage(env, busy(1), { storage: readAll });
    await pressThroughUpdates(t, recv(t, 'down:h1').locator('button', { hasText: 'Accept' }), 2);
    assert.deepEqual(await waitCalls(t, 'AcceptFile'), [['h1']]);

    await pressThroughUpdates(t, recv(t, 'down:d1').locator('button', { hasText: 'Deny' }), 5);
    assert.deepEqual(await waitCalls(t, 'DenyFile'), [['d1']]);

    const cancel = t.page.locator('#sent-list > li[data-key="out:o2"] .act.cancel');
    await pressThroughUpdates(t, cancel, 8);
    assert.deepEqual(await waitCalls(t, 'Cancel'), [['o2']]);

    await pressThroughUpdates(t, recv(t, 'down:r1').locator('.act', { hasText: 'open' }), 11,
      recv(t, 'down:r1'));
    assert.deepEqual(await waitCalls(t, 'Open'), [['/home/me/Downloads/notes.txt']]);

    // Whatever arrived while the button was down is drawn after the click.
    await t.page.locator('#sent-list > li[data-key="out:o1"] .status', { hasText: '13%' }).waitFor();
    await t.checkClean();
    await t.close();
  });

  test('leaving an inline rename by pressing another row or "open" keeps that click', async () => {
    const t = await openPage(env, busy(1), { storage: readAll });
    const row = (id) => t.page.locator(`#friend-list > li[data-id="${id}"]`);

    await row('u-ana').click({ button: 'right' });
    await t.page.locator('.menu .menu-item', { hasText: 'Rename…' }).click();
    await t.page.keyboard.type('Annie');
    await pressThroughUpdates(t, row('u-cleo').locator('.name'), 2);
    assert.deepEqual(await waitCalls(t, 'SetAlias'), [['u-ana', 'Annie']]);
    await t.page.locator('#friend-list > li.expanded[data-id="u-cleo"] .fsettings').waitFor();

    await row('u-ben').click({ button: 'right' });
    await t.page.locator('.menu .menu-item', { hasText: 'Rename…' }).click();
    await t.page.keyboard.type('Benji');
    await pressThroughUpdates(t, recv(t, 'down:r1').locator('.act', { hasText: 'open' }), 5,
      recv(t, 'down:r1'));
    assert.deepEqual(await waitCalls(t, 'SetAlias', 2), [['u-ana', 'Annie'], ['u-ben', 'Benji']]);
    assert.deepEqual(await waitCalls(t, 'Open'), [['/home/me/Downloads/notes.txt']]);
    await t.checkClean();
    await t.close();
  });

  test('a pressed pointer defers rendering until it is released', async () => {
    const t = await openPage(env, busy(1), { storage: readAll });
    const box = await t.page.locator('#hint').boundingBox();
    await t.page.mouse.move(box.x + 2, box.y + 2);
    await t.page.mouse.down();
    const more = busy(2);
    more.transfers.push(up('o3', 'late.txt', { status: 'waiting' }));
    await t.update(more);
    await t.page.waitForTimeout(100);
    assert.equal(await t.page.locator('#sent-list > li').count(), 2);
    await t.page.mouse.up();
    await t.page.locator('#sent-list > li[data-key="out:o3"]').waitFor();
    await t.checkClean();
    await t.close();
  });
});

describe('updates in place', () => {
  // watch records what changes on the page from now on; marks every row so that a replaced row
  // shows.
  const watch = (t) => t.page.evaluate(() => {
    window.__changes = [];
    for (const row of document.querySelectorAll('#friend-list > li, #recv-list > li, #sent-list > li')) {
      row.pvMark = true;
    }
    new MutationObserver((records) => {
      for (const r of records) {
        const row = (r.target.nodeType === 1 ? r.target : r.target.parentElement)
          .closest('li[data-key], li[data-id], li.group, li.newgroup');
        window.__changes.push(row ? row.getAttribute('data-key') || row.getAttribute('data-id') || row.className
          : `${r.type} ${r.target.id || r.target.nodeName}`);
      }
    }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  const changes = (t) => t.page.evaluate(async () => {
    await new Promise((resolve) => setTimeout(resolve, 50));
    return [...new Set(window.__changes)].sort();
  });
  const allMarked = (t) => t.page.evaluate(() => Array.from(document.querySelectorAll(
    '#friend-list > li, #recv-list > li, #sent-list > li')).every((row) => row.pvMark === true));

  test('a snapshot equal to the one on screen draws nothing and calls nothing', async () => {
    const t = await openPage(env, busy(1), { storage: readAll });
    await waitCalls(t, 'Exists');
    await t.page.waitForTimeout(100);
    await watch(t);
    await t.clearCalls();
    for (let i = 0; i < 3; i++) await t.update(busy(1));
    assert.deepEqual(await changes(t), []);
    assert.deepEqual(await t.allCalls(), []);
    await t.checkClean();
    await t.close();
  });

  test('a progress update changes only the texts of the rows that moved', async () => {
    const t = await openPage(env, busy(1), { storage: readAll });
    await t.page.waitForTimeout(100);
    await watch(t);
    await t.update(busy(2));
    assert.deepEqual(await changes(t), ['down:p1', 'out:o1']);
    assert.equal(await allMarked(t), true, 'every row kept its element');
    assert.equal(await recv(t, 'down:p1').locator('.meta-text').textContent(), 'downloading 2%');
    assert.equal(await t.page.locator('#sent-list > li[data-key="out:o1"] .status').textContent(),
      'uploading 2%');
    await t.checkClean();
    await t.close();
  });

  test('files are asked about once per row and again when the window gains focus', async () => {
    const t = await openPage(env, busy(1), { storage: readAll });
    await waitCalls(t, 'Exists');
    for (let n = 2; n < 6; n++) await t.update(busy(n));
    await t.page.waitForTimeout(100);
    assert.deepEqual(await t.calls('Exists'), [['/home/me/Downloads/notes.txt']]);
    await t.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    assert.equal((await waitCalls(t, 'Exists', 2)).length, 2);
    await t.checkClean();
    await t.close();
  });
});
