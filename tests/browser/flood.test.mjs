// A flood on connecting (the simulator's greeting: a stream-type notification
// and 10,000 more of command 15234) while the page is open: its table counts
// every packet, and its log, pushed a few hundred rows at a time, says how many
// it passed over instead of leaving them out silently.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CASE, launch, sleep, startSim, startUi, tid } from './harness.mjs';

const ADDR = '127.62.1.1';

test('a flood is counted whole and the log says what it passed over', CASE, async () => {
  // The page is open before the telescope is there, so that the flood comes in pushes.
  const ui = await startUi(ADDR, 8080);
  const browser = await launch();
  let sim;
  try {
    const page = await browser.newPage();
    await page.goto(ui.url);
    await page.waitForSelector(`${tid('link')}[data-state]`, { timeout: 8000 });
    sim = await startSim(ADDR, 'greet-flood');
    await page.waitForSelector(`${tid('link')}[data-state="connected"]`, { timeout: 8000 });
    // Read until it is whole or stays where it is for 15 s (a slow machine may take
    // long, but a count that still grows has lost nothing yet); a short count is
    // shown as it is.
    const cell = () => page.evaluate(() => document.querySelector('#state tr[data-cmd="15234"]')?.cells[2].textContent);
    let count;
    for (let moved = Date.now(), last; (count = await cell()) !== '10001' && Date.now() - moved < 15000;) {
      if (count !== last) [last, moved] = [count, Date.now()];
      await sleep(100);
    }
    assert.equal(count, '10001');
    const said = await page.waitForFunction(() => {
      const text = document.querySelector('[data-testid="log-count"]').textContent;
      return /, (\d+) passed over$/.test(text) && text;
    }, undefined, { timeout: 8000 });
    const passed = Number(/(\d+) passed over/.exec(await said.jsonValue())[1]);
    assert.ok(passed > 0 && passed <= 10001, String(passed));
  } finally {
    await browser.close();
    await ui.stop();
    if (sim) await sim.stop();
  }
});
