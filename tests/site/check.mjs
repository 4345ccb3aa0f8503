// SPDX-License-Identifier: GPL-3.0-or-later
// The leaderboard site as visitors' tools see it, in Debian's Chromium (headless, driven
// over the DevTools protocol): axe-core on every page at a desktop and a phone size, the
// phone layout of the boards at 390 and 320 px, and the Nu HTML checker on every page and
// the style sheet. Prints one line per fault and exits 1 when there was any.
//
// Usage: node check.mjs BASE_URL --pages PATH... [--phone PATH...] [--out DIR]
//   --pages: checked by axe-core at 1280 x 900 and 390 x 844, and by the Nu checker
//   --phone: also checked for the first rows above the fold, cut cells, broken names,
//            small chart text and small targets at 390 x 844 and 320 x 640
import { spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

const require = createRequire(import.meta.url);
const here = dirname(fileURLToPath(import.meta.url));
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const vnuJar = join(here, 'node_modules', 'vnu-jar', 'build', 'dist', 'vnu.jar');

const desktop = { width: 1280, height: 900 };
const phones = [{ width: 390, height: 844 }, { width: 320, height: 640 }];
const minChartTextPx = 11;
const minTargetPx = 24;
const pageTimeoutMs = 30000;
const axeTags = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22a', 'wcag22aa', 'best-practice'];

function parseArgs(argv) {
  const out = { base: argv[0], pages: [], phone: [], dir: '' };
  let list = null;
  for (const a of argv.slice(1)) {
    if (a === '--pages') list = out.pages;
    else if (a === '--phone') list = out.phone;
    else if (a === '--out') list = 'out';
    else if (list === 'out') { out.dir = a; list = null; }
    else if (list) list.push(a);
    else throw new Error('unexpected argument ' + a);
  }
  if (!out.base || out.pages.length === 0) throw new Error('usage: check.mjs BASE_URL --pages PATH... [--phone PATH...]');
  return out;
}

const faults = [];
const fault = (where, what) => faults.push(`FAIL ${where}: ${what}`);

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  const found = spawnSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' });
  return found.stdout.trim() || '/usr/bin/chromium';
}

async function open(browser, url, size) {
  const page = await browser.newPage();
  await page.setViewport({ width: size.width, height: size.height, deviceScaleFactor: 1,
    isMobile: size.width < 600, hasTouch: size.width < 600 });
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  const res = await page.goto(url, { waitUntil: 'load', timeout: pageTimeoutMs });
  return { page, res, errors };
}

async function axe(page, where) {
  await page.evaluate(axeSource);
  const result = await page.evaluate(async (tags) => {
    // eslint-disable-next-line no-undef
    const r = await axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.slice(0, 3).map((n) => n.target.join(' ')) }));
  }, axeTags);
  for (const v of result) fault(where, `axe ${v.id} (${v.impact}) at ${v.nodes.join(', ')}`);
}

// What a person on a phone sees of a board: the first row on the first screen, no cut
// cell, no name broken inside a word, chart text and targets large enough.
async function phoneLayout(page, where, size) {
  const found = await page.evaluate((minText, minTarget) => {
    const out = [];
    const firstRow = document.querySelector('table tbody tr');
    if (firstRow) {
      const box = firstRow.getBoundingClientRect();
      if (box.bottom > window.innerHeight) out.push(`first row ends at ${Math.round(box.bottom)} px, below the first screen`);
    }
    if (document.documentElement.scrollWidth > window.innerWidth)
      out.push(`the page is ${document.documentElement.scrollWidth} px wide`);
    for (const box of document.querySelectorAll('.scroll')) {
      if (box.scrollWidth > box.clientWidth + 1)
        out.push(`a table is cut: ${box.scrollWidth} px in ${box.clientWidth} px`);
    }
    for (const cell of document.querySelectorAll('td, th')) {
      if (cell.scrollWidth > cell.clientWidth + 1)
        out.push(`cell "${cell.textContent.trim().slice(0, 30)}" is cut (${cell.scrollWidth} > ${cell.clientWidth} px)`);
    }
    for (const name of document.querySelectorAll('.name a, .player-name')) {
      const text = name.firstChild;
      if (!text || text.nodeType !== Node.TEXT_NODE) continue;
      const s = text.textContent;
      const words = s.split(/(\s+)/);
      let at = 0;
      for (const w of words) {
        if (w.trim()) {
          const r = document.createRange();
          r.setStart(text, at);
          r.setEnd(text, at + w.length);
          const tops = new Set([...r.getClientRects()].map((x) => Math.round(x.top)));
          if (tops.size > 1) out.push(`name "${s}" breaks inside "${w}"`);
        }
        at += w.length;
      }
    }
    for (const t of document.querySelectorAll('svg text')) {
      const scale = t.ownerSVGElement.getScreenCTM().a;
      const px = parseFloat(getComputedStyle(t).fontSize) * scale;
      if (px < minText - 0.05) out.push(`chart text "${t.textContent}" is ${px.toFixed(1)} px`);
    }
    for (const a of document.querySelectorAll('a, button, input, select, summary')) {
      const r = a.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      const inline = getComputedStyle(a).display === 'inline' && a.closest('p, li, footer');
      if (inline) continue;  // a link in a sentence is exempt from the target size
      if (r.width < minTarget - 0.5 || r.height < minTarget - 0.5)
        out.push(`target "${(a.textContent || a.getAttribute('aria-label') || a.tagName).trim().slice(0, 30)}" is ${r.width.toFixed(0)} x ${r.height.toFixed(0)} px`);
    }
    return out;
  }, minChartTextPx, minTargetPx);
  for (const f of found) fault(`${where} at ${size.width} x ${size.height}`, f);
}

function nuChecker(files, where, css) {
  if (files.length === 0) return;
  const run = spawnSync('java', ['-jar', vnuJar, '--errors-only', '--format', 'json', '--exit-zero-always',
    ...(css ? ['--css'] : []), ...files.map((f) => f.file)],
    { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (run.error || run.status !== 0) { fault(where, `the Nu checker did not run: ${run.error || run.stderr}`); return; }
  const report = JSON.parse(run.stderr || run.stdout || '{"messages":[]}');
  for (const m of report.messages) {
    const file = files.find((f) => m.url && m.url.endsWith(f.file.split('/').pop()));
    fault(`${file ? file.path : m.url}`, `Nu checker ${m.type}: ${m.message} (line ${m.lastLine})`);
  }
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const profile = mkdtempSync(join(tmpdir(), 'site-check-'));
  const flags = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-quic', `--user-data-dir=${profile}`];
  if (process.getuid?.() === 0) flags.push('--no-sandbox');  // chromium refuses root with its sandbox
  const browser = await puppeteer.launch({ executablePath: chromiumPath(), headless: true, args: flags,
    ignoreDefaultArgs: ['--enable-automation'], pipe: true, timeout: pageTimeoutMs });
  const checked = [];
  const texts = mkdtempSync(join(tmpdir(), 'site-nu-'));
  try {
    let serial = 0;
    const styles = new Set();
    for (const path of args.pages) {
      for (const size of [desktop, phones[0]]) {
        const where = `${path} at ${size.width} x ${size.height}`;
        const { page, res, errors } = await open(browser, args.base + path, size);
        await axe(page, where);
        for (const e of errors) if (!/status of 404/.test(e) || path === '/favicon.ico') fault(where, `console: ${e}`);
        if (size === desktop) {
          const file = join(texts, `page${++serial}.html`);
          writeFileSync(file, await res.text());
          checked.push({ file, path });
          for (const href of await page.$$eval('link[rel=stylesheet]', (l) => l.map((x) => x.getAttribute('href'))))
            styles.add(href);
          if (args.dir) await page.screenshot({ path: join(args.dir, `desktop${serial}.png`), fullPage: false });
        }
        await page.close();
      }
    }
    for (const href of styles) {
      const res = await fetch(new URL(href, args.base));
      const file = join(texts, `style${++serial}.css`);
      writeFileSync(file, await res.text());
      checked.push({ file, path: href });
    }
    for (const path of args.phone) {
      for (const size of phones) {
        const { page } = await open(browser, args.base + path, size);
        await phoneLayout(page, path, size);
        if (args.dir) await page.screenshot({ path: join(args.dir, `phone${size.width}-${++serial}.png`) });
        await page.close();
      }
    }
    nuChecker(checked.filter((f) => f.file.endsWith('.html')), 'Nu checker', false);
    nuChecker(checked.filter((f) => f.file.endsWith('.css')), 'Nu checker', true);
  } finally {
    await browser.close();
    rmSync(profile, { recursive: true, force: true });
    rmSync(texts, { recursive: true, force: true });
  }
  for (const f of faults) console.log(f);
  console.log(`${checked.length} documents checked, ${faults.length} faults`);
  process.exit(faults.length ? 1 : 0);
}

main().catch((e) => { console.log(`FAIL check: ${e.stack || e}`); process.exit(2); });
