// The connection indicator follows the simulator: up, killed, up again.
import { test } from 'node:test';
import { launch, startSim, startUi } from './harness.mjs';

const ADDR = '127.0.40.2';

test('the connection indicator follows the simulator', async () => {
  let sim = await startSim(ADDR);
  const ui = await startUi(ADDR, 8080);
  const browser = await launch();
  try {
    const page = await browser.newPage();
    await page.goto(ui.url);
    await page.waitForSelector('#link[data-state="connected"]', { timeout: 8000 });
    await sim.stop();
    await page.waitForSelector('#link[data-state="reconnecting"]', { timeout: 8000 });
    await page.waitForFunction(() => /try \d+/.test(document.getElementById('link-detail').textContent));
    await page.waitForFunction(() => [...document.querySelectorAll('#log tr.link')].some((r) => r.textContent.includes('reconnecting')));
    sim = await startSim(ADDR);
    await page.waitForSelector('#link[data-state="connected"]', { timeout: 8000 });
  } finally {
    await browser.close();
    await ui.stop();
    await sim.stop();
  }
});
