// SPDX-License-Identifier: GPL-3.0-or-later
// The browser game against pages this benchmark builds itself, in one run of Debian's
// headless chromium, each figure beside its anchor:
//  - navigation to the first board frame, against a bare page drawing one line of text
//    into a canvas (alternating, median of RUNS);
//  - bytes the page loads, gzip-compressed as a server would send them;
//  - the renderer's main-thread CPU time while idle, against a naive canvas page that
//    redraws a 310 x 370 image 61 times a second (alternating, medians of IDLE_RUNS).
//    The main thread's own CPU time (the metrics in thread ticks), not its tasks' wall
//    time: a loaded machine that takes the thread away stretches the second and not the
//    first. Each figure comes with its spread: the ratio of each game run to the anchor
//    run beside it, lowest, median and highest.
//    The naive page redraws from setInterval(1000 / 61), as such a page would; browsers
//    take timer delays in whole milliseconds, so it redraws 62.5 times a second (16 ms),
//    a little more often than the game's 61 passes.
//    Beside it, the CPU time of every process of the browser over the same seconds (from
//    /proc), so that work moved off the renderer's main thread to another thread or
//    process still counts.
// Usage: node bench/web/web_bench.mjs WEBROOT SERVICE_BINARY [--first-frame-only | --idle-only]
//        [--against OTHER_WEBROOT] [--runs N] [--idle-runs N]   (needs npm ci --prefix tests/web)
//   --against alternates a second build of the game (for example main's web root) with the
//   first and its anchor, in the first-frame and the idle runs, and gives its figures too;
//   --first-frame-only stops after the first frame; --idle-only measures idle alone;
//   --runs N sets the first-frame runs of each page (11), --idle-runs N the idle runs (7).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { fail, log, tempFolder, waitFor, startService, startFrontServer, launchBrowser } =
  await import(path.join(here, '../../tests/web/harness.mjs'));

const args = process.argv.slice(2);
const option = (name) => { const at = args.indexOf(name); return at < 0 ? null : args.splice(at, 2)[1] ?? ''; };
const flag = (name) => { const at = args.indexOf(name); if (at >= 0) args.splice(at, 1); return at >= 0; };
const firstFrameOnly = flag('--first-frame-only');
const idleOnly = flag('--idle-only');
const otherWebroot = option('--against');
const runsAsked = option('--runs');
const idleRunsAsked = option('--idle-runs');
const [webroot, serviceBinary, ...unknown] = args;
if (!webroot || !serviceBinary || unknown.length || otherWebroot === '' || (firstFrameOnly && idleOnly)
    || !(Number(runsAsked || 11) >= 1) || !(Number(idleRunsAsked || 7) >= 1)) {
  fail('usage: web_bench.mjs WEBROOT SERVICE_BINARY [--first-frame-only | --idle-only] [--against OTHER_WEBROOT] '
    + '[--runs N] [--idle-runs N]');
}
const RUNS = Math.floor(Number(runsAsked || 11));  // first-frame runs of each page
const IDLE_MS = 6000;
const IDLE_RUNS = Math.floor(Number(idleRunsAsked || 7));

const anchorText = '<!DOCTYPE html><html><body style="margin:0;background:#000"><canvas id="c" width="310" height="370"></canvas>'
  + '<script src="/anchor-text.js"></script></body></html>';
const anchorTextJs = 'var c=document.getElementById("c").getContext("2d");c.fillStyle="#f00";c.font="27px monospace";'
  + 'c.fillText("!!! START !!!",10,340);window.firstFrame=performance.now();';
const anchorIdle = '<!DOCTYPE html><html><body style="margin:0;background:#000"><canvas id="c" width="310" height="370"></canvas>'
  + '<script src="/anchor-idle.js"></script></body></html>';
const anchorIdleJs = 'var c=document.getElementById("c").getContext("2d");var img=c.createImageData(310,370);var n=0;'
  + 'setInterval(function(){n++;for(var i=0;i<img.data.length;i+=4){img.data[i]=n&255;img.data[i+3]=255;}'
  + 'c.putImageData(img,0,0);},1000/61);';

const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[s.length >> 1]; };
// lowest, median and highest of the ratios of runs side by side
const spread = (runs, anchors) => {
  const r = runs.map((x, i) => x / anchors[i]).sort((x, y) => x - y);
  return `per run ${r[0].toFixed(2)} / ${median(r).toFixed(2)} / ${r[r.length - 1].toFixed(2)} (lowest / median / highest)`;
};

// CPU ticks (user and system) of the browser's process and all its descendants, from /proc.
const ticksPerSecond = 100;  // USER_HZ on Linux
const browserTicks = () => {
  const parent = new Map(), ticks = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(name)) continue;
    let stat;
    try { stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8'); } catch { continue; }  // gone meanwhile
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');  // fields from the state on
    parent.set(Number(name), Number(f[1]));
    ticks.set(Number(name), Number(f[11]) + Number(f[12]));
  }
  const root = browser.process().pid;
  let sum = 0;
  for (const [pid, t] of ticks) {
    for (let p = pid; p > 1; p = parent.get(p) ?? 0) {
      if (p === root) { sum += t; break; }
    }
  }
  return sum;
};

const work = tempFolder('sumsprint-web-bench');
const service = await startService(serviceBinary, work);
const pages = { '/anchor-text': anchorText, '/anchor-text.js': anchorTextJs, '/anchor-idle': anchorIdle,
  '/anchor-idle.js': anchorIdleJs };
const front = await startFrontServer(webroot, service.port, pages);
const other = otherWebroot ? await startFrontServer(otherWebroot, service.port) : null;
const browser = await launchBrowser(work);
const base = 'http://127.0.0.1:' + front.port;
try {
  if (!idleOnly) {
    // First frame: each run in a fresh page with the cache off, game and anchor (and the
    // other build) alternating, the one that goes first turning with each run.
    const game = [], anchor = [], otherGame = [];
    const kinds = other ? ['game', 'other', 'anchor'] : ['game', 'anchor'];
    const gameFrame = async (page, origin) => {
      await page.goto(origin + '/play/', { waitUntil: 'domcontentloaded' });
      await waitFor('the game\'s first frame', () => page.evaluate(() => window.sumsprint && window.sumsprint.trace.presents.length > 0), 20000);
      return page.evaluate(() => window.sumsprint.trace.presents[0]);
    };
    for (let i = 0; i < RUNS; ++i) {
      for (let k = 0; k < kinds.length; ++k) {
        const which = kinds[(i + k) % kinds.length];
        const page = await browser.newPage();
        await page.setCacheEnabled(false);
        await page.setViewport({ width: 800, height: 600 });
        if (which === 'game') {
          game.push(await gameFrame(page, base));
        } else if (which === 'other') {
          otherGame.push(await gameFrame(page, 'http://127.0.0.1:' + other.port));
        } else {
          await page.goto(base + '/anchor-text', { waitUntil: 'domcontentloaded' });
          await waitFor('the anchor\'s frame', () => page.evaluate(() => window.firstFrame !== undefined), 20000);
          anchor.push(await page.evaluate(() => window.firstFrame));
        }
        await page.close();
      }
    }
    const g = median(game), a = median(anchor);
    log(`first frame after navigation (medians of ${RUNS}): game ${g.toFixed(1)} ms, bare canvas text page ${a.toFixed(1)} ms: `
      + `${(g / a).toFixed(2)} x (bound 1.5 x); ${spread(game, anchor)}`);
    if (other) {
      const o = median(otherGame);
      log(`  the other build (${otherWebroot}): ${o.toFixed(1)} ms: ${(o / a).toFixed(2)} x the bare page; ${spread(otherGame, anchor)}`);
      log(`  this build / the other: ${(g / o).toFixed(2)} x; ${spread(game, otherGame)}`);
    }
  }

  if (!firstFrameOnly && !idleOnly) {
    // Bytes: everything the game page loads, compressed as sent.
    const page = await browser.newPage();
    await page.setCacheEnabled(false);
    front.resetSent();
    await page.goto(base + '/play/', { waitUntil: 'networkidle0' });
    await waitFor('the clips', () => page.evaluate(() => window.sumsprint.trace.presents.length > 10), 20000);
    const sent = front.sent();
    log(`bytes sent for the page, loader, wasm, font and clips (gzip where it helps): ${sent} (${(sent / 1024).toFixed(1)} KiB; bound 600 KiB)`);
    const files = fs.readdirSync(webroot).map((f) => [f, fs.statSync(path.join(webroot, f)).size]);
    log('  files: ' + files.map(([f, s]) => f + ' ' + s).join(', '));
    await page.close();
  }

  if (!firstFrameOnly) {
    // Idle: the renderer's main-thread CPU time over IDLE_MS, and the whole browser's,
    // game and anchor apart.
    const busy = async (url, ready, origin = base) => {
      const page = await browser.newPage();
      await page.setViewport({ width: 800, height: 600 });
      await page.goto(origin + url, { waitUntil: 'load' });
      await waitFor('ready', () => page.evaluate(ready), 20000);
      await new Promise((r) => setTimeout(r, 1000));
      const session = await page.createCDPSession();
      await session.send('Performance.enable', { timeDomain: 'threadTicks' });
      const task = async () => (await session.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
      const t0 = await task(), c0 = browserTicks(), w0 = Date.now();
      await new Promise((r) => setTimeout(r, IDLE_MS));
      const seconds = (Date.now() - w0) / 1000;
      const fraction = (await task() - t0) / seconds;
      const all = (browserTicks() - c0) / ticksPerSecond / seconds;
      await page.close();
      return { fraction, all };
    };
    const gameReady = () => window.sumsprint && window.sumsprint.trace.presents.length > 10;
    const gameRuns = [], anchorRuns = [], otherRuns = [];
    for (let i = 0; i < IDLE_RUNS; ++i) {  // alternating, each first in turn, so that the machine's load falls on all
      const turn = [async () => gameRuns.push(await busy('/play/', gameReady)),
        async () => anchorRuns.push(await busy('/anchor-idle', () => true))];
      if (other) turn.push(async () => otherRuns.push(await busy('/play/', gameReady, 'http://127.0.0.1:' + other.port)));
      for (let k = 0; k < turn.length; ++k) await turn[(k + i) % turn.length]();
    }
    const main = (runs) => runs.map((r) => r.fraction), whole = (runs) => runs.map((r) => r.all);
    const gameBusy = median(main(gameRuns)), anchorBusy = median(main(anchorRuns));
    log(`idle renderer main thread CPU (medians of ${IDLE_RUNS} x ${IDLE_MS / 1000} s): game ${(100 * gameBusy).toFixed(2)} %, `
      + `naive 61 Hz canvas page ${(100 * anchorBusy).toFixed(2)} %: ${(gameBusy / anchorBusy).toFixed(2)} x (bound 1.2 x); `
      + spread(main(gameRuns), main(anchorRuns)));
    const gameAll = median(whole(gameRuns)), anchorAll = median(whole(anchorRuns));
    log(`  every process of the browser over the same seconds: game ${(100 * gameAll).toFixed(2)} %, naive page `
      + `${(100 * anchorAll).toFixed(2)} %: ${(gameAll / anchorAll).toFixed(2)} x; ${spread(whole(gameRuns), whole(anchorRuns))}`);
    if (other) {
      const o = median(main(otherRuns)), oAll = median(whole(otherRuns));
      log(`  the other build (${otherWebroot}): main thread ${(100 * o).toFixed(2)} % (${(o / anchorBusy).toFixed(2)} x), `
        + `every process ${(100 * oAll).toFixed(2)} % (${(oAll / anchorAll).toFixed(2)} x); this build / the other: `
        + `${(gameBusy / o).toFixed(2)} x, ${spread(main(gameRuns), main(otherRuns))}; every process `
        + `${(gameAll / oAll).toFixed(2)} x, ${spread(whole(gameRuns), whole(otherRuns))}`);
    }
  }
} finally {
  await browser.close();
  front.server.close();
  if (other) other.server.close();
  service.proc.kill();
  fs.rmSync(work, { recursive: true, force: true });
}
