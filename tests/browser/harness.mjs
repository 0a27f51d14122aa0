// Starts telescope-sim and `kolvi ui` on a loopback address of the test's own,
// and Debian's Chromium through playwright-core (never a downloaded browser).
import { spawn } from 'node:child_process';
import net from 'node:net';
import { chromium } from 'playwright-core';

export const KOLVI = process.env.KOLVI_CLI_PATH;
export const SIM = process.env.KOLVI_SIMULATOR_PATH;
export const CHROMIUM = process.env.KOLVI_CHROMIUM || '/usr/bin/chromium';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Each case's own time-out: node 18's runner has no --test-timeout.
export const CASE = { timeout: 30000 };

// The page's elements, by their data-testid.
export const tid = (id) => `[data-testid="${id}"]`;

export async function until(what, check, timeoutMs = 8000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
}

function portOpen(host, port) {
  return new Promise((resolve) => {
    const s = net.connect({ host, port }, () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

// Children still running when the test process ends (a timed-out case) go too.
const children = new Set();
process.on('exit', () => { for (const c of children) c.kill('SIGKILL'); });

// A child whose standard streams are kept; stop() ends it with SIGTERM.
function start(argv, name) {
  const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(child);
  child.on('exit', () => children.delete(child));
  const proc = { child, out: '', err: '', name };
  child.stdout.on('data', (d) => { proc.out += d; });
  child.stderr.on('data', (d) => { proc.err += d; });
  proc.exited = new Promise((r) => child.on('exit', r));
  proc.stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await proc.exited;
  };
  return proc;
}

export async function startSim(addr, scenario = 'normal') {
  const sim = start([SIM, '--addr', addr, '--scenario', scenario], 'sim');
  await until('the simulator', () => portOpen(addr, 9900) && portOpen(addr, 8092));
  return sim;
}

export async function startUi(addr, port, extra = []) {
  const ui = start([KOLVI, 'ui', '--addr', addr, '--listen', `${addr}:${port}`, '--timeout', '3', ...extra], 'ui');
  await until('kolvi ui', () => ui.out.includes('serving'));
  ui.url = /serving (\S+)/.exec(ui.out)[1];
  return ui;
}

export async function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

export async function state(base) {
  const res = await fetch(new URL('api/state', base));
  return res.json();
}

// A request through the API as the page sends it; the answer's JSON.
export async function send(base, request) {
  const res = await fetch(new URL('api/send', base), {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(request),
  });
  const body = await res.json();
  if (!res.ok) throw new Error('api/send ' + res.status + ': ' + body.error);
  return body;
}

export async function log(base, n = 2000) {
  const res = await fetch(new URL('api/log?n=' + n, base));
  return res.json();
}
