// The server's access rules and input checks, with plain HTTP requests.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch, startSim, startUi, until } from './harness.mjs';

const ADDR = '127.0.40.3';
let sim; let ui; let tokenUi;
const recordDir = mkdtempSync(path.join(os.tmpdir(), 'kolvi-ui-'));

before(async () => {
  sim = await startSim(ADDR);
  ui = await startUi(ADDR, 8080, ['--record-dir', recordDir]);
  tokenUi = await startUi(ADDR, 8081, ['--require-token']);
});
after(async () => {
  await ui?.stop();
  await tokenUi?.stop();
  await sim?.stop();
  rmSync(recordDir, { recursive: true, force: true });
});

function request(port, { method = 'GET', path = '/api/state', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: ADDR, port, method, path, headers: { Host: `${ADDR}:${port}`, ...headers } }, (res) => {
      let data = '';
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve({ status: res.statusCode, headers: res.headers, body: '' }); });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

const recvCount = () => (sim.err.match(/sim: recv/g) || []).length;
const wsUpgrade = { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' };

test('requests from elsewhere are refused with 403', async () => {
  const cases = [
    { name: 'foreign Host', headers: { Host: 'evil.example:8080' } },
    { name: 'rebinding Host with our port', headers: { Host: `attacker.test:8080` } },
    { name: 'POST from a foreign page', method: 'POST', path: '/api/send', headers: { Origin: 'http://evil.example' }, body: '{"cmd":12000}' },
    { name: 'POST from a null origin', method: 'POST', path: '/api/record', headers: { Origin: 'null' }, body: '{"action":"start"}' },
    { name: 'WebSocket from a foreign page', path: '/ws', headers: { ...wsUpgrade, Origin: 'http://evil.example' } },
  ];
  const before = recvCount();
  for (const c of cases) {
    const res = await request(8080, c);
    assert.equal(res.status, 403, c.name);
  }
  const own = await request(8080, { path: '/ws', headers: { ...wsUpgrade, Origin: `http://${ADDR}:8080` } });
  assert.equal(own.status, 101);
  assert.equal(recvCount(), before);
});

test('bad input gets a 4xx with a JSON error and nothing is sent', async () => {
  const cases = [
    { body: '{"cmd":', status: 400, error: /bad JSON/ },
    { body: '{"cmd":"NoSuchCommand"}', status: 400, error: /NoSuchCommand/ },
    { body: '{"cmd":12000,"message":"NoSuchMessage","payload":{}}', status: 400, error: /NoSuchMessage/ },
    { body: '{"cmd":12000,"message":"ReqOpenCamera","payload":{"rtspEncodeType":"abc"}}', status: 400, error: /rtsp_encode_type/ },
    { body: '{"cmd":12000,"message":"ReqOpenCamera","payload":{"binning":7}}', status: 400, error: /binning/ },
    { body: '{"cmd":12000,"hex":"zz"}', status: 400, error: /hex|hexadecimal/i },
    { body: JSON.stringify({ cmd: 12000, hex: 'ab'.repeat(40000) }), status: 413, error: /64 KiB/ },
  ];
  const before = recvCount();
  for (const c of cases) {
    const res = await request(8080, { method: 'POST', path: '/api/send', body: c.body, headers: { 'Content-Type': 'application/json' } });
    assert.equal(res.status, c.status, c.body.slice(0, 80));
    assert.match(JSON.parse(res.body).error, c.error);
  }
  const log = await request(8080, { path: '/api/log?n=abc' });
  assert.equal(log.status, 400);
  assert.equal(recvCount(), before);
});

test('in token mode every request without the token gets 401, and the token sets a cookie', async () => {
  const token = new URL(tokenUi.url).searchParams.get('token');
  assert.match(token, /^[0-9a-f]{32}$/);
  for (const path of ['/', '/api/state', '/api/snapshot', '/ws', `/api/state?token=${'0'.repeat(32)}`]) {
    const res = await request(8081, { path });
    assert.equal(res.status, 401, path);
    assert.doesNotMatch(res.body, /link|camera/);
  }
  const first = await request(8081, { path: `/?token=${token}` });
  assert.equal(first.status, 200);
  const cookie = first.headers['set-cookie'][0];
  assert.match(cookie, /HttpOnly/);
  assert.match(cookie, /SameSite=Strict/);
  const next = await request(8081, { headers: { Cookie: cookie.split(';')[0] } });
  assert.equal(next.status, 200);
  assert.equal(JSON.parse(next.body).link.address, ADDR);
});

test('the page takes the token out of the address bar once its cookie holds it', async () => {
  const browser = await launch();
  try {
    const page = await browser.newPage();
    await page.goto(tokenUi.url);
    await until('the token out of the address bar', () => !page.url().includes('token='));
    assert.equal(new URL(page.url()).pathname, '/');
    // The cookie, named by the port, carries it from then on.
    const cookies = await page.context().cookies();
    assert.deepEqual(cookies.map((c) => c.name), ['kolvi_token_8081']);
    const again = await page.reload();
    assert.equal(again.status(), 200);
  } finally {
    await browser.close();
  }
});

test('a recording started through the API is the format kolvi record writes, and downloads', async () => {
  const start = await request(8080, { method: 'POST', path: '/api/record', body: '{"action":"start"}' });
  assert.equal(start.status, 200);
  const sent = await request(8080, { method: 'POST', path: '/api/send', body: '{"cmd":12000,"message":"ReqOpenCamera","payload":{"rtspEncodeType":1}}' });
  assert.equal(sent.status, 200);
  // The answer reaches the recording on the packets' own thread: once the log
  // shows it, it is on file.
  await until('the answer in the log', async () => {
    const log = await request(8080, { path: '/api/log' });
    return /"dir":"in","type":"response","cmd":12000/.test(log.body);
  });
  const stop = await request(8080, { method: 'POST', path: '/api/record', body: '{"action":"stop"}' });
  assert.equal(JSON.parse(stop.body).recording, false);
  const file = await request(8080, { path: '/api/record/file' });
  assert.equal(file.status, 200);
  const lines = file.body.trim().split('\n').map((l) => JSON.parse(l));
  assert.equal(lines[0].format, 'kolvi-recording');
  assert.ok(lines.some((l) => l.dir === 'out' && l.cmd === 12000));
  assert.ok(lines.some((l) => l.dir === 'in' && l.cmd === 12000));
});
