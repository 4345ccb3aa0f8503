// SPDX-License-Identifier: GPL-3.0-or-later
// The board in the browser against the desktop's offscreen frame: the same sample state
// (board/sample.h) drawn by the same code over each platform's drawing layer. Outside
// the texts every pixel is equal; each text's ink (its pixels of its colour) spans the
// same box within a pixel or two, the glyphs being rasterised by another engine.
// Usage: node board_pixels_test.mjs WEBROOT SERVICE_BINARY DUMP_TOOL
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fail, log, tempFolder, waitFor, startService, startFrontServer, launchBrowser } from './harness.mjs';

const [webroot, serviceBinary, dumpTool] = process.argv.slice(2);
if (!webroot || !serviceBinary || !dumpTool) fail('usage: board_pixels_test.mjs WEBROOT SERVICE_BINARY DUMP_TOOL');
const W = 310, H = 370;
const SEEDS = [0, 1, 2, 3];   // one per mode
const TEXT_MARGIN = 2;        // px around a text's cell that may differ
const INK_TOLERANCE = 2;      // px each edge of a text's ink may lie apart

function desktopFrame(seed, work) {
  const out = path.join(work, 'desktop-' + seed + '.bin');
  execFileSync(dumpTool, [String(seed), out], { env: { ...process.env, QT_QPA_PLATFORM: 'offscreen' } });
  const bytes = fs.readFileSync(out);
  const nl = bytes.indexOf(10);
  return { texts: JSON.parse(bytes.subarray(0, nl).toString()), pixels: bytes.subarray(nl + 1) };
}

function inkBox(pixels, t) {
  const [x0, y0, w, h, colour] = t;
  const r = colour & 255, g = (colour >> 8) & 255, b = (colour >> 16) & 255;
  let box = null;
  for (let y = Math.max(0, y0 - TEXT_MARGIN); y < Math.min(H, y0 + h + TEXT_MARGIN); ++y)
    for (let x = Math.max(0, x0 - TEXT_MARGIN); x < Math.min(W, x0 + w + TEXT_MARGIN); ++x) {
      const i = 4 * (y * W + x);
      if (pixels[i] !== r || pixels[i + 1] !== g || pixels[i + 2] !== b) continue;
      box = box ? [Math.min(box[0], x), Math.min(box[1], y), Math.max(box[2], x), Math.max(box[3], y)] : [x, y, x, y];
    }
  return box;
}

const work = tempFolder('sumsprint-web-pixels');
const service = await startService(serviceBinary, work);
const front = await startFrontServer(webroot, service.port);
const browser = await launchBrowser(work);
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 800, height: 600, deviceScaleFactor: 1 });
  await page.goto('http://127.0.0.1:' + front.port + '/play/', { waitUntil: 'load' });
  await waitFor('the first board frame', () => page.evaluate(() => window.sumsprint && window.sumsprint.trace.presents.length > 2), 20000);
  for (const seed of SEEDS) {
    const desktop = desktopFrame(seed, work);
    const web = Buffer.from(await page.evaluate((s, n) => {
      const ptr = Module._webSampleFrame(s);
      let out = '';
      const bytes = HEAPU8.subarray(ptr, ptr + n);
      for (let i = 0; i < bytes.length; i += 8192) out += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
      return btoa(out);
    }, seed, W * H * 4), 'base64');
    const inText = new Uint8Array(W * H);
    for (const [x0, y0, w, h] of desktop.texts)
      for (let y = Math.max(0, y0 - TEXT_MARGIN); y < Math.min(H, y0 + h + TEXT_MARGIN); ++y)
        for (let x = Math.max(0, x0 - TEXT_MARGIN); x < Math.min(W, x0 + w + TEXT_MARGIN); ++x) inText[y * W + x] = 1;
    let differing = 0, first = null;
    for (let p = 0; p < W * H; ++p) {
      if (inText[p]) continue;
      const i = 4 * p;
      if (web[i] !== desktop.pixels[i] || web[i + 1] !== desktop.pixels[i + 1] || web[i + 2] !== desktop.pixels[i + 2]) {
        differing += 1;
        if (!first) first = [p % W, Math.floor(p / W), [...desktop.pixels.subarray(i, i + 3)], [...web.subarray(i, i + 3)]];
      }
    }
    if (differing) fail('seed ' + seed + ': ' + differing + ' pixels outside the texts differ, first ' + JSON.stringify(first));
    let inked = 0;
    for (const t of desktop.texts) {
      const a = inkBox(desktop.pixels, t), b = inkBox(web, t);
      if (!a && !b) continue;
      inked += 1;
      if (!a || !b || a.some((v, k) => Math.abs(v - b[k]) > INK_TOLERANCE))
        fail('seed ' + seed + ': text at ' + t[0] + ',' + t[1] + ' has its ink at ' + JSON.stringify(b) + ', the desktop at ' + JSON.stringify(a));
    }
    if (inked < desktop.texts.length - 1) fail('seed ' + seed + ': only ' + inked + ' of ' + desktop.texts.length + ' texts show ink');
    log('seed ' + seed + ': equal outside ' + desktop.texts.length + ' texts; the ink of ' + inked + ' sits at the same places');
  }

  // The screen shows the canvas's last board: with the passes stopped (no next pass is
  // asked for), a screenshot of the board's place equals the canvas's own pixels.
  await page.evaluate(() => { Module.web.schedulePass = () => {}; });
  const presents = () => page.evaluate(() => window.sumsprint.trace.presents.length);
  // the pass whose timer was set already still runs; after it, none
  let last = -1;
  await waitFor('the passes to stop', async () => {
    const now = await presents();
    const still = now === last;
    last = now;
    if (!still) await new Promise((r) => setTimeout(r, 100));
    return still;
  }, 5000);
  const place = await page.evaluate(() => {
    const r = window.sumsprint.canvas.getBoundingClientRect();
    return { x: r.left, y: r.top, width: r.width, height: r.height };
  });
  const shot = await page.screenshot({ clip: place, encoding: 'base64' });
  const onScreen = await page.evaluate(async (png) => {
    const image = new Image();
    image.src = 'data:image/png;base64,' + png;
    await image.decode();
    const c = document.createElement('canvas');
    c.width = image.width;
    c.height = image.height;
    const ctx = c.getContext('2d');
    ctx.drawImage(image, 0, 0);
    const board = window.sumsprint.canvas;
    if (image.width !== board.width || image.height !== board.height) return 'screenshot ' + image.width + ' x ' + image.height;
    const a = ctx.getImageData(0, 0, c.width, c.height).data;
    const b = board.getContext('2d').getImageData(0, 0, board.width, board.height).data;
    let differing = 0;
    for (let i = 0; i < a.length; i += 4)
      if (a[i] !== b[i] || a[i + 1] !== b[i + 1] || a[i + 2] !== b[i + 2]) differing += 1;
    return differing;
  }, shot);
  if (onScreen !== 0) fail('the screen does not show the canvas\'s board: ' + onScreen + (typeof onScreen === 'number' ? ' pixels differ' : ''));
  log('the screen shows the canvas\'s last board, pixel for pixel');
  await page.close();
} finally {
  await browser.close();
  front.server.close();
  service.proc.kill();
  fs.rmSync(work, { recursive: true, force: true });
}
