// The connection indicator follows the simulator: up, killed (refused, and for
// how long nothing was heard, counting on), up again; and the camera tile says
// at once that the stream failed with it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CASE, launch, startSim, startUi, tid } from './harness.mjs';

const ADDR = '127.0.40.2';

test('the connection indicator and the camera tile follow the simulator', CASE, async () => {
  let sim = await startSim(ADDR);
  const ui = await startUi(ADDR, 8080);
  const browser = await launch();
  const problems = [];
  try {
    const page = await browser.newPage();
    page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
    page.on('pageerror', (e) => problems.push('page error: ' + e.message));
    await page.goto(ui.url);
    await page.waitForSelector(`${tid('link')}[data-state="connected"]`, { timeout: 8000 });
    await page.waitForSelector(`${tid('camera-state')}[data-state="loaded"]`, { timeout: 8000 });
    await sim.stop();
    // The server's word that its upstream failed, and the tile, read together:
    // frames that stopped are no "loaded" stream.
    const seen = await page.waitForFunction(() => {
      const detail = document.querySelector('[data-testid="camera-detail"]').textContent;
      const pill = document.querySelector('[data-testid="camera-state"]').dataset.state;
      return /upstream (failed|opening).* · /.test(detail) && { detail, pill };
    }, undefined, { timeout: 8000 });
    assert.equal((await seen.jsonValue()).pill, 'error');
    await page.waitForSelector(`${tid('link')}[data-state="reconnecting"]`, { timeout: 8000 });
    await page.waitForFunction(() => /try \d+/.test(document.querySelector('[data-testid="link-detail"]').textContent));
    // The simulator's port is closed: refused, and the time since it was last
    // heard counts on between the server's updates.
    const downFor = () => {
      const m = / · down (\d+) s, refused by the telescope · /.exec(document.querySelector('[data-testid="link-detail"]').textContent);
      return m && Number(m[1]);
    };
    const first = await (await page.waitForFunction(downFor, undefined, { timeout: 8000 })).jsonValue();
    await page.waitForFunction((was) => {
      const m = / · down (\d+) s, /.exec(document.querySelector('[data-testid="link-detail"]').textContent);
      return m && Number(m[1]) > was;
    }, first, { timeout: 8000 });
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="log"] tr.link')].some((r) => r.textContent.includes('reconnecting')));
    sim = await startSim(ADDR);
    await page.waitForSelector(`${tid('link')}[data-state="connected"]`, { timeout: 8000 });
    await page.waitForSelector(`${tid('camera-state')}[data-state="loaded"]`, { timeout: 8000 });
    // One drop is "1 drop".
    const detail = await page.textContent(tid('link-detail'));
    assert.match(detail, / · 1 drop$/);
    assert.deepEqual(problems, []);
  } finally {
    await browser.close();
    await ui.stop();
    await sim.stop();
  }
});
