'use strict';
// A web page that scans with quill_scan as a web application does: it lists the scanners,
// reserves the service and follows its pulse stream, scans the feeder's sheets, shows the pages,
// makes a TIFF and a PDF document of them and lets the service go again. Every request crosses
// origins, so the browser's own rules (preflight, allowed origins, the token header) decide
// whether it works.
//
// Query parameters: service (the service's base URL, ending in "/marlune/"), scanner (the name
// of the scanner to use), pages (the number of sheets in its feeder).
//
// Each step's result is written into the page and into window.quillResults:
// {done, steps: [{name, ok, detail, rejected}]}; rejected is set when the browser refused the
// answer (the fetch promise rejected) rather than the service answering with an error.

const params = new URLSearchParams(location.search);
const service = params.get('service') || '';
const scanner = params.get('scanner') || '';
const pageCount = Number(params.get('pages') || 0);
const stepLimitMs = 15000;

const results = { done: false, steps: [] };
window.quillResults = results;

class StepFailure extends Error {
  constructor(message, rejected) {
    super(message);
    this.rejected = rejected === true;
  }
}

function check(condition, message) {
  if (!condition) throw new StepFailure(message);
}

function describe(value) {
  return JSON.stringify(value);
}

function withLimit(promise, ms, what) {
  let timer;
  const limit = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new StepFailure(`${what}: nothing within ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// ---- requests ----

let token = '';

// One request to the service; answers other than 200 fail the step.
async function request(path, options) {
  const init = { method: options.method || 'GET', headers: {} };
  if (options.token) init.headers['x-quillscan-token'] = token;
  if (options.json !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(options.json);
  }
  let response;
  try {
    response = await fetch(service + path, init);
  } catch (error) {
    throw new StepFailure(`${init.method} ${path}: the browser refused the answer (${error})`, true);
  }
  check(response.ok, `${init.method} ${path}: HTTP ${response.status} ${response.statusText}`);
  return response;
}

// A request whose answer is a JSON object about method; status "success" is required unless
// any status will do.
async function requestJson(path, options, anyStatus) {
  const response = await request(path, options);
  const type = response.headers.get('Content-Type');
  check(type === 'application/json', `${path}: content type ${type}`);
  const answer = await response.json();
  const method = path.split('?')[0];
  check(answer.method === method, `${path}: answer about ${describe(answer.method)}`);
  if (!anyStatus) check(answer.status === 'success', `${path}: ${describe(answer)}`);
  return answer;
}

const getJson = (path) => requestJson(path, { token: true });
const postJson = (path, body) => requestJson(path, { method: 'POST', token: true, json: body });
// twain/source/disable, twain/source/close and release take no body.
const postBare = (path) => requestJson(path, { method: 'POST', token: true });

// ---- the pulse stream ----

// The never-ending answer of reserve, read line by line as it comes: one JSON event a line,
// lines of blanks are keep-alives.
class PulseStream {
  constructor(response) {
    this.reader = response.body.getReader();
    this.decoder = new TextDecoder();
    this.text = '';
    this.events = [];
    this.seen = [];
    this.ended = false;
    this.error = null;
    this.wake = null;
    this.pump();
  }

  async pump() {
    try {
      for (;;) {
        const { value, done } = await this.reader.read();
        if (done) break;
        this.text += this.decoder.decode(value, { stream: true });
        let end;
        while ((end = this.text.indexOf('\n')) >= 0) {
          this.take(this.text.slice(0, end));
          this.text = this.text.slice(end + 1);
        }
      }
      // A refused reserve is a plain answer: one object without a line feed.
      this.take(this.text);
    } catch (error) {
      this.error = `${error}`;
    }
    this.ended = true;
    this.notify();
  }

  take(line) {
    if (line.trim() === '') return;
    try {
      this.events.push(JSON.parse(line));
    } catch (error) {
      this.error = `a line that is not JSON: ${line}`;
    }
    this.notify();
  }

  notify() {
    if (this.wake) {
      const wake = this.wake;
      this.wake = null;
      wake();
    }
  }

  changed() {
    return new Promise((resolve) => { this.wake = resolve; });
  }

  // The next event that matches; the events before it are passed over (kept in seen).
  async next(matches, what) {
    for (;;) {
      while (this.events.length > 0) {
        const event = this.events.shift();
        this.seen.push(event);
        if (matches(event)) return event;
      }
      check(this.error === null, `pulse stream while waiting for ${what}: ${this.error}`);
      check(!this.ended, `the pulse stream ended while waiting for ${what}`);
      await this.changed();
    }
  }

  async end() {
    while (!this.ended) await this.changed();
    check(this.error === null, `pulse stream: ${this.error}`);
  }
}

let pulse = null;

// ---- the steps ----

const pageInfo = [];

function showPage(number, blob) {
  const image = document.createElement('img');
  image.alt = `page ${number}`;
  const url = URL.createObjectURL(blob);
  document.getElementById('pages').appendChild(image);
  return new Promise((resolve, reject) => {
    image.onload = () => resolve(image);
    image.onerror = () => reject(new StepFailure(`page ${number}: the browser cannot show it`));
    image.src = url;
  });
}

// Two steps: output/create makes an output of every page in format, and output/get fetches it
// back whole; its bytes must be as many as output/create counted and begin with magic.
function outputSteps(format, contentType, magic) {
  const name = `scanned_${format}`;
  let size = 0;
  return [
    [`output/create ${format}`, async () => {
      const images = Array.from({ length: pageCount }, (_, index) => index + 1);
      const answer = await postJson('output/create', { images, format, name });
      check(answer.name === name && answer.num_pages === pageCount && answer.size > 0,
            `output/create ${format}: ${describe(answer)}`);
      size = answer.size;
      return `${answer.num_pages} pages, ${answer.size} bytes`;
    }],

    [`output/get ${format}`, async () => {
      const path = `output/get?name=${name}&base64=false`;
      const response = await request(path, { token: true });
      const type = response.headers.get('Content-Type');
      if (type !== contentType) {
        throw new StepFailure(`${path}: type ${type}: ${(await response.text()).slice(0, 300)}`);
      }
      const bytes = new Uint8Array(await response.arrayBuffer());
      check(bytes.length === size, `${path}: ${bytes.length} bytes, output/create said ${size}`);
      const first = String.fromCharCode(...bytes.subarray(0, magic.length));
      check(first === magic, `${path}: the file begins with ${describe(first)}`);
      return `${type}, ${bytes.length} bytes beginning with ${describe(first)}`;
    }],
  ];
}

const steps = [
  ['info', async () => {
    const answer = await requestJson('info', {});
    check(Array.isArray(answer.devices) && answer.devices.includes(scanner),
          `info: no scanner ${describe(scanner)} in ${describe(answer.devices)}`);
    return `devices ${describe(answer.devices)}, default ${describe(answer.default_device)}`;
  }],

  ['reserve', async () => {
    const response = await request('reserve', { method: 'POST', json: { name: 'Scan_Page' } });
    pulse = new PulseStream(response);
    const first = await pulse.next(() => true, 'the reserve answer');
    check(first.method === 'reserve' && first.status === 'success',
          `reserve: ${describe(first)}`);
    check(/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/.test(first.token),
          `reserve: token ${describe(first.token)}`);
    token = first.token;
    return `token received, inactive limit ${first.inactive_limit_mins} min`;
  }],

  ['open', async () => {
    const answer = await postJson('twain/source/open', { name: scanner });
    check(answer.device === scanner, `open: device ${describe(answer.device)}`);
    return `opened ${answer.device}`;
  }],

  ['enable', async () => {
    await postJson('twain/source/enable', {});
    const isEnable = (event) => event.method === 'twain/source/enable';
    const status = await pulse.next((e) => isEnable(e) && 'status' in e, 'the enable status');
    check(status.status === 'success', `enable status event ${describe(status)}`);
    for (let page = 1; page <= pageCount; page++) {
      const event = await pulse.next((e) => isEnable(e) && 'data' in e, `page event ${page}`);
      check(event.data.image_count === page && event.data.scanned_count === page,
            `page event ${page}: ${describe(event)}`);
    }
    return `${pageCount} page events`;
  }],

  ['disable', async () => {
    await postBare('twain/source/disable');
    // The scanner thread disables the source soon after the answer.
    const until = Date.now() + stepLimitMs / 2;
    while (Date.now() < until) {
      const count = await getJson('image/count');
      if (!count.scanner_enabled) return 'source disabled';
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    throw new StepFailure('disable: image/count still says the scanner is enabled');
  }],

  ['image/count', async () => {
    const answer = await getJson('image/count');
    check(answer.image_count === pageCount, `image/count: ${describe(answer)}`);
    return `${answer.image_count} pages stored`;
  }],

  ['close', async () => {
    await postBare('twain/source/close');
    return 'source closed';
  }],

  ['image/info', async () => {
    for (let page = 1; page <= pageCount; page++) {
      const answer = await getJson(`image/info?number=${page}`);
      check(answer.width > 0 && answer.length > 0, `image/info ${page}: ${describe(answer)}`);
      pageInfo[page] = answer;
    }
    return pageInfo.slice(1).map((info) => `${info.width}x${info.length}`).join(', ');
  }],

  ['image/get', async () => {
    const shown = [];
    for (let page = 1; page <= pageCount; page++) {
      const response = await request(`image/get?number=${page}`, { token: true });
      const type = response.headers.get('Content-Type');
      check(type === 'image/png' || type === 'image/jpeg', `image/get ${page}: type ${type}`);
      const image = await showPage(page, await response.blob());
      const info = pageInfo[page];
      check(image.naturalWidth === info.width && image.naturalHeight === info.length,
            `page ${page} shows ${image.naturalWidth}x${image.naturalHeight}, ` +
            `image/info says ${info.width}x${info.length}`);
      shown.push(`${type} ${image.naturalWidth}x${image.naturalHeight}`);
    }
    return shown.join(', ');
  }],

  ...outputSteps('tiff', 'image/tiff', 'II*\0'),
  ...outputSteps('pdf', 'application/pdf', '%PDF-'),

  ['release', async () => {
    await postBare('release');
    const event = await pulse.next((e) => e.method === 'release', 'the release status');
    check(event.status === 'success', `release status event ${describe(event)}`);
    await pulse.end();
    return `stream ended after ${pulse.seen.length} events`;
  }],
];

// ---- running and showing ----

function show(entry, item) {
  item.className = entry.ok ? 'ok' : (entry.detail === 'running' ? 'running' : 'failed');
  item.textContent = '';
  const name = document.createElement('span');
  name.textContent = `${entry.name}: `;
  const verdict = document.createElement('span');
  verdict.className = 'verdict';
  verdict.textContent = entry.ok ? 'ok' : (entry.detail === 'running' ? 'running' : 'FAILED');
  const detail = document.createElement('span');
  detail.className = 'detail';
  detail.textContent = entry.detail === 'running' ? '' : ` (${entry.detail})`;
  item.append(name, verdict, detail);
}

async function run() {
  const list = document.getElementById('steps');
  const summary = document.getElementById('summary');
  let failed = null;
  for (const [name, body] of steps) {
    const entry = { name, ok: false, detail: 'running', rejected: false };
    results.steps.push(entry);
    const item = document.createElement('li');
    list.appendChild(item);
    show(entry, item);
    try {
      entry.detail = String(await withLimit(body(), stepLimitMs, name));
      entry.ok = true;
    } catch (error) {
      entry.detail = error instanceof StepFailure ? error.message : `${name}: ${error}`;
      entry.rejected = error instanceof StepFailure && error.rejected;
      failed = entry;
    }
    show(entry, item);
    if (failed) break;
  }
  summary.className = failed ? 'failed' : 'passed';
  summary.textContent = failed ? `failed at step ${failed.name}` : `all ${steps.length} steps passed`;
  results.done = true;
}

run();
