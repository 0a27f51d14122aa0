// The server's access rules and input checks, with plain HTTP requests.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { CASE, launch, log, send, startSim, startUi, until } from './harness.mjs';

const ADDR = '127.0.40.3';
let sim; let ui; let tokenUi;
const recordDir = mkdtempSync(path.join(os.tmpdir(), 'kolvi-ui-'));

before(async () => {
  sim = await startSim(ADDR);
  ui = await startUi(ADDR, 8080, ['--record-dir', recordDir]);
  tokenUi = await startUi(ADDR, 8081, ['--require-token']);
  await until('the link up', async () => (await (await fetch(new URL('api/state', ui.url))).json()).link.state === 'connected');
}, CASE);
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

test('requests from elsewhere are refused with 403', CASE, async () => {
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

test('bad input gets a 4xx with a JSON error and nothing is sent', CASE, async () => {
  const cases = [
    { body: '{"cmd":', status: 400, error: /bad JSON/ },
    { body: '{"cmd":"NoSuchCommand"}', status: 400, error: /NoSuchCommand/ },
    { body: '{"cmd":12000,"message":"NoSuchMessage","payload":{}}', status: 400, error: /NoSuchMessage/ },
    { body: '{"cmd":12000,"message":"ReqOpenCamera","payload":{"rtspEncodeType":"abc"}}', status: 400, error: /rtspEncodeType/ },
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

test('in token mode every request without the token gets 401, and the token sets a cookie', CASE, async () => {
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

test('the page takes the token out of the address bar once its cookie holds it', CASE, async () => {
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

test('a recording started through the API is the format kolvi record writes, and downloads', CASE, async () => {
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

// ReqCancelShootingSchedule {id: "x", password: "hunter2"}, and its bytes.
const secretBytes = Buffer.concat([Buffer.from([0x0a, 1]), Buffer.from('x'), Buffer.from([0x12, 7]), Buffer.from('hunter2')]);
const secretForms = ['hunter2', Buffer.from('hunter2').toString('hex'), secretBytes.toString('hex'), secretBytes.toString('base64')];

test('a request is logged as the message it was sent as, secrets masked, and bytes of no message by their size', CASE, async () => {
  const payload = { id: 'x', password: 'hunter2' };
  const cases = [
    { name: 'a number whose name suggests another message', request: { cmd: 12000, message: 'ReqCancelShootingSchedule', payload }, summary: /^ReqCancelShootingSchedule \{id: "x" password: "\*+"\}$/ },
    { name: 'a number of no name', request: { cmd: 19000, message: 'ReqCancelShootingSchedule', payload }, summary: /^ReqCancelShootingSchedule \{id: "x" password: "\*+"\}$/ },
    { name: 'hex named as a message', request: { cmd: 12000, message: 'ReqCancelShootingSchedule', hex: secretBytes.toString('hex') }, summary: /^ReqCancelShootingSchedule \{id: "x" password: "\*+"\}$/ },
    { name: 'hex of no message', request: { cmd: 12000, hex: secretBytes.toString('hex') }, summary: /^\(sent as no message\)$/ },
    { name: 'hex of no message, a number of no name', request: { cmd: 19000, hex: secretBytes.toString('hex') }, summary: /^\(sent as no message\)$/ },
  ];
  for (const c of cases) {
    await send(ui.url, { ...c.request, noWait: true });
    const out = (await log(ui.url)).filter((e) => e.dir === 'out').pop();
    assert.equal(out.cmd, c.request.cmd, c.name);
    assert.equal(out.size, secretBytes.length, c.name);
    assert.match(out.summary, c.summary, c.name);
  }
  const all = JSON.stringify(await log(ui.url));
  for (const form of secretForms) assert.ok(!all.includes(form), 'the log holds ' + form);
});

test('a reply message decodes the answer it was asked for, and no later one', CASE, async () => {
  const ask = { cmd: 12000, message: 'ReqOpenCamera', payload: { rtspEncodeType: 1 } };
  const plain = await send(ui.url, ask);
  const asked = await send(ui.url, { ...ask, reply: 'ReqGetAllShootingSchedule' });
  const after = await send(ui.url, ask);
  assert.equal(asked.reply.message, 'ReqGetAllShootingSchedule');
  assert.equal(after.reply.message, plain.reply.message);
  // The log shows the answers so too.
  await until('the answers in the log', async () => (await log(ui.url)).filter((e) => e.dir === 'in' && e.type === 'response' && e.cmd === 12000).length >= 3);
  const answers = (await log(ui.url)).filter((e) => e.dir === 'in' && e.type === 'response' && e.cmd === 12000).slice(-3);
  assert.deepEqual(answers.map((e) => e.summary.startsWith('ReqGetAllShootingSchedule')), [false, true, false]);
});

test('a request is logged and recorded before its answer', CASE, async () => {
  const start = await request(8080, { method: 'POST', path: '/api/record', body: '{"action":"start"}' });
  assert.equal(start.status, 200);
  // Many at once, so that answers stream in while requests go out.
  const rounds = 300;
  const ask = { cmd: 12000, message: 'ReqOpenCamera', payload: { rtspEncodeType: 1 } };
  for (let i = 0; i < rounds; i += 30) await Promise.all(Array.from({ length: 30 }, () => send(ui.url, ask)));
  await until('the last answer in the log', async () => (await log(ui.url)).filter((e) => e.dir === 'in' && e.type === 'response').length >= rounds);
  await request(8080, { method: 'POST', path: '/api/record', body: '{"action":"stop"}' });
  const file = await request(8080, { path: '/api/record/file' });
  const recorded = file.body.trim().split('\n').map((l) => JSON.parse(l)).filter((l) => l.cmd === 12000)
    .map((l) => ({ dir: l.dir, type: l.type }));
  const logged = (await log(ui.url)).filter((e) => e.cmd === 12000 && (e.dir === 'out' || e.type === 'response'));
  for (const [what, entries] of [['log', logged], ['recording', recorded]]) {
    let waiting = 0;
    for (const [i, e] of entries.entries()) {
      if (e.dir === 'out') waiting++;
      else if (--waiting < 0) assert.fail(`${what}: answer ${i} before its request`);
    }
  }
  assert.ok(recorded.length >= 2 * rounds);
});
