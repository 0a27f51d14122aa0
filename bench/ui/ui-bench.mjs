// The clients of scripts/bench-ui.sh, each printing one line of key=value pairs:
//
//   node ui-bench.mjs cpu UI_URL UI_PID N PAGES
//     opens PAGES tabs of the page in Debian's Chromium, waits for them to show the
//     link connected, then reads kolvi ui's CPU time (/proc/PID/stat) and its count of
//     command 15234 (/api/state, once a second) until N have come; prints CPU per
//     packet over that window.
//   node ui-bench.mjs tap SIM_STREAM_URL ADDR PORT UI_URL SECONDS
//     serves the simulator's stream again on ADDR:PORT (bytes passed on as they come;
//     kolvi ui's --stream-url points here), notes when each frame has fully arrived
//     there (the direct viewer), reads kolvi ui's /api/stream for SECONDS and notes
//     each frame's arrival through the relay; frames are matched by their bytes.
//   node ui-bench.mjs stall UI_URL
//     opens the page's WebSocket and the camera stream and never reads either.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { createRequire } from 'node:module';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const nowMs = () => Number(process.hrtime.bigint()) / 1e6;

// Clock ticks of utime + stime (fields 14 and 15, after the command's parentheses).
function cpuMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return ((Number(f[11]) + Number(f[12])) * 1000) / 100;
}

async function count15234(base) {
  const res = await fetch(new URL('api/state', base));
  const state = await res.json();
  const c = state.commands.find((x) => x.cmd === 15234);
  return c ? c.count : 0;
}

async function cpu(base, pid, n, pages) {
  const require = createRequire(new URL('../../tests/browser/package.json', import.meta.url));
  const { chromium } = require('playwright-core');
  const browser = await chromium.launch({
    executablePath: process.env.KOLVI_CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
    const tabs = [];
    for (let i = 0; i < pages; ++i) tabs.push(await context.newPage());
    await Promise.all(tabs.map(async (p) => {
      await p.goto(base);
      await p.waitForSelector('#link[data-state="connected"]', { timeout: 15000 });
    }));
    let start = { cpu: cpuMs(pid), count: await count15234(base), t: nowMs() };
    if (start.count >= n) throw new Error(`the stream ended (${start.count}) before the pages were up`);
    let end = start;
    for (;;) {
      await sleep(1000);
      const s = { cpu: cpuMs(pid), count: await count15234(base), t: nowMs() };
      // The last sample while packets still came: no idle tail in the window.
      if (s.count >= n) break;
      end = s;
    }
    const packets = end.count - start.count;
    console.log(`ui_cpu_ms=${(end.cpu - start.cpu).toFixed(1)} packets=${packets} window_s=${((end.t - start.t) / 1000).toFixed(1)} ` +
      `cpu_us_per_packet=${packets > 0 ? ((1000 * (end.cpu - start.cpu)) / packets).toFixed(2) : 'nan'} pages=${pages}`);
  } finally {
    await browser.close();
  }
}

// Reads multipart JPEG parts off a byte stream (each part's Content-Length) and
// calls onFrame(hash) once a part's body has fully arrived.
function partReader(onFrame) {
  let buf = Buffer.alloc(0);
  let want = -1;
  return (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    for (;;) {
      if (want < 0) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        const m = /content-length:\s*(\d+)/i.exec(buf.subarray(0, end).toString('latin1'));
        buf = buf.subarray(end + 4);
        if (m) want = Number(m[1]);
        continue;
      }
      if (buf.length < want) return;
      onFrame(createHash('sha1').update(buf.subarray(0, want)).digest('hex'));
      buf = buf.subarray(want);
      want = -1;
    }
  };
}

function percentile(sorted, p) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] : NaN;
}

async function tap(simUrl, addr, port, base, seconds) {
  const direct = new Map();
  const server = http.createServer((req, res) => {
    http.get(simUrl, (up) => {
      res.writeHead(up.statusCode, up.headers);
      const read = partReader((h) => { if (!direct.has(h)) direct.set(h, nowMs()); });
      up.on('data', (chunk) => { res.write(chunk); read(chunk); });
      up.on('end', () => res.end());
      req.on('close', () => up.destroy());
    }).on('error', () => res.destroy());
  });
  await new Promise((r) => server.listen(port, addr, r));
  console.error('tap: listening');
  // kolvi ui is started by the script once the tap listens.
  for (let i = 0; ; ++i) {
    try { await fetch(new URL('api/state', base)); break; } catch (e) {
      if (i > 100) throw e;
      await sleep(100);
    }
  }
  const delays = [];
  let unmatched = 0;
  await new Promise((resolve) => {
    http.get(new URL('api/stream', base), (res) => {
      const read = partReader((h) => {
        const t = direct.get(h);
        if (t === undefined) ++unmatched; else delays.push(nowMs() - t);
      });
      res.on('data', read);
      setTimeout(() => { res.destroy(); resolve(); }, seconds * 1000);
    });
  });
  server.close();
  server.closeAllConnections();
  // The first frames come while the relay opens its upstream: passed over.
  const d = delays.slice(5).sort((a, b) => a - b);
  console.log(`frames=${d.length} unmatched=${unmatched} p50_ms=${percentile(d, 0.5).toFixed(2)} ` +
    `p90_ms=${percentile(d, 0.9).toFixed(2)} p99_ms=${percentile(d, 0.99).toFixed(2)} max_ms=${(d.at(-1) ?? NaN).toFixed(2)}`);
  process.exit(0);
}

// A request written and then nothing read: the socket is paused for good, so the
// kernel's buffers fill and kolvi ui's writes back up.
function stalled(base, request) {
  const u = new URL(base);
  return new Promise((resolve, reject) => {
    const s = net.connect({ host: u.hostname, port: Number(u.port) }, () => {
      s.write(request(`${u.hostname}:${u.port}`));
      s.pause();
      resolve(s);
    });
    s.on('error', reject);
  });
}

async function stall(base) {
  const key = Buffer.from('kolvi-ui-bench!!').toString('base64');
  await stalled(base, (host) => `GET /ws HTTP/1.1\r\nHost: ${host}\r\nUpgrade: websocket\r\n` +
    `Connection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
  await stalled(base, (host) => `GET /api/stream HTTP/1.1\r\nHost: ${host}\r\n\r\n`);
  console.log('stall: ready');
  // Held until the script ends this process.
  setInterval(() => {}, 1 << 30);
}

const [mode, ...a] = process.argv.slice(2);
if (mode === 'cpu') await cpu(a[0], Number(a[1]), Number(a[2]), Number(a[3]));
else if (mode === 'tap') await tap(a[0], a[1], Number(a[2]), a[3], Number(a[4]));
else if (mode === 'stall') await stall(a[0]);
else {
  console.error('usage: node ui-bench.mjs cpu|tap|stall ...');
  process.exit(2);
}
