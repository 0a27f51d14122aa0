// kolvi ui in a real browser against the simulator: one simulator, one server
// and one page for the cases of this file, which run in order.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import path from 'node:path';
import { CASE, launch, log, send, startSim, startUi, state, tid, until, sleep } from './harness.mjs';

const ADDR = '127.0.40.1';
const DOCS = path.join(process.env.KOLVI_SOURCE_DIR, 'docs');
let sim; let ui; let browser; let page;
const problems = [];

function watchProblems(p) {
  p.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
  p.on('pageerror', (e) => problems.push('page error: ' + e.message));
}

before(async () => {
  sim = await startSim(ADDR);
  ui = await startUi(ADDR, 8080);
  browser = await launch();
  page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
  watchProblems(page);
  await page.goto(ui.url);
}, CASE);

after(async () => {
  await browser?.close();
  await ui?.stop();
  await sim?.stop();
});

// No case passes with an error in the page's console.
afterEach(() => assert.deepEqual(problems, []));

const openCamera = { cmd: 12000, message: 'ReqOpenCamera', payload: { rtspEncodeType: 1 } };

test('the page loads with no console error or page error, and shows the link as connected', CASE, async () => {
  await page.waitForSelector(`${tid('link')}[data-state="connected"]`, { timeout: 8000 });
  await page.waitForFunction(() => document.querySelectorAll('#cmd-list option').length > 100);
});

// The relayed frames, drawn to a canvas and hashed: the simulator's frames carry
// a counter, so two of them differ.
async function frameHash() {
  const pixels = await page.evaluate(async () => {
    // A frame of its own: the tile's image changes source ten times a second,
    // and a decode whose source changes fails.
    const img = new Image();
    img.src = document.querySelector('[data-testid="camera"]').src;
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

test('the camera tile shows relayed frames that change', CASE, async () => {
  await page.waitForSelector(`${tid('camera-state')}[data-state="loaded"]`, { timeout: 8000 });
  const first = await frameHash();
  const second = await until('a changed frame', async () => {
    const h = await frameHash();
    return h !== first ? h : null;
  });
  assert.notEqual(first, second);
  const s = await state(ui.url);
  assert.equal(s.camera.viewers, 1);
  assert.equal(s.camera.upstream, 'open');
  // One viewer is "1 viewer".
  const detail = await page.waitForFunction(() => {
    const t = document.querySelector('[data-testid="camera-detail"]').textContent;
    return /upstream open/.test(t) && t;
  });
  assert.match(await detail.jsonValue(), /, 1 viewer( |$)/);
});

test('hiding the page closes the upstream; showing it opens it again', CASE, async () => {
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
  await page.waitForSelector(`${tid('camera-state')}[data-state="loaded"]`, { timeout: 8000 });
});

test('a request sent through the generated form reaches the simulator and its reply is shown', CASE, async () => {
  // The command's request message comes first, as its name suggests.
  await page.fill(tid('cmd'), 'CmdWideOpenCamera');
  await page.dispatchEvent(tid('cmd'), 'change');
  await page.waitForSelector(tid('field-rtsp_encode_type'));
  assert.equal(await page.inputValue(tid('message')), 'ReqOpenCamera');
  await page.fill(tid('field-rtsp_encode_type'), '2');
  await page.selectOption(tid('field-binning'), 'true');
  await page.click(tid('send'));
  await page.waitForFunction(() => document.querySelector('[data-testid="reply-out"]').textContent.includes('"type": "response"'));
  const reply = JSON.parse(await page.textContent(tid('reply-out')));
  assert.equal(reply.cmd, 12000);
  await until('the simulator got it', () => /sim: recv cmd=12000 .*data=4 bytes/.test(sim.err));
});

test('a notification pushed by the simulator appears in the state panel and the log', CASE, async () => {
  // The simulator pushes a stream-type notification after each request.
  const row = await page.waitForSelector(`${tid('state')} tr[data-cmd="15234"]`, { timeout: 8000 });
  assert.match(await row.textContent(), /StreamType.*streamType/);
  await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="log"] tbody tr')]
    .some((r) => r.cells[3].textContent === '15234' && r.cells[2].textContent === 'notification'));
});

test('the log filter hides the rows that do not match, and counts what it shows', CASE, async () => {
  const seen = () => page.$$eval(`${tid('log')} tbody tr`, (rows) => rows
    .filter((r) => r.getClientRects().length > 0).map((r) => r.cells[2].textContent));
  const all = await seen();
  assert.ok(all.some((t) => t !== 'notification'), 'rows of other types to hide');
  await page.fill(tid('log-filter'), 'notification');
  const shown = await seen();
  assert.ok(shown.length > 0 && shown.length < all.length);
  assert.ok(shown.every((t) => t === 'notification'), shown.join(','));
  const total = await page.$$eval(`${tid('log')} tbody tr`, (rows) => rows.length);
  assert.equal(await page.textContent(tid('log-count')), `${shown.length} of ${total} shown`);
  await page.fill(tid('log-filter'), '');
  assert.equal((await seen()).length, total);
  assert.equal(await page.textContent(tid('log-count')), `${total} shown`);
});

test('a wrong-typed value is refused in the page, naming the field, and nothing is sent', CASE, async () => {
  const before = (sim.err.match(/sim: recv/g) || []).length;
  let posted = false;
  page.on('request', (r) => { if (r.url().includes('/api/send')) posted = true; });
  await page.fill(tid('field-rtsp_encode_type'), 'abc');
  await page.click(tid('send'));
  await page.waitForFunction(() => document.querySelector('[data-testid="request-error"]').textContent.includes('rtsp_encode_type'));
  await page.fill(tid('field-rtsp_encode_type'), '99999999999');
  await page.click(tid('send'));
  await page.waitForFunction(() => document.querySelector('[data-testid="request-error"]').textContent.includes('out of the range'));
  await sleep(300);
  assert.equal(posted, false);
  assert.equal((sim.err.match(/sim: recv/g) || []).length, before);
  await page.fill(tid('field-rtsp_encode_type'), '1');
});

async function chooseMessage(p, name) {
  await p.fill(tid('message'), name);
  await p.dispatchEvent(tid('message'), 'change');
  await p.waitForSelector(`${tid('fields')} legend:text-is("${name}")`);
}

test('a command typed by its number gets its request message, as its name does', CASE, async () => {
  const commands = await (await fetch(new URL('api/commands', ui.url))).json();
  const other = commands.find((c) => c.request && c.request !== 'ReqOpenCamera');
  await page.fill(tid('cmd'), String(other.cmd));
  await page.dispatchEvent(tid('cmd'), 'change');
  await page.waitForFunction((m) => document.querySelector('[data-testid="message"]').value === m, other.request);
  await page.fill(tid('cmd'), '12000');
  await page.dispatchEvent(tid('cmd'), 'change');
  await page.waitForFunction(() => document.querySelector('[data-testid="message"]').value === 'ReqOpenCamera');
  await page.waitForSelector(tid('field-rtsp_encode_type'));
});

test('a secret field of the form is a password field', CASE, async () => {
  await chooseMessage(page, 'ReqCancelShootingSchedule');
  assert.equal(await page.getAttribute(tid('field-password'), 'type'), 'password');
  assert.equal(await page.getAttribute(tid('field-id'), 'type'), null);
});

// Every part of the request panel lies within it: nothing sticks out or needs
// the panel scrolled sideways.
async function overflowOf(p, panel) {
  return p.evaluate((id) => {
    const box = document.querySelector(`[data-testid="${id}"]`);
    const edge = box.getBoundingClientRect().right - parseFloat(getComputedStyle(box).paddingRight) + 0.5;
    const out = [...box.querySelectorAll('*')].filter((e) => e.getClientRects().length > 0 && e.getBoundingClientRect().right > edge)
      .map((e) => e.tagName + (e.dataset.testid ? '[' + e.dataset.testid + ']' : ''));
    if (box.scrollWidth > box.clientWidth) out.push('scrolls sideways: ' + box.scrollWidth + ' > ' + box.clientWidth);
    return out;
  }, panel);
}

async function openNestedForm(p) {
  await chooseMessage(p, 'ReqSyncShootingSchedule');
  // Each repeated field's first item, nested ones too, a few rounds deep.
  for (let round = 0; round < 4; round++) {
    const added = await p.$$eval(`${tid('fields')} button`, (buttons) => {
      const fresh = buttons.filter((b) => !b.dataset.clicked);
      for (const b of fresh) { b.dataset.clicked = '1'; b.click(); }
      return fresh.length;
    });
    if (!added) break;
  }
}

test('a nested form fits its panel', CASE, async () => {
  await openNestedForm(page);
  assert.ok(await page.$$eval(`${tid('fields')} fieldset fieldset`, (s) => s.length) > 0, 'a nested fieldset');
  assert.deepEqual(await overflowOf(page, 'request-panel'), []);
});

test('the log follows new rows at its end, and holds still once scrolled up', CASE, async () => {
  const body = `${tid('log')} tbody`;
  const rows = () => page.$$eval(`${body} tr`, (r) => r.length);
  const view = () => page.$eval(body, (b) => ({ top: b.scrollTop, end: b.scrollHeight - b.clientHeight }));
  // Enough rows that the log scrolls.
  while ((await view()).end < 200) {
    const n = await rows();
    await send(ui.url, openCamera);
    await page.waitForFunction(([sel, n]) => document.querySelectorAll(sel + ' tr').length > n, [body, n]);
  }
  let n = await rows();
  await send(ui.url, openCamera);
  await page.waitForFunction(([sel, n]) => document.querySelectorAll(sel + ' tr').length >= n + 3, [body, n]);
  let v = await view();
  assert.ok(v.top >= v.end - 4, `at the end: ${JSON.stringify(v)}`);
  // Scrolled up, the rows read stay where they are.
  await page.$eval(body, (b) => { b.scrollTop = 40; });
  n = await rows();
  await send(ui.url, openCamera);
  await page.waitForFunction(([sel, n]) => document.querySelectorAll(sel + ' tr').length >= n + 3, [body, n]);
  v = await view();
  assert.equal(v.top, 40);
  assert.ok(v.end > 40);
});

test('a rate falls to 0 once its packets stop', CASE, async () => {
  const rate = () => page.$eval(`${tid('state')} tr[data-cmd="15234"] td.rate`, (td) => Number(td.firstChild.textContent));
  for (let i = 0; i < 10; i++) await send(ui.url, openCamera);
  await until('a rate above 0', async () => (await rate()) > 0);
  await until('the rate at 0', async () => (await rate()) === 0, 15000);
});

// Phone and tablet widths: one column, nothing wider than the screen, and the
// cells of a table's row side by side without running into each other.
for (const view of [{ width: 400, height: 860, shot: 'ui-phone.png' }, { width: 800, height: 1000 }]) {
  test(`at ${view.width} px the page fits the screen and its tables' cells do not overlap`, CASE, async () => {
    const p = await browser.newPage({ viewport: { width: view.width, height: view.height } });
    watchProblems(p);
    try {
      await p.goto(ui.url);
      await p.waitForSelector(`${tid('camera-state')}[data-state="loaded"]`, { timeout: 8000 });
      await p.waitForFunction(() => document.querySelectorAll('#cmd-list option').length > 100);
      await p.waitForSelector(`${tid('state')} tr[data-cmd="15234"]`);
      await p.waitForSelector(`${tid('log')} tbody tr`);
      const overlaps = () => p.evaluate(() => {
        const found = [];
        for (const row of document.querySelectorAll('[data-testid="log"] tr, [data-testid="state"] tr')) {
          const cells = [...row.cells].filter((c) => c.getClientRects().length > 0).map((c) => [c, c.getBoundingClientRect()]);
          for (let i = 0; i < cells.length; i++) {
            for (let j = i + 1; j < cells.length; j++) {
              const [a, b] = [cells[i][1], cells[j][1]];
              if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5) {
                found.push(row.textContent.slice(0, 40) + ': cells ' + i + ' and ' + j);
              }
            }
            const [c] = cells[i];
            if (c.scrollWidth > c.clientWidth + 1) found.push(row.textContent.slice(0, 40) + ': cell ' + i + ' overflows');
          }
        }
        return found.slice(0, 5);
      });
      const wide = await p.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(wide <= view.width, `the page is ${wide} px wide`);
      // The panels stack: the request form under the camera, not beside it.
      const [camera, form] = await Promise.all(['camera-panel', 'request-panel'].map((id) => p.locator(tid(id)).boundingBox()));
      assert.ok(form.y >= camera.y + camera.height, `the request panel at ${form.x},${form.y}`);
      assert.deepEqual(await overflowOf(p, 'log-panel'), []);
      assert.deepEqual(await overlaps(), []);
      await openNestedForm(p);
      assert.deepEqual(await overflowOf(p, 'request-panel'), []);
      const width = await p.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= view.width, `the page is ${width} px wide`);
      // What a phone's browser needs to lay the page out at its own width.
      assert.ok(await p.$eval('meta[name="viewport"]', (m) => m.content.includes('width=device-width')));
      if (view.shot) {
        // The picture shows the plain form and its answer.
        await p.fill(tid('cmd'), 'CmdWideOpenCamera');
        await chooseMessage(p, 'ReqOpenCamera');
        await p.fill(tid('field-rtsp_encode_type'), '1');
        await p.click(tid('send'));
        await p.waitForFunction(() => document.querySelector('[data-testid="reply-out"]').textContent.includes('"type": "response"'));
        assert.equal(await p.evaluate(() => document.documentElement.scrollWidth), view.width);
        await sleep(600);
        await p.screenshot({ path: path.join(DOCS, view.shot), fullPage: true });
      }
    } finally {
      await p.close();
    }
  });
}

test('a screenshot of the page goes into docs/ui.png', CASE, async () => {
  await page.fill(tid('cmd'), 'CmdWideOpenCamera');
  await chooseMessage(page, 'ReqOpenCamera');
  await page.fill(tid('field-rtsp_encode_type'), '1');
  await page.click(tid('send'));
  await page.waitForFunction(() => document.querySelector('[data-testid="request-error"]').textContent === '');
  await page.waitForSelector(`${tid('camera-state')}[data-state="loaded"]`, { timeout: 8000 });
  await page.$eval(`${tid('log')} tbody`, (b) => { b.scrollTop = b.scrollHeight; });
  await sleep(600);
  await page.screenshot({ path: path.join(DOCS, 'ui.png'), fullPage: true });
});
