// Screenshots of the page's main states, light and dark, into /tmp/pv-shots (or the folder
// given as the first argument). Not a test: run by hand with `node shots.mjs`.
import fs from 'node:fs/promises';
import {
  setup, openPage, snapshot, unregistered, friend, down, up, iso,
} from './harness.mjs';

const out = process.argv[2] || '/tmp/pv-shots';
await fs.mkdir(out, { recursive: true });

const friends = [
  friend('u-ana', 'ana', { alias: 'Mum', tags: ['family'], policy: 'auto' }),
  friend('u-ben', 'ben', { online: false, tags: ['family', 'work'], policy: 'ask' }),
  friend('u-cleo', 'cleo', { tags: ['work'] }),
];
const transfers = [
  down('f1', 'holiday-photos-2024-full-resolution-export.zip', { status: 'downloading', detail: '42%', path: undefined, at: iso(1000) }),
  down('f2', 'contract-draft.pdf', { status: 'sealed', peer: 'ben', peerId: 'u-ben', path: undefined, size: 184320, at: iso(5000) }),
  down('f3', 'setup-notes.md', { status: 'sealed', peer: 'cleo', peerId: 'u-cleo', path: undefined, size: 3210, at: iso(9000) }),
  down('f4', 'quarterly-report-final-version-for-review.pdf', { size: 1572864, at: iso(30000) }),
  down('f5', 'beach.jpg', { size: 3355443, at: iso(7200000) }),
  up('o1', 'slides.pptx', { peer: 'cleo', status: 'uploading', detail: '64%', size: 8388608, at: iso(2000) }),
  up('o2', 'budget.xlsx', { peer: 'family', status: 'waiting', cancelable: true, size: 45000, at: iso(40000) }),
  up('o3', 'song.mp3', { peer: 'Mum', status: 'delivered', detail: '14:05', size: 5242880, at: iso(900000) }),
];

const env = await setup();
try {
  for (const scheme of ['light', 'dark']) {
    let t = await openPage(env, unregistered(), { colorScheme: scheme });
    await t.page.waitForTimeout(300);
    await t.page.screenshot({ path: `${out}/register-${scheme}.png` });
    await t.close();

    t = await openPage(env, snapshot({ friends, transfers }), {
      colorScheme: scheme, storage: { 'pv.read': JSON.stringify(['down:f5']) },
    });
    await t.page.locator('#friend-list li.group', { hasText: 'family' }).click();
    await t.page.waitForTimeout(300);
    await t.page.screenshot({ path: `${out}/main-${scheme}.png` });
    await t.page.screenshot({ path: `${out}/main-full-${scheme}.png`, fullPage: true });
    await t.page.evaluate(() => document.getElementById('views').scrollTo(0, 10000));
    await t.page.waitForTimeout(200);
    await t.page.screenshot({ path: `${out}/main-bottom-${scheme}.png` });
    await t.page.evaluate(() => document.getElementById('views').scrollTo(0, 0));
    await t.page.locator('#friend-list li[data-id="u-ana"]').click();
    await t.page.waitForTimeout(250);
    await t.page.screenshot({ path: `${out}/friend-open-${scheme}.png` });
    await t.page.locator('#settings-open').click();
    await t.page.waitForTimeout(300);
    await t.page.screenshot({ path: `${out}/settings-${scheme}.png` });
    await t.page.keyboard.press('Escape');
    await t.page.locator('#invite-open').click();
    await t.page.waitForTimeout(300);
    await t.page.screenshot({ path: `${out}/invite-${scheme}.png` });
    await t.page.locator('#invite-close').click();
    await t.page.locator('#friend-list li[data-id="u-ana"]').click();
    await t.page.evaluate(() => {
      document.querySelector('#friend-list li[data-id="u-ben"]').classList.add('file-drop-target-active');
    });
    await t.page.waitForTimeout(250);
    await t.page.screenshot({ path: `${out}/drop-${scheme}.png` });
    await t.page.evaluate(() => {
      document.querySelector('#friend-list li[data-id="u-ben"]').classList.remove('file-drop-target-active');
    });
    await t.page.waitForTimeout(250);
    await t.page.evaluate(() => {
      document.body.classList.add('dragging-friend');
      document.querySelector('#friend-list li.group:nth-child(3)').classList.add('drop-hot');
    });
    await t.page.waitForTimeout(250);
    await t.page.screenshot({ path: `${out}/friend-drag-${scheme}.png` });
    await t.page.evaluate(() => {
      document.body.classList.remove('dragging-friend');
      for (const el of document.querySelectorAll('.drop-hot')) el.classList.remove('drop-hot');
      document.getElementById('views').scrollTo(0, 10000);
    });
    await t.page.locator('#recv-list li[data-key="down:f4"] .fname').click();
    await t.page.locator('#recv-list li[data-key="down:f5"] .fname').click({ modifiers: ['Control'] });
    await t.page.mouse.move(200, 20);
    await t.page.waitForTimeout(250);
    await t.page.screenshot({ path: `${out}/selected-${scheme}.png` });
    console.log(scheme, t.errors);
    await t.close();

    if (scheme === 'light') {
      // The picture for the README: friends with groups, held and received files, sends.
      t = await openPage(env, snapshot({ friends, transfers: transfers.slice(1) }), {
        viewport: { width: 400, height: 780 }, storage: { 'pv.read': JSON.stringify(['down:f5']) },
      });
      await t.page.mouse.move(399, 1);
      await t.page.waitForTimeout(300);
      await t.page.screenshot({ path: `${out}/readme.png` });
      await t.close();
    }
  }
} finally {
  await env.close();
}
