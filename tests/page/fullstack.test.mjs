// Full stack: two devices, each the page in Chromium wired to its own `parvelin --headless`, both
// talking to a real `parvelin-relay` on loopback. They register through the registration view,
// pair with a code, and one sends a file by a desktop drop on the friend row; the other decides
// on it ("Ask me each time"), receives it byte for byte, and the sender sees it in its sent list.
//
// The sender's page uses the desktop window's native message channel (so the drop goes through
// the runtime's __pvNative.dragOver / dropTarget, as the GTK shell asks it); the receiver's page
// uses an injected window.pvTransport. Needs PV_PARVELIN_BIN and PV_RELAY_BIN (set by CTest).

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { setup } from './harness.mjs';
import { Device, startRelay, stopAll, wirePage } from './backend.mjs';

const PARVELIN = process.env.PV_PARVELIN_BIN;
const RELAY = process.env.PV_RELAY_BIN;
// CTest always names both; a plain `node --test` in this folder skips the test without them.
const SKIP = PARVELIN && RELAY ? false : 'set PV_PARVELIN_BIN and PV_RELAY_BIN to run it';

// Steps wait on the backends' real poll cadence (inbox every 5 s, outbox every 15 s).
const STEP_MS = 60000;

let env;
let root;
let relay;
const devices = [];
const sides = [];

before(async () => {
  if (SKIP) return;
  root = await fs.mkdtemp(path.join(os.tmpdir(), 'pv-fullstack-'));
  env = await setup();
});

after(async () => {
  for (const s of sides) await s.context.close().catch(() => {});
  if (env) await env.close().catch(() => {});
  await Promise.all(devices.map((d) => d.stop()));
  if (relay) await relay.stop();
  await stopAll();
  if (root) await fs.rm(root, { recursive: true, force: true });
});

// openSide starts a device and its page (own browser context, so its own local storage).
async function openSide(name, mode) {
  const device = await Device.start(PARVELIN, {
    name, root: path.join(root, name), server: relay.url,
  });
  devices.push(device);
  const context = await env.browser.newContext({ viewport: { width: 420, height: 720 } });
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_MS);
  const side = { name, mode, device, context, page, errors: [] };
  sides.push(side);
  page.on('console', (msg) => {
    if (msg.type() === 'error') side.errors.push(msg.text());
  });
  page.on('pageerror', (err) => side.errors.push(`pageerror: ${err.message}`));
  side.wiring = await wirePage(page, device, mode);
  await page.goto(env.url);
  return side;
}

const $ = (side, selector) => side.page.locator(selector);

// register fills the registration view and waits for the main view.
async function register(side) {
  await $(side, '#view-register').waitFor();
  assert.equal(await $(side, '#reg-server').inputValue(), relay.url,
    'the server field is pre-filled from PARVELIN_SERVER');
  await $(side, '#reg-name').fill(side.name);
  await $(side, '#reg-go').click();
  await $(side, '#view-main').waitFor();
  await side.page.locator('#me', { hasText: side.name }).waitFor();
  const state = await side.device.call('GetState');
  assert.equal(state.registered, true);
  assert.equal(state.me.name, side.name);
  side.id = state.me.userId;
}

// friendRow is the friends-list row of the friend named name.
function friendRow(side, name) {
  return side.page.locator('#friend-list li.friend[data-drop-kind="friend"]', {
    has: side.page.locator('.name', { hasText: name }),
  });
}

async function checkClean(side) {
  const csp = await side.page.evaluate(() => window.__pvCsp);
  assert.deepEqual(csp, [], `${side.name}: content security policy violations`);
  assert.deepEqual(side.errors, [], `${side.name}: console errors`);
  assert.deepEqual(side.device.protocolErrors, [], `${side.name}: unexpected output lines`);
}

test('register, pair, drop a file, decide, receive, and see it sent',
  { timeout: 540000, skip: SKIP }, async () => {
    relay = await startRelay(RELAY, path.join(root, 'relay'));
    const ana = await openSide('ana', 'native');
    const ben = await openSide('ben', 'injected');
    // A failed step names itself and prints the backends' recent output.
    const step = async (title, fn) => {
      try {
        await fn();
      } catch (err) {
        for (const s of sides) console.error(s.device.report());
        console.error(`--- relay stderr ---\n${relay.stderr.join('\n')}`);
        err.message = `${title}: ${err.message}`;
        throw err;
      }
    };

    await step('both devices register through the registration view', async () => {
      await register(ana);
      await register(ben);
      assert.notEqual(ana.id, ben.id);
    });

    let code;
    await step('"Get a code" shows a code; clicking it copies it through the shell', async () => {
      await $(ana, '#invite-open').click();
      await $(ana, '#pair-code-wrap').waitFor();
      code = (await $(ana, '#pair-code').textContent()).trim();
      assert.ok(code.length > 0);
      await $(ana, '#pair-code').click();
      const copied = await ana.device.waitEvent((e) => e.event === 'clipboard');
      assert.equal(copied.data, code);
      await ana.page.locator('#pair-status', { hasText: 'copied' }).waitFor();
    });

    await step('"Add a friend" with the code pairs both sides', async () => {
      await $(ben, '#join-open').click();
      await $(ben, '#join-code').fill(code);
      await $(ben, '#join-code').press('Enter');
      await ben.page.locator('#toast', { hasText: 'Paired with ana.' }).waitFor();
      await friendRow(ben, 'ana').waitFor();
      assert.equal(await friendRow(ben, 'ana').getAttribute('data-drop-id'), ana.id);
      // The inviting side learns of the pairing from its wait on the relay.
      await ana.page.locator('#pair-status', { hasText: 'paired with ben ✓' }).waitFor();
      await friendRow(ana, 'ben').waitFor();
      assert.equal(await friendRow(ana, 'ben').getAttribute('data-drop-id'), ben.id);
      await $(ana, '#invite-panel').waitFor({ state: 'hidden' });
    });

    // A payload over several encryption chunks, not a multiple of the chunk size.
    const payload = crypto.randomBytes(3 * 65536 + 4321);
    const name = 'quarterly report.pdf';
    const source = path.join(root, 'outgoing', name);
    await fs.mkdir(path.dirname(source), { recursive: true });
    await fs.writeFile(source, payload);

    await step('a desktop drop on the friend row sends the file', async () => {
      const row = friendRow(ana, 'ben');
      await row.scrollIntoViewIfNeeded();
      const box = await row.boundingBox();
      const x = Math.round(box.x + box.width / 2);
      const y = Math.round(box.y + box.height / 2);
      // What the GTK shell does: drag motion, then the drop asks for the target's record.
      const over = await ana.page.evaluate(([px, py]) => window.__pvNative.dragOver(px, py),
        [x, y]);
      assert.equal(over, true, 'the friend row is a drop target');
      await ana.page.locator('#friend-list li.friend.drop-hot').waitFor();
      assert.equal(await ana.page.evaluate(() => document.body.classList.contains('dragging')),
        true);
      assert.equal(await ana.page.locator('#hint').textContent(), 'Drop it on a friend or group.');
      const text = await ana.page.evaluate(([px, py]) => window.__pvNative.dropTarget(px, py),
        [x, y]);
      assert.equal(await ana.page.locator('#hint').textContent(),
        'Drop a file on a friend or group to send it.');
      const record = JSON.parse(text);
      assert.equal(record.attributes['data-drop-kind'], 'friend');
      assert.equal(record.attributes['data-drop-id'], ben.id);
      await ana.page.locator('#friend-list li.friend.drop-hot').waitFor({ state: 'detached' });
      ana.device.send({ drop: { paths: [source], attributes: record.attributes } });
      const sent = ana.page.locator('#sent-list li.srow', {
        has: ana.page.locator('.sfile', { hasText: name }),
      });
      await sent.waitFor();
      assert.equal(await sent.locator('.peer').textContent(), ' → ben');
    });

    let fileId;
    await step('the receiver sees a decision row and accepts with "Ask me each time"',
      async () => {
        const row = ben.page.locator('#recv-list li.frow.decide', {
          has: ben.page.locator('.fname', { hasText: name }),
        });
        await row.waitFor({ timeout: 2 * STEP_MS });
        assert.equal(await row.locator('.dtitle span').first().textContent(),
          'ana wants to send you a file');
        await ben.page.locator('#recv-chip', { hasText: '1 to review' }).waitFor();
        const state = await ben.device.call('GetState');
        const held = state.transfers.find((r) => r.kind === 'down' && r.name === name);
        assert.equal(held.status, 'sealed');
        fileId = held.fileId;
        // A first file from this sender: one plain system notification, without buttons.
        const note = await ben.device.waitEvent((e) => e.event === 'notify');
        assert.deepEqual(note.data, {
          id: fileId,
          title: `ana wants to send you ${name}`,
          body: 'Open Parvelin: always accept, ask every time, or deny.',
          category: '',
          userData: { fileId },
        });
        // Nothing readable is in the download folder while the file is held.
        await assert.rejects(fs.access(path.join(ben.device.dirs.downloads, name)));
        assert.equal(await row.locator('input[value="always"]').isChecked(), true);
        await row.locator('label.choice', { hasText: 'Ask me each time' }).click();
        assert.equal(await row.locator('input[value="ask"]').isChecked(), true);
        await row.locator('button', { hasText: 'Accept' }).click();
      });

    await step('the file is received, byte-identical, and the sender is now "ask"', async () => {
      const row = ben.page.locator('#recv-list li.frow.has-file', {
        has: ben.page.locator('.fname', { hasText: name }),
      });
      await row.waitFor();
      assert.match(await row.locator('.meta-text').first().textContent(), /^ana · /);
      assert.equal(await ben.page.locator('#recv-list li.decide').count(), 0);
      const state = await ben.device.call('GetState');
      const got = state.transfers.find((r) => r.kind === 'down' && r.fileId === fileId);
      assert.equal(got.status, 'received');
      assert.equal(got.path, path.join(ben.device.dirs.downloads, name));
      const bytes = await fs.readFile(got.path);
      assert.equal(bytes.length, payload.length);
      assert.ok(bytes.equals(payload), 'the received file is byte-identical');
      const friend = state.friends.find((f) => f.id === ana.id);
      assert.equal(friend.policy, 'ask');
    });

    await step('the sender\'s sent list shows the delivered file', async () => {
      await $(ana, '#sent').scrollIntoViewIfNeeded();
      const row = ana.page.locator('#sent-list li.srow', {
        has: ana.page.locator('.sfile', { hasText: name }),
      });
      await row.locator('.status', { hasText: /^delivered/ }).waitFor({ timeout: 2 * STEP_MS });
      assert.equal(await $(ana, '#sent-empty').isVisible(), false);
      assert.equal(await row.locator('.cancel').count(), 0, 'a delivered send cannot be canceled');
      assert.equal(await row.locator('.size').count(), 1);
    });

    await step('no console errors and no content policy violations', async () => {
      for (const s of sides) await s.wiring.settled();
      await checkClean(ana);
      await checkClean(ben);
    });
  });
