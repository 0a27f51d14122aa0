// The page of `kolvi ui`. Everything from the server or the telescope is put in
// the page with textContent, never parsed as HTML.
'use strict';

const LOG_CAP = 500;
const STALL_MS = 5000;
const $ = (id) => document.getElementById(id);

// The first URL's token is in the cookie now: out of the address bar and history.
if (new URLSearchParams(location.search).has('token')) history.replaceState(null, '', location.pathname + location.hash);

// "1 viewer", "2 viewers".
function plural(n, word) {
  return n + ' ' + word + (Number(n) === 1 ? '' : 's');
}

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

// --- Connection -------------------------------------------------------------

let link = null;
// Why the link is down, as the server names it.
const DOWN_WORDS = { 'no answer': 'no answer from the telescope', refused: 'refused by the telescope' };
function showLink(l) {
  link = l;
  const pill = $('link');
  pill.dataset.state = l.state;
  pill.textContent = l.state;
  let detail = l.address;
  if (l.state === 'connected') detail += ' · up ' + l.uptime + ' s';
  else {
    // The time since the telescope was last heard, counted on by the page.
    if (typeof l.sinceHeard === 'number') {
      detail += ' · down ' + Math.floor(l.sinceHeard) + ' s' + (DOWN_WORDS[l.down] ? ', ' + DOWN_WORDS[l.down] : '');
    }
    detail += ' · try ' + l.attempt + (l.cause ? ' · ' + l.cause : '');
  }
  if (l.drops) detail += ' · ' + plural(l.drops, 'drop');
  $('link-detail').textContent = detail;
}

// --- State ------------------------------------------------------------------

// The rate of each command over the last minute, sampled once a second, drawn as
// a sparkline beside the rate once it has changed.
const rates = new Map();
const SVG = 'http://www.w3.org/2000/svg';
function sparkline(values) {
  const max = Math.max(...values) || 1;
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('class', 'spark');
  svg.setAttribute('viewBox', '0 0 60 16');
  svg.setAttribute('data-testid', 'spark');
  const line = document.createElementNS(SVG, 'polyline');
  const points = values.map((x, i) => `${60 - (values.length - 1 - i)},${16 - (15 * x) / max}`);
  line.setAttribute('points', points.join(' '));
  svg.appendChild(line);
  return svg;
}
setInterval(() => {
  for (const [cmd, h] of rates) {
    h.values.push(h.now);
    if (h.values.length > 60) h.values.shift();
    const cell = stateRows.get(cmd)?.cells[3];
    if (!cell) continue;
    cell.querySelector('.spark')?.remove();
    if (h.values.some((x) => x !== h.values[0])) cell.appendChild(sparkline(h.values));
  }
}, 1000);

const stateRows = new Map();
function showCommand(c) {
  let row = stateRows.get(c.cmd);
  if (!row) {
    row = el('tr');
    row.dataset.cmd = c.cmd;
    for (const k of ['cmd', 'name', 'count', 'rate', 'time', 'last']) row.appendChild(el('td', '', k));
    row.cells[2].dataset.label = ' packets';
    row.cells[3].dataset.label = '/s';
    const body = $('state').tBodies[0];
    const after = [...body.rows].find((r) => Number(r.dataset.cmd) > c.cmd);
    body.insertBefore(row, after || null);
    stateRows.set(c.cmd, row);
  }
  const cells = row.cells;
  cells[0].textContent = c.cmd;
  cells[1].textContent = c.name || '';
  cells[2].textContent = c.count;
  const spark = cells[3].querySelector('.spark');
  cells[3].textContent = c.rate;
  if (spark) cells[3].appendChild(spark);
  if (!rates.has(c.cmd)) rates.set(c.cmd, { values: [], now: 0 });
  rates.get(c.cmd).now = Number(c.rate);
  cells[4].textContent = c.last.time || '';
  const shown = c.last.decoded !== undefined
    ? (c.last.message + ' ' + JSON.stringify(c.last.decoded))
    : (c.last.data ? 'data ' + c.last.data : '');
  cells[5].textContent = shown;
}

// --- Log --------------------------------------------------------------------

let logPaused = false;
let logHeld = [];
let logSkipped = 0;
function logMatches(e, filter) {
  if (!filter) return true;
  const f = filter.toLowerCase();
  return [e.name, e.cmd, e.type, e.dir, e.summary].some((v) => v !== undefined && String(v).toLowerCase().includes(f));
}
// The log follows new rows while it is scrolled to its end, and holds still
// once the user has scrolled up to read.
function logAtEnd(body) {
  return body.scrollTop + body.clientHeight >= body.scrollHeight - 4;
}
function showLogCount() {
  const rows = $('log').tBodies[0].rows;
  const shown = [...rows].filter((r) => !r.hidden).length;
  $('log-count').textContent = (shown === rows.length ? shown : shown + ' of ' + rows.length) + ' shown' +
    (logSkipped ? ', ' + logSkipped + ' passed over' : '');
}
function addLogRows(entries) {
  const body = $('log').tBodies[0];
  const filter = $('log-filter').value.trim();
  const follow = logAtEnd(body);
  for (const e of entries) {
    const row = el('tr', undefined, e.dir === 'link' ? 'link' : '');
    row.logEntry = e;
    for (const v of [e.time, e.dir, e.type || '', e.cmd === undefined ? '' : e.cmd, e.name || '', e.size === undefined ? '' : e.size, e.summary]) {
      row.appendChild(el('td', v));
    }
    row.cells[5].className = 'size';
    row.cells[6].className = 'summary';
    row.hidden = !logMatches(e, filter);
    body.appendChild(row);
  }
  const height = body.scrollHeight;
  while (body.rows.length > LOG_CAP) body.deleteRow(0);
  if (follow) body.scrollTop = body.scrollHeight;
  else body.scrollTop -= height - body.scrollHeight;  // the rows read stay in place
  showLogCount();
}
function onLog(m) {
  logSkipped += m.skipped || 0;
  if (logPaused) {
    logHeld = logHeld.concat(m.entries).slice(-LOG_CAP);
    return;
  }
  addLogRows(m.entries);
}
$('log-pause').addEventListener('change', (ev) => {
  logPaused = ev.target.checked;
  if (!logPaused) { addLogRows(logHeld); logHeld = []; }
});
$('log-filter').addEventListener('input', () => {
  const filter = $('log-filter').value.trim();
  for (const row of $('log').tBodies[0].rows) row.hidden = !logMatches(row.logEntry, filter);
  showLogCount();
});

// --- Record -----------------------------------------------------------------

function showRecord(r) {
  $('record-status').textContent = (r.recording ? 'recording ' : (r.file ? 'last: ' : 'not recording')) +
    (r.file ? r.file + ' (' + r.messages + ' messages)' : '') + (r.error ? ' · ' + r.error : '');
  $('record-start').disabled = r.recording;
  $('record-stop').disabled = !r.recording;
  $('record-file').hidden = !r.file;
}
async function recordAction(action) {
  const res = await fetch('api/record', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ action }) });
  const body = await res.json();
  if (res.ok) showRecord(body); else $('record-status').textContent = body.error;
}
$('record-start').addEventListener('click', () => recordAction('start'));
$('record-stop').addEventListener('click', () => recordAction('stop'));

// --- Push socket ------------------------------------------------------------

function connectPush() {
  const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws');
  ws.onmessage = (ev) => {
    const m = JSON.parse(ev.data);
    if (m.type === 'hello') {
      showLink(m.link);
      m.commands.forEach(showCommand);
      showRecord(m.record);
      camera.server = m.camera;
      showUpstream();
    } else if (m.type === 'link') showLink(m.link);
    else if (m.type === 'state') m.commands.forEach(showCommand);
    else if (m.type === 'log') onLog(m);
    else if (m.type === 'camera') { camera.server = m.camera; showUpstream(); showRecord(m.record); }
  };
  ws.onclose = () => {
    $('link').dataset.state = 'error';
    $('link').textContent = 'page disconnected';
    setTimeout(connectPush, 1000);
  };
}

// --- Camera -----------------------------------------------------------------
// The relayed stream is read with fetch, so that each frame is counted, a stall
// is seen, and the connection is closed at once while the page is hidden.

const camera = { abort: null, frames: 0, lastFrame: 0, url: null, server: null, fpsFrames: 0, retry: 500 };

function setCamera(state, detail) {
  $('camera-state').dataset.state = state;
  $('camera-state').textContent = state;
  if (detail !== undefined) $('camera-detail').textContent = detail;
}

function indexOf(buf, len, pattern, from) {
  outer: for (let i = from; i + pattern.length <= len; i++) {
    for (let j = 0; j < pattern.length; j++) if (buf[i + j] !== pattern[j]) continue outer;
    return i;
  }
  return -1;
}

const CRLF2 = [13, 10, 13, 10];
async function readStream(signal) {
  const res = await fetch('api/stream', { signal, cache: 'no-store' });
  if (!res.ok || !res.body) throw new Error('HTTP ' + res.status);
  const reader = res.body.getReader();
  let buf = new Uint8Array(1 << 16);
  let len = 0;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) throw new Error('the stream ended');
    if (len + value.length > buf.length) {
      const bigger = new Uint8Array(Math.max(buf.length * 2, len + value.length));
      bigger.set(buf.subarray(0, len));
      buf = bigger;
    }
    buf.set(value, len);
    len += value.length;
    for (;;) {
      const end = indexOf(buf, len, CRLF2, 0);
      if (end < 0) break;
      const head = new TextDecoder().decode(buf.subarray(0, end));
      const m = /content-length:\s*(\d+)/i.exec(head);
      if (!m) throw new Error('a part without its length');
      const size = Number(m[1]);
      const start = end + 4;
      if (len < start + size + 2) break;
      showFrame(buf.slice(start, start + size));
      buf.copyWithin(0, start + size + 2, len);
      len -= start + size + 2;
    }
  }
}

function showFrame(bytes) {
  const url = URL.createObjectURL(new Blob([bytes], { type: 'image/jpeg' }));
  const img = $('camera');
  const old = camera.url;
  camera.url = url;
  img.src = url;
  if (old) setTimeout(() => URL.revokeObjectURL(old), 1000);
  camera.frames++;
  camera.fpsFrames++;
  camera.lastFrame = performance.now();
  camera.retry = 500;
  if ($('camera-state').dataset.state !== 'loaded') setCamera('loaded', '');
}

function startCamera() {
  if (camera.abort || document.hidden) return;
  const controller = new AbortController();
  camera.abort = controller;
  camera.lastFrame = performance.now();
  setCamera('loading');
  readStream(controller.signal).catch((err) => {
    if (controller.signal.aborted) return;
    camera.abort = null;
    setCamera('error', String(err.message || err));
    setTimeout(startCamera, camera.retry);
    camera.retry = Math.min(camera.retry * 2, 5000);
  });
}

function stopCamera() {
  if (camera.abort) camera.abort.abort();
  camera.abort = null;
  setCamera('hidden', 'paused while the page is hidden');
}

document.addEventListener('visibilitychange', () => {
  if (document.hidden) stopCamera(); else startCamera();
});

// The server's side of the stream, and what it means for the tile: frames
// that stopped because the upstream failed are no "loaded" stream, even while
// the page's own connection to the server stays open.
function showUpstream() {
  const s = camera.server;
  if (!s) return;
  const state = $('camera-state').dataset.state;
  const quiet = performance.now() - camera.lastFrame > 1000;
  if (camera.abort && s.upstream !== 'open' && (state === 'loaded' || state === 'loading' || state === 'stalled')) {
    if (s.error) setCamera('error');
    else if (state === 'loaded' && quiet) setCamera('loading');
  }
  $('camera-detail').textContent = 'upstream ' + s.upstream + ', ' + plural(s.viewers, 'viewer') +
    (s.error ? ' · ' + s.error : '');
}

setInterval(() => {
  $('camera-fps').textContent = camera.fpsFrames + ' fps';
  camera.fpsFrames = 0;
  const state = $('camera-state').dataset.state;
  if (camera.abort && (state === 'loaded' || state === 'loading') && performance.now() - camera.lastFrame > STALL_MS) {
    setCamera('stalled', 'no frame for ' + STALL_MS / 1000 + ' s');
  }
  showUpstream();
  if (link && link.state === 'connected') { link.uptime++; showLink(link); }
  else if (link && typeof link.sinceHeard === 'number') { link.sinceHeard++; showLink(link); }
}, 1000);

// --- Request form -----------------------------------------------------------

const INT_RANGES = {
  int32: [-(2n ** 31n), 2n ** 31n - 1n], sint32: [-(2n ** 31n), 2n ** 31n - 1n], sfixed32: [-(2n ** 31n), 2n ** 31n - 1n],
  uint32: [0n, 2n ** 32n - 1n], fixed32: [0n, 2n ** 32n - 1n],
  int64: [-(2n ** 63n), 2n ** 63n - 1n], sint64: [-(2n ** 63n), 2n ** 63n - 1n], sfixed64: [-(2n ** 63n), 2n ** 63n - 1n],
  uint64: [0n, 2n ** 64n - 1n], fixed64: [0n, 2n ** 64n - 1n],
};
const MAX_DEPTH = 5;
let schema = null;

function hexToBase64(hex) {
  let bin = '';
  for (let i = 0; i < hex.length; i += 2) bin += String.fromCharCode(parseInt(hex.substr(i, 2), 16));
  return btoa(bin);
}

// A control for one value of a field; its read() gives the JSON value or throws.
function valueControl(field, path, depth) {
  if (field.type === 'message') return messageControl(schema.types[field.message], path, depth + 1);
  let input;
  if (field.type === 'bool') {
    input = el('select');
    for (const v of ['', 'true', 'false']) input.appendChild(el('option', v));
  } else if (field.type === 'enum') {
    input = el('select');
    input.appendChild(el('option', ''));
    for (const v of schema.enums[field.enum] || []) input.appendChild(el('option', v.name));
  } else {
    input = el('input');
    input.placeholder = field.type === 'bytes' ? 'hex' : field.type;
    if (field.secret) input.type = 'password';  // masked in the log too
  }
  input.dataset.field = path;
  input.dataset.testid = 'field-' + path;
  input.read = () => {
    const v = input.value.trim();
    input.classList.remove('bad');
    if (v === '') return undefined;
    const fail = (why) => { input.classList.add('bad'); throw new Error(path + ': ' + why); };
    if (field.type === 'bool') return v === 'true';
    if (field.type === 'enum') return v;
    if (field.type === 'string') return input.value;
    if (field.type === 'bytes') {
      if (!/^([0-9a-fA-F]{2})*$/.test(v)) fail('not hexadecimal bytes');
      return hexToBase64(v);
    }
    if (field.type === 'float' || field.type === 'double') {
      const n = Number(v);
      if (!/^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(v) || !Number.isFinite(n)) fail('not a number');
      return n;
    }
    const range = INT_RANGES[field.type];
    if (range) {
      if (!/^-?\d+$/.test(v)) fail('not an integer (' + field.type + ')');
      const n = BigInt(v);
      if (n < range[0] || n > range[1]) fail('out of the range of ' + field.type);
      return field.type.endsWith('64') ? v : Number(v);
    }
    return v;
  };
  return input;
}

function fieldControl(field, path, depth) {
  const wrap = el('div');
  const label = el('label');
  label.appendChild(el('span', field.name + (field.repeated ? ' []' : '') + ' (' + (field.message || field.enum || field.type) + ')'));
  wrap.appendChild(label);
  if (field.type === 'message' && depth >= MAX_DEPTH) {
    wrap.read = () => undefined;
    return wrap;
  }
  if (!field.repeated) {
    const c = valueControl(field, path, depth);
    (field.type === 'message' ? wrap : label).appendChild(c);
    wrap.read = () => c.read();
    return wrap;
  }
  const items = [];
  const list = el('div');
  const add = el('button', '+');
  add.type = 'button';
  add.addEventListener('click', () => {
    const c = valueControl(field, path + '[' + items.length + ']', depth);
    items.push(c);
    list.appendChild(c);
  });
  label.appendChild(add);
  wrap.appendChild(list);
  wrap.read = () => {
    const values = items.map((c) => c.read()).filter((v) => v !== undefined);
    return values.length ? values : undefined;
  };
  return wrap;
}

function messageControl(type, path, depth) {
  const set = el('fieldset');
  set.appendChild(el('legend', type.name));
  const controls = type.fields.map((f) => {
    const c = fieldControl(f, path ? path + '.' + f.name : f.name, depth);
    set.appendChild(c);
    return [f, c];
  });
  set.read = () => {
    const out = {};
    for (const [f, c] of controls) {
      const v = c.read();
      if (v !== undefined) out[f.json] = v;
    }
    return Object.keys(out).length || depth === 0 ? out : undefined;
  };
  return set;
}

async function loadMessage(name) {
  if (schema && schema.name === name) return;
  const fields = $('fields');
  fields.replaceChildren();
  schema = null;
  if (!name) return;
  const res = await fetch('api/message?name=' + encodeURIComponent(name));
  const body = await res.json();
  if (!res.ok) { $('request-error').textContent = body.error; return; }
  $('request-error').textContent = '';
  schema = body;
  const form = messageControl(schema.types[schema.full], '', 0);
  form.id = 'message-form';
  fields.appendChild(form);
}

// A command's request message as its name suggests; offered first, never forced.
const requestByName = new Map();
let messageGuessed = false;

$('cmd').addEventListener('change', () => {
  const guess = requestByName.get($('cmd').value.trim().toLowerCase());
  if (!guess || ($('message').value.trim() && !messageGuessed)) return;
  $('message').value = guess;
  $('message').title = 'by name: a guess from the command\'s name';
  messageGuessed = true;
  loadMessage(guess);
});

async function loadLists() {
  const [commands, messages] = await Promise.all([fetch('api/commands').then((r) => r.json()), fetch('api/messages').then((r) => r.json())]);
  for (const c of commands) {
    const o = el('option');
    o.value = c.name;
    o.textContent = c.cmd + (c.request ? ' · ' + c.request + ' (by name)' : '');
    $('cmd-list').appendChild(o);
    // Typed by name or by number.
    if (c.request) {
      requestByName.set(c.name.toLowerCase(), c.request);
      requestByName.set(String(c.cmd), c.request);
    }
  }
  for (const m of messages) {
    const o = el('option');
    o.value = m;
    $('message-list').appendChild(o);
  }
}

$('message').addEventListener('change', () => {
  messageGuessed = false;
  loadMessage($('message').value.trim());
});
$('mode').addEventListener('change', () => {
  const mode = $('mode').value;
  $('fields').hidden = mode !== 'form';
  $('raw').hidden = mode === 'form';
  $('raw').placeholder = mode === 'hex' ? '0801' : '{"field": 1}';
});

$('request-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const error = $('request-error');
  error.textContent = '';
  const cmdText = $('cmd').value.trim();
  const request = { cmd: /^\d+$/.test(cmdText) ? Number(cmdText) : cmdText };
  const message = $('message').value.trim();
  const reply = $('reply').value.trim();
  if (reply) request.reply = reply;
  try {
    const mode = $('mode').value;
    if (mode === 'hex') {
      const hex = $('raw').value.replace(/\s+/g, '');
      if (!/^([0-9a-fA-F]{2})*$/.test(hex)) throw new Error('hex: not hexadecimal bytes');
      if (hex) request.hex = hex;
      if (message) request.message = message;  // the bytes are shown as it in the log
    } else if (message) {
      request.message = message;
      if (mode === 'json') {
        try { request.payload = JSON.parse($('raw').value || '{}'); } catch (e) { throw new Error('payload: bad JSON: ' + e.message); }
      } else {
        if (!schema || schema.name !== message) await loadMessage(message);
        const form = $('message-form');
        if (!form) throw new Error('message: unknown');
        request.payload = form.read();
      }
    }
  } catch (e) {
    error.textContent = e.message;
    return;
  }
  $('send').disabled = true;
  try {
    const res = await fetch('api/send', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(request) });
    const body = await res.json();
    if (!res.ok) { error.textContent = body.error; $('reply-out').textContent = ''; return; }
    $('reply-out').textContent = JSON.stringify(body.reply || body, null, 2);
  } catch (e) {
    error.textContent = String(e.message || e);
  } finally {
    $('send').disabled = false;
  }
});

// --- Start ------------------------------------------------------------------

fetch('api/log?n=' + LOG_CAP).then((r) => r.json()).then(addLogRows).catch(() => {});
loadLists().catch((e) => { $('request-error').textContent = String(e); });
connectPush();
startCamera();
