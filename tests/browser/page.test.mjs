// kolvi ui in a real browser against the simulator: one simulator, one server
// and one page for the cases of this file, which run in order.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import path from 'node:path';
import { launch, startSim, startUi, state, until, sleep } from './harness.mjs';

const ADDR = '127.0.40.1';
let sim; let ui; let browser; let page;
const problems = [];

before(async () => {
  sim = await startSim(ADDR);
  ui = await startUi(ADDR, 8080);
  browser = await launch();
  page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
  page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  await page.goto(ui.url);
});

after(async () => {
  await browser?.close();
  await ui?.stop();
  await sim?.stop();
});

test('the page loads with no console error or page error, and shows the link as connected', async () => {
  await page.waitForSelector('#link[data-state="connected"]', { timeout: 8000 });
  await page.waitForFunction(() => document.querySelectorAll('#cmd-list option').length > 100);
  assert.deepEqual(problems, []);
});

// The relayed frames, drawn to a canvas and hashed: the simulator's frames carry
// a counter, so two of them differ.
async function frameHash() {
  const pixels = await page.evaluate(async () => {
    const img = document.getElementById('camera');
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    return Array.from(g.getImageData(0, 0, c.width, c.height).data.filter((_, i) => i % 4 === 0));
  });
  assert.ok(pixels.length > 0);
  return createHash('sha256').update(Uint8Array.from(pixels)).digest('hex');
}

test('the camera tile shows relayed frames that change', async () => {
  await page.waitForSelector('#camera-state[data-state="loaded"]', { timeout: 8000 });
  const first = await frameHash();
  const second = await until('a changed frame', async () => {
    const h = await frameHash();
    return h !== first ? h : null;
  });
  assert.notEqual(first, second);
  const s = await state(ui.url);
  assert.equal(s.camera.viewers, 1);
  assert.equal(s.camera.upstream, 'open');
});

test('hiding the page closes the upstream; showing it opens it again', async () => {
  const setHidden = (hidden) => page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
  await setHidden(true);
  await until('no viewer', async () => (await state(ui.url)).camera.viewers === 0);
  await until('the upstream closed', async () => (await state(ui.url)).camera.upstream === 'closed');
  await setHidden(false);
  await until('a viewer again', async () => (await state(ui.url)).camera.viewers === 1);
  await page.waitForSelector('#camera-state[data-state="loaded"]', { timeout: 8000 });
});

test('a request sent through the generated form reaches the simulator and its reply is shown', async () => {
  // The command's request message comes first, as its name suggests.
  await page.fill('#cmd', 'CmdWideOpenCamera');
  await page.dispatchEvent('#cmd', 'change');
  await page.waitForSelector('[data-field="rtsp_encode_type"]');
  assert.equal(await page.inputValue('#message'), 'ReqOpenCamera');
  await page.fill('[data-field="rtsp_encode_type"]', '2');
  await page.selectOption('[data-field="binning"]', 'true');
  await page.click('#send');
  await page.waitForFunction(() => document.getElementById('reply-out').textContent.includes('"type": "response"'));
  const reply = JSON.parse(await page.textContent('#reply-out'));
  assert.equal(reply.cmd, 12000);
  await until('the simulator got it', () => /sim: recv cmd=12000 .*data=4 bytes/.test(sim.err));
});

test('a notification pushed by the simulator appears in the state panel and the log', async () => {
  // The simulator pushes a stream-type notification after each request.
  const row = await page.waitForSelector('#state tr[data-cmd="15234"]', { timeout: 8000 });
  assert.match(await row.textContent(), /StreamType.*streamType/);
  await page.waitForFunction(() => [...document.querySelectorAll('#log tbody tr')]
    .some((r) => r.cells[3].textContent === '15234' && r.cells[2].textContent === 'notification'));
  // The filter keeps only matching rows in view.
  await page.fill('#log-filter', 'notification');
  const shown = await page.$$eval('#log tbody tr:not([hidden])', (rows) => rows.map((r) => r.cells[2].textContent));
  assert.ok(shown.length > 0 && shown.every((t) => t === 'notification'));
  await page.fill('#log-filter', '');
});

test('a wrong-typed value is refused in the page, naming the field, and nothing is sent', async () => {
  const before = (sim.err.match(/sim: recv/g) || []).length;
  let posted = false;
  page.on('request', (r) => { if (r.url().includes('/api/send')) posted = true; });
  await page.fill('[data-field="rtsp_encode_type"]', 'abc');
  await page.click('#send');
  await page.waitForFunction(() => document.getElementById('request-error').textContent.includes('rtsp_encode_type'));
  await page.fill('[data-field="rtsp_encode_type"]', '99999999999');
  await page.click('#send');
  await page.waitForFunction(() => document.getElementById('request-error').textContent.includes('out of the range'));
  await sleep(300);
  assert.equal(posted, false);
  assert.equal((sim.err.match(/sim: recv/g) || []).length, before);
  await page.fill('[data-field="rtsp_encode_type"]', '1');
});

test('a screenshot of the page goes into docs/ui.png', async () => {
  await page.click('#send');
  await page.waitForFunction(() => document.getElementById('request-error').textContent === '');
  await page.waitForSelector('#camera-state[data-state="loaded"]', { timeout: 8000 });
  await sleep(600);
  await page.screenshot({ path: path.join(process.env.KOLVI_SOURCE_DIR, 'docs', 'ui.png'), fullPage: true });
  assert.deepEqual(problems, []);
});
