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
// Usage: node bench/web/web_bench.mjs WEBROOT SERVICE_BINARY [--idle-only] [--idle-runs N]
//        [--against OTHER_WEBROOT]   (needs npm ci --prefix tests/web)
//  --idle-only leaves out the first frame and the bytes; --against measures another
//  build's web root (an earlier commit's, say) in the same idle alternation, each run
//  beside the same anchor run, so that two builds compare under the same load.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { fail, log, tempFolder, waitFor, startService, startFrontServer, launchBrowser } =
  await import(path.join(here, '../../tests/web/harness.mjs'));

const [webroot, serviceBinary, ...options] = process.argv.slice(2);
const usage = 'usage: web_bench.mjs WEBROOT SERVICE_BINARY [--idle-only] [--idle-runs N] [--against OTHER_WEBROOT]';
if (!webroot || !serviceBinary) fail(usage);
let idleOnly = false, otherWebroot = null, idleRuns = 7;
for (let i = 0; i < options.length; ++i) {
  if (options[i] === '--idle-only') idleOnly = true;
  else if (options[i] === '--against' && i + 1 < options.length) otherWebroot = options[++i];
  else if (options[i] === '--idle-runs' && Number(options[i + 1]) >= 1) idleRuns = Math.floor(Number(options[++i]));
  else fail(usage);
}
const RUNS = 11;
const IDLE_MS = 6000;
const IDLE_RUNS = idleRuns;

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

const work = tempFolder('sumsprint-web-bench');
const service = await startService(serviceBinary, work);
const pages = { '/anchor-text': anchorText, '/anchor-text.js': anchorTextJs, '/anchor-idle': anchorIdle,
  '/anchor-idle.js': anchorIdleJs };
const front = await startFrontServer(webroot, service.port, pages);
const otherFront = otherWebroot ? await startFrontServer(otherWebroot, service.port, {}) : null;
const browser = await launchBrowser(work);
const base = 'http://127.0.0.1:' + front.port;
try {
  if (!idleOnly) {
    // First frame: each run in a fresh page with the cache off, game and anchor alternating.
    const game = [], anchor = [];
    for (let i = 0; i < RUNS; ++i) {
      for (const which of ['game', 'anchor']) {
        const page = await browser.newPage();
        await page.setCacheEnabled(false);
        await page.setViewport({ width: 800, height: 600 });
        if (which === 'game') {
          await page.goto(base + '/play/', { waitUntil: 'domcontentloaded' });
          await waitFor('the game\'s first frame', () => page.evaluate(() => window.sumsprint && window.sumsprint.trace.presents.length > 0), 20000);
          const ms = await page.evaluate(() => window.sumsprint.trace.presents[0]);
          game.push(ms);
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

    // Bytes: everything the game page loads, compressed as sent.
    {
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
  }

  // Idle: the renderer's main-thread CPU time over IDLE_MS, game and anchor apart.
  const busy = async (url, ready, origin = base) => {
    const page = await browser.newPage();
    await page.setViewport({ width: 800, height: 600 });
    await page.goto(origin + url, { waitUntil: 'load' });
    await waitFor('ready', () => page.evaluate(ready), 20000);
    await new Promise((r) => setTimeout(r, 1000));
    const session = await page.createCDPSession();
    await session.send('Performance.enable', { timeDomain: 'threadTicks' });
    const task = async () => (await session.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
    const t0 = await task(), w0 = Date.now();
    await new Promise((r) => setTimeout(r, IDLE_MS));
    const fraction = (await task() - t0) / ((Date.now() - w0) / 1000);
    await page.close();
    return fraction;
  };
  const gameReady = () => window.sumsprint && window.sumsprint.trace.presents.length > 10;
  const gameRuns = [], anchorRuns = [], otherRuns = [];
  for (let i = 0; i < IDLE_RUNS; ++i) {  // alternating, so that the machine's load falls on all
    const turn = [() => busy('/play/', gameReady).then((f) => gameRuns.push(f)),
      () => busy('/anchor-idle', () => true).then((f) => anchorRuns.push(f))];
    if (otherFront) turn.push(() => busy('/play/', gameReady, 'http://127.0.0.1:' + otherFront.port).then((f) => otherRuns.push(f)));
    for (let k = 0; k < turn.length; ++k) await turn[(k + i) % turn.length]();  // each first in turn
  }
  const gameBusy = median(gameRuns), anchorBusy = median(anchorRuns);
  log(`idle renderer main thread CPU (medians of ${IDLE_RUNS} x ${IDLE_MS / 1000} s): game ${(100 * gameBusy).toFixed(2)} %, `
    + `naive 61 Hz canvas page ${(100 * anchorBusy).toFixed(2)} %: ${(gameBusy / anchorBusy).toFixed(2)} x (bound 1.2 x); `
    + spread(gameRuns, anchorRuns));
  if (otherFront) {
    const otherBusy = median(otherRuns);
    log(`  the other build (${otherWebroot}) beside the same anchor runs: ${(100 * otherBusy).toFixed(2)} %: `
      + `${(otherBusy / anchorBusy).toFixed(2)} x; ${spread(otherRuns, anchorRuns)}; `
      + `this build / the other: ${(gameBusy / otherBusy).toFixed(2)} x, ${spread(gameRuns, otherRuns)}`);
  }
} finally {
  await browser.close();
  front.server.close();
  if (otherFront) otherFront.server.close();
  service.proc.kill();
  fs.rmSync(work, { recursive: true, force: true });
}
