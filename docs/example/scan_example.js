'use strict';
// A web page that scans with quill_scan: it lists the scanners, reserves the service and reads its
// pulse stream, sets a capability, scans, shows the pages as they come, deskews page 1, makes a
// PDF and offers it as a download, has the service upload the PDF to a server, and releases the
// service.
//
// Address parameters: service (the service's base URL; by default the one scripts/run adds) and
// upload (where the service sends the PDF; by default /upload of the server of this page).

const params = new URLSearchParams(location.search);
const service = params.get('service') || 'http://127.0.0.1:47615/marlune/';
const uploadUrl = params.get('upload') || new URL('upload', location.href).href;

const $ = (id) => document.getElementById(id);
let token = ''; // the reservation's token: every request but info and reserve carries it

// ---- requests ----

// One request; POST when a body is given (an object, sent as JSON), else GET. A refusal (403,
// 404, 413, 500, 503, ...) has no body: the status line says it all.
async function request(path, body, method = body === undefined ? 'GET' : 'POST') {
  const init = { method, headers: {} };
  if (token) init.headers['x-quillscan-token'] = token;
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const response = await fetch(service + path, init);
  if (!response.ok) throw new Error(`${path}: HTTP ${response.status} ${response.statusText}`);
  return response;
}

// A JSON answer; one whose status is not "success" is an error unless the caller takes it.
async function answer(path, body, method, takeFailure = false) {
  const reply = await (await request(path, body, method)).json();
  if (reply.status !== 'success' && !takeFailure) {
    throw new Error(`${path}: ${JSON.stringify(reply)}`);
  }
  return reply;
}

const get = (path) => answer(path);
const post = (path, body) => answer(path, body, 'POST');

// ---- the pulse stream ----

// The answer to reserve stays open while the reservation lasts: its first line is the reserve
// answer, every later line one event; lines of blanks only keep the connection alive.
const listeners = new Set();

function deliver(event) {
  if (event !== null) $('events').textContent += `${JSON.stringify(event)}\n`;
  for (const listener of [...listeners]) listener(event);
}

async function readPulseStream(response) {
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let text = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    text += decoder.decode(value, { stream: true });
    let end;
    while ((end = text.indexOf('\n')) >= 0) {
      const line = text.slice(0, end);
      text = text.slice(end + 1);
      if (line.trim() !== '') deliver(JSON.parse(line));
    }
  }
  // A refused reserve is one plain JSON answer without a line feed.
  if (text.trim() !== '') deliver(JSON.parse(text));
  deliver(null); // the stream has ended
}

// The next event for which test(event) holds. Ask before the request whose event it is.
function nextEvent(test, what) {
  const promise = new Promise((resolve, reject) => {
    const listener = (event) => {
      if (event !== null && !test(event)) return;
      listeners.delete(listener);
      if (event === null) reject(new Error(`the pulse stream ended while waiting for ${what}`));
      else resolve(event);
    };
    listeners.add(listener);
  });
  promise.catch(() => {}); // a wait given up on is no error of its own
  return promise;
}

// ---- showing ----

function step(text) {
  const item = document.createElement('li');
  item.textContent = text;
  $('steps').appendChild(item);
}

function setState(text, state) {
  $('state').textContent = text;
  $('state').dataset.state = state;
  document.body.dataset.state = state;
}

// Shows an image answer (image/get, image/thumbnail) in an <img>.
async function showImage(image, path) {
  const url = URL.createObjectURL(await (await request(path)).blob());
  await new Promise((resolve, reject) => {
    image.onload = resolve;
    image.onerror = () => reject(new Error(`${path}: the browser cannot show it`));
    image.src = url;
  });
}

function addThumbnail(number) {
  const image = document.createElement('img');
  image.alt = `page ${number}`;
  image.title = `page ${number}`;
  $('thumbnails').appendChild(image);
  return showImage(image, `image/thumbnail?number=${number}&size=120`);
}

// ---- the steps ----

async function listScanners() {
  const info = await get('info');
  const devices = info.devices || []; // none when the scanner manager could not list them
  for (const name of devices) {
    const option = new Option(name, name, false, name === info.default_device);
    $('scanner').add(option);
  }
  if (devices.length === 0) throw new Error('the service knows no scanner');
  $('scanner').disabled = false;
  $('scan').disabled = false;
}

async function reserve() {
  const response = await request('reserve', { name: 'Guide_Example', inactive_mins: 10 });
  const first = nextEvent(() => true, 'the reserve answer');
  readPulseStream(response).catch((error) => step(`pulse stream: ${error.message}`));
  const reserved = await first;
  if (reserved.status !== 'success') throw new Error(`reserve: ${JSON.stringify(reserved)}`);
  token = reserved.token;
  step(`reserved; the reservation ends after ${reserved.inactive_limit_mins} idle minutes`);
}

async function release() {
  // Its status event is the last line of the pulse stream, which then ends.
  const ended = nextEvent((event) => event.method === 'release', 'the release event');
  await post('release');
  await ended;
  token = '';
  step('released');
}

// Scans with the scanner's own dialog; each stored page is announced on the pulse stream, and
// the dialog's close ends the scan. The numbers of the new pages.
async function scanPages() {
  const opened = await post('twain/source/open', { name: $('scanner').value });
  // Capability values are numbers: ICAP_PIXELTYPE 0 black and white, 1 gray, 2 colour.
  await post('twain/capabilities/set', {
    ICAP_PIXELTYPE: Number($('pixeltype').value),
    ICAP_XRESOLUTION: 150,
    ICAP_YRESOLUTION: 150,
  });
  step(`opened ${opened.device}, set its pixel type and resolution`);

  const pages = [];
  const thumbnails = [];
  const onPage = (event) => {
    if (event === null || event.method !== 'twain/source/enable' || !event.data) return;
    pages.push(event.data.image_count);
    thumbnails.push(addThumbnail(event.data.image_count));
  };
  listeners.add(onPage);
  const closed = nextEvent((event) => event.data === 'ui closed', 'the end of the scan');
  try {
    await post('twain/source/enable', { show_ui: true });
    await closed;
  } finally {
    listeners.delete(onPage);
  }
  await Promise.all(thumbnails);
  if (pages.length === 0) throw new Error('the scanner gave no pages');
  step(`scanned ${pages.length} pages`);
  return pages;
}

// Page 1 at full size, then deskewed: a transform stores its result as a new page. The number of
// the page to put first.
async function deskewFirstPage(first) {
  await showImage($('page'), `image/get?number=${first}`);
  const deskewed = await answer('image/transform', { number: first, operation: 'deskew' }, 'POST',
    true);
  if (deskewed.status !== 'success') {
    step(`page ${first} stays as it is: ${deskewed.description || deskewed.error}`);
    return first;
  }
  await showImage($('page'), `image/get?number=${deskewed.image_index}`);
  await addThumbnail(deskewed.image_index);
  step(`deskewed page ${first} into page ${deskewed.image_index}`);
  return deskewed.image_index;
}

// A PDF of the pages, offered as a download. Output names take only letters, digits and _.
async function makePdf(images) {
  const name = 'guide_scan';
  const made = await post('output/create', { images, format: 'pdf', name, overwrite: true });
  const pdf = await (await request(`output/get?name=${name}&base64=false`)).blob();
  const link = document.createElement('a');
  link.id = 'download';
  link.href = URL.createObjectURL(pdf);
  link.download = 'scan.pdf';
  link.textContent = `Download the PDF (${made.num_pages} pages, ${pdf.size} bytes)`;
  $('result').replaceChildren(link);
  step(`made the PDF ${name}`);
  return name;
}

// The service sends the output to a server itself. When the server answers 200 with a body, that
// body is the answer; the transfer's end is also an event on the pulse stream.
async function upload(name) {
  const ended = nextEvent((event) => event.method === 'output/upload' && 'status' in event,
    'the end of the upload');
  const response = await request('output/upload', {
    name,
    url: uploadUrl,
    method: 'post',
    headers: { 'Content-Type': 'application/pdf' },
  });
  const reply = await response.text();
  const end = await ended;
  if (end.status !== 'success') throw new Error(`output/upload: ${JSON.stringify(end)}`);
  const own = response.headers.get('Content-Type') === 'application/json' ? JSON.parse(reply) : {};
  if (own.method === 'output/upload' && own.status !== 'success') {
    throw new Error(`output/upload: ${reply}`);
  }
  step(`uploaded to ${uploadUrl}; the server answered ${reply}`);
}

async function scan() {
  $('thumbnails').replaceChildren();
  $('steps').replaceChildren();
  $('result').replaceChildren();
  await reserve();
  try {
    const pages = await scanPages();
    const first = await deskewFirstPage(pages[0]);
    const name = await makePdf([first, ...pages.slice(1)]);
    await upload(name);
  } finally {
    await release();
  }
}

$('scan').addEventListener('click', async () => {
  $('scan').disabled = true;
  setState('Scanning...', 'running');
  try {
    await scan();
    setState('Done: the pages are below, the PDF is ready to download.', 'done');
  } catch (error) {
    setState(`Failed: ${error.message}`, 'failed');
  }
  $('scan').disabled = false;
});

listScanners().then(
  () => setState('Pick a scanner and press Scan.', 'ready'),
  (error) => setState(`No scanners: ${error.message} (is the service running at ${service}?)`,
    'failed'));
