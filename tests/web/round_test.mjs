// SPDX-License-Identifier: GPL-3.0-or-later
// A whole round of the browser game in headless Chromium, as a player plays it: a
// mode, the start, twenty answers by clicks at tile centres (each answer's flash seen
// in the canvas), a name with Windows-1252 letters typed into the field, the upload,
// the wide view with the service's page, the three top lists and Retry. Once with the
// mouse at device scale 1, once with touch on a 390 x 844 phone viewport at scale 3.
// Checks the pace (61 passes a second), the start countdown and the widening from the
// page's frame trace, and the query bytes against the protocol.
// Usage: node round_test.mjs WEBROOT SERVICE_BINARY
// With SUMSPRINT_WEB_SHOTS=DIR the phone's screenshots the README shows go to DIR.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fail, log, tempFolder, waitFor, startService, startFrontServer, launchBrowser, watchConsole } from './harness.mjs';

const [webroot, serviceBinary] = process.argv.slice(2);
if (!webroot || !serviceBinary) fail('usage: round_test.mjs WEBROOT SERVICE_BINARY');
if (!fs.existsSync(path.join(webroot, 'index.html'))) fail('no web root at ' + webroot + ': run scripts/build-web');

const shots = process.env.SUMSPRINT_WEB_SHOTS;
const NAME = 'Zoë Müller €';  // ë ü and the euro sign: bytes eb fc 80 in Windows-1252
const NAME_BYTES = Buffer.from([0x5a, 0x6f, 0xeb, 0x20, 0x4d, 0xfc, 0x6c, 0x6c, 0x65, 0x72, 0x20, 0x80]);
const MODE_TILE = 5;          // multiplication
const ROUND_TIMEOUT_MS = 300000;
const CLICK_INTERVAL_MS = 250;
const PASSES_PER_SECOND = 61;
const PACE_TOLERANCE = 0.5;
const PACE_WINDOW_MS = 10000;
const START_COUNTDOWN_PASSES = 278;
const WIDENING_STEPS = 225;
const FRESH_GAME_TIMEOUT_MS = 60000;
const CLIPS = [[3.89, 44100], [2.14, 44100], [3.59, 44100], [1.02, 8000]];  // seconds, Hz

const tileCentre = (cell) => [60 * Math.floor((cell - 1) / 4) + 35, 60 * ((cell - 1) % 4) + 95];
const STATUS_POINT = [150, 335];
const UPLOAD_POINT = [188, 392];
const TOP_POINTS = { 10: [417, 346], 20: [537, 346], 30: [587, 346] };
const TOP_BUTTONS = { 10: 11, 20: 112, 30: 113 };
const WIDE_RETRY_POINT = [687, 346];

const md5 = (b) => crypto.createHash('md5').update(b).digest('hex');
const sha1 = (b) => crypto.createHash('sha1').update(b).digest('hex');
function percentEncode(bytes) {
  let out = '';
  for (const c of bytes) {
    const ch = String.fromCharCode(c);
    out += /[A-Za-z0-9\-._~]/.test(ch) ? ch : '%' + c.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

// The area's client point (x, y) on the page, whatever the area's scale.
async function pagePoint(page, x, y) {
  return page.evaluate((px, py) => {
    const r = document.querySelector('.area').getBoundingClientRect();
    const s = r.width / window.sumsprint.width;
    return [r.left + (px + 0.5) * s, r.top + (py + 0.5) * s];
  }, x, y);
}
// The game reads the pointer in the pass that takes the press, as on the desktop:
// a press is given a few passes before the next one moves the pointer away.
const PRESS_SETTLE_MS = 120;
async function press(page, touch, x, y) {
  const [px, py] = await pagePoint(page, x, y);
  if (touch) await page.touchscreen.tap(px, py);
  else await page.mouse.click(px, py);
  await new Promise((r) => setTimeout(r, PRESS_SETTLE_MS));
}
const size = (page) => page.evaluate(() => [window.sumsprint.width, window.sumsprint.height]);

// Counts the answer flashes: the board's background turns strongly red or green.
async function watchFlashes(page) {
  await page.evaluate(() => {
    window.flashes = [];
    let inFlash = false;
    setInterval(() => {
      const c = document.querySelector('canvas.board');
      const d = c.getContext('2d').getImageData(3, 3, 1, 1).data;
      const flash = d[0] > 150 ? 'red' : d[1] > 150 ? 'green' : '';
      if (flash && !inFlash) window.flashes.push(flash);
      inFlash = !!flash;
    }, 40);
  });
}

async function playRound(browser, front, db, touch) {
  const what = touch ? 'touch' : 'mouse';
  const page = await browser.newPage();
  const errors = watchConsole(page);
  const fetched = [];
  page.on('request', (r) => fetched.push(new URL(r.url()).pathname));
  if (touch) await page.setViewport({ width: 390, height: 844, deviceScaleFactor: 3, isMobile: true, hasTouch: true });
  else await page.setViewport({ width: 800, height: 600, deviceScaleFactor: 1 });
  await page.goto('http://127.0.0.1:' + front.port + '/play/', { waitUntil: 'load' });
  await waitFor(what + ': first board frame', () => page.evaluate(() => window.sumsprint && window.sumsprint.trace.presents.length > 2), 20000);
  // each of the page's files comes once: a preload that a later fetch misses costs its bytes twice
  const files = fetched.filter((p) => p.startsWith('/play/') && p !== '/play/');
  const twice = files.filter((p, i) => files.indexOf(p) !== i);
  if (files.length < 4 || twice.length) fail(what + ': the page\'s files fetched ' + JSON.stringify(files));
  const [w0, h0] = await size(page);
  if (w0 !== 312 || h0 !== 372) fail(what + ': the game area starts at ' + w0 + ' x ' + h0);
  const ratio = await page.evaluate(() => document.querySelector('canvas.board').width / 310);
  if (ratio !== (touch ? 3 : 1)) fail(what + ': the board canvas has ratio ' + ratio);
  await watchFlashes(page);

  await press(page, touch, ...tileCentre(MODE_TILE));
  await press(page, touch, ...STATUS_POINT);
  await waitFor(what + ': the first exercise opening (clip 0)', () => page.evaluate(
    () => window.sumsprint.trace.plays.some((p) => p[1] === 0)), 15000);
  const countdown = await page.evaluate(() => {
    const t = window.sumsprint.trace;
    const open = t.plays.find((p) => p[1] === 0)[0];
    const starts = t.events.filter((e) => e[1] === 513 && e[0] < open);
    return open - starts[starts.length - 1][0];
  });
  if (countdown !== START_COUNTDOWN_PASSES) fail(what + ': the start countdown took ' + countdown + ' passes');
  log(what + ': first exercise opened ' + countdown + ' passes after the start click');
  // The four clips, decoded in the program from the same Ogg files, ready in Web Audio.
  const clips = await page.evaluate(() => window.sumsprint.clips.map((c) => c && [Number(c.duration.toFixed(2)), c.sampleRate]));
  if (JSON.stringify(clips) !== JSON.stringify(CLIPS)) fail(what + ': clips decoded as ' + JSON.stringify(clips));

  const started = Date.now();
  let clicks = 0;
  for (;;) {
    const [, h] = await size(page);
    if (h > 372) break;
    if (Date.now() - started > ROUND_TIMEOUT_MS) fail(what + ': the round did not end (' + clicks + ' clicks)');
    await press(page, touch, ...tileCentre(1 + Math.floor(Math.random() * 16)));
    clicks += 1;
    await new Promise((r) => setTimeout(r, CLICK_INTERVAL_MS));
  }
  await waitFor(what + ': the name row', async () => (await size(page))[1] === 412, 10000);
  await waitFor(what + ': the twentieth flash', () => page.evaluate(() => window.flashes.length >= 20), 5000);
  const flashes = await page.evaluate(() => window.flashes);
  if (flashes.length !== 20) fail(what + ': ' + flashes.length + ' answer flashes seen');
  log(what + ': round over after ' + clicks + ' clicks, ' + flashes.filter((f) => f === 'green').length + ' right');

  // The pace over ten seconds of the round.
  const pace = await page.evaluate((windowMs) => {
    const p = window.sumsprint.trace.presents;
    const end = p[p.length - 1];
    const inWindow = p.filter((t) => t > end - windowMs);
    return (inWindow.length - 1) / ((inWindow[inWindow.length - 1] - inWindow[0]) / 1000);
  }, PACE_WINDOW_MS);
  log(what + ': ' + pace.toFixed(2) + ' passes a second');
  if (Math.abs(pace - PASSES_PER_SECOND) > PACE_TOLERANCE) fail(what + ': pace ' + pace.toFixed(2) + ' passes a second');

  // The name field has the focus; the name replaces "Name".
  if (shots && touch) await page.screenshot({ path: path.join(shots, 'web-phone-name-row.png') });
  await waitFor(what + ': the name field focused', () => page.evaluate(
    () => document.activeElement && document.activeElement.classList.contains('field')), 5000);
  if (touch) await press(page, true, 60, 392);
  await page.evaluate(() => document.activeElement.select());
  await page.keyboard.type(NAME);
  const typed = await page.evaluate(() => document.querySelector('.field').value);
  if (typed !== NAME) fail(what + ': the field holds ' + JSON.stringify(typed));

  const before = front.requests.length;
  await press(page, touch, ...UPLOAD_POINT);
  await waitFor(what + ': the wide view', async () => (await size(page))[0] === 762, 20000);
  const upload = front.requests.slice(before).find((r) => r.startsWith('/highmath.php?points='));
  if (!upload) fail(what + ': no upload request');
  const q = Object.fromEntries(upload.slice(upload.indexOf('?') + 1).split('&').map((kv) => kv.split('=')));
  const expected = '/highmath.php?points=' + q.points + '&name=' + percentEncode(NAME_BYTES) + '&right=' + q.right
    + '&wrong=' + q.wrong + '&time=' + q.time + '&key='
    + sha1(md5(q.right + q.points) + q.time + md5(Buffer.concat([NAME_BYTES, Buffer.from(q.wrong)]))) + '&mode=' + MODE_TILE;
  if (upload !== expected) fail(what + ': upload query\n  ' + upload + '\nexpected\n  ' + expected);
  if (Number(q.right) + Number(q.wrong) !== 22) fail(what + ': right ' + q.right + ' and wrong ' + q.wrong);
  // Found by the round's own key: the mouse and the touch round run beside each other under
  // one name and may well score alike.
  if (!/^[0-9a-f]{40}$/.test(q.key)) fail(what + ': the key ' + q.key);
  const rows = execFileSync('sqlite3', [db, "SELECT count(*) FROM scores WHERE name = X'" + NAME_BYTES.toString('hex')
    + "' AND points = " + q.points + ' AND mode = ' + MODE_TILE + " AND key = '" + q.key + "'"]).toString().trim();
  if (rows !== '1') fail(what + ': the service holds ' + rows + ' rows of the round');
  log(what + ': upload ' + upload);

  const widening = await page.evaluate(() => {
    const s = window.sumsprint.trace.sizes;
    const steps = s.filter((e, i) => i > 0 && e[1] > s[i - 1][1] && e[1] <= 762);
    const passes = steps.length ? steps[steps.length - 1][0] - steps[0][0] + 1 : 0;
    return [steps.length, passes];
  });
  if (widening[0] !== WIDENING_STEPS || widening[1] !== WIDENING_STEPS)
    fail(what + ': widening took ' + widening[0] + ' steps over ' + widening[1] + ' passes');
  const shown = await waitFor(what + ': the score page', () => page.evaluate(
    () => document.querySelector('iframe.view').srcdoc), 5000);
  if (!shown.includes('Müller')) fail(what + ': the page shown lacks the player: ' + shown.slice(0, 400));
  // The view frame leaves the layout while it lies outside the narrow window: wide, it is back.
  const viewBox = await page.evaluate(() => { const q = document.querySelector('iframe.view').getBoundingClientRect(); return [q.width, q.height]; });
  if (!(viewBox[0] > 0 && viewBox[1] > 0)) fail(what + ': the view is not laid out in the wide window: ' + viewBox);
  if (shots && touch) await page.screenshot({ path: path.join(shots, 'web-phone-wide.png') });
  const sandbox = await page.evaluate(() => document.querySelector('iframe.view').getAttribute('sandbox'));
  if (sandbox !== '') fail(what + ': the view is sandboxed as "' + sandbox + '"');

  for (const n of [10, 20, 30]) {
    const from = front.requests.length;
    const old = await page.evaluate(() => document.querySelector('iframe.view').srcdoc);
    await press(page, touch, ...TOP_POINTS[n]);
    await waitFor(what + ': the top ' + n, () => front.requests.slice(from).some(
      (r) => r === '/highmath.php?name=TOP|' + n + '&mode=' + MODE_TILE), 10000);
    await waitFor(what + ': the top ' + n + ' shown', () => page.evaluate(
      (o) => document.querySelector('iframe.view').srcdoc !== o, old), 5000);
    const pressed = await page.evaluate((nos) => nos.map((no) => window.sumsprint.isDown(no)), [11, 112, 113]);
    const want = [10, 20, 30].map((m) => (m === n ? 1 : 0));
    if (pressed.join() !== want.join()) fail(what + ': toggles ' + pressed + ' after top ' + n);
  }
  log(what + ': top lists of 10, 20 and 30 shown');

  const reloaded = page.waitForNavigation({ waitUntil: 'load', timeout: 60000 });
  await press(page, touch, ...WIDE_RETRY_POINT);
  await reloaded;
  const fresh = () => page.evaluate(() => window.sumsprint && window.sumsprint.trace.presents.length > 2);
  const end = Date.now() + FRESH_GAME_TIMEOUT_MS;
  while (!(await fresh())) {
    if (Date.now() > end) {
      const state = await page.evaluate(() => [document.readyState, !!window.sumsprint,
        window.sumsprint ? window.sumsprint.trace.presents.length : -1, performance.getEntriesByType('resource').map((e) => e.name.split('/').pop() + ' ' + (e.responseEnd | 0))]);
      fail(what + ': no fresh game after Retry: ' + JSON.stringify(state) + ' console: ' + errors.join(' | '));
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  const [w1, h1] = await size(page);
  if (w1 !== 312 || h1 !== 372) fail(what + ': after Retry the area is ' + w1 + ' x ' + h1);
  if (errors.length) fail(what + ': console errors: ' + errors.join(' | '));
  log(what + ': Retry gave a fresh game; no console errors');
  await page.close();
}

const work = tempFolder('sumsprint-web');
const service = await startService(serviceBinary, work);
const front = await startFrontServer(webroot, service.port);
// Each round in a browser of its own, side by side: a page in a tab behind another
// would have its timers held back.
const kinds = (process.env.SUMSPRINT_WEB_ROUNDS || 'mouse,touch').split(',');
const browsers = await Promise.all(kinds.map((kind) => launchBrowser(work, kind)));
try {
  await Promise.all(kinds.map((kind, i) => playRound(browsers[i], front, service.db, kind === 'touch')));
  log('browser rounds passed: ' + kinds.join(', '));
} finally {
  for (const browser of browsers) await browser.close();
  front.server.close();
  service.proc.kill();
  fs.rmSync(work, { recursive: true, force: true });
}
