// SPDX-License-Identifier: GPL-3.0-or-later
// What the browser tests and the browser benchmark share: the highscore service on
// loopback, a small server that serves the web root at /play (the page) and
// /play/<file>, passing every other request to the service with its target unchanged,
// and Debian's chromium under puppeteer-core.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import puppeteer from 'puppeteer-core';

export const chromiumPath = process.env.SUMSPRINT_CHROMIUM || '/usr/bin/chromium';
const waitStepMs = 20;

// Processes to end when a check fails (the process exits at once then).
const owned = [];
export function own(child) { owned.push(child); return child; }
export function fail(text) {
  console.error('FAIL: ' + text);
  for (const child of owned) { try { child.kill('SIGKILL'); } catch (e) { /* gone already */ } }
  process.exit(1);
}
export function log(text) { console.log(text); }

export function tempFolder(name) { return fs.mkdtempSync(path.join(os.tmpdir(), name + '-')); }

export async function waitFor(what, check, timeoutMs) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) fail('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, waitStepMs));
  }
}

// The service on a free loopback port; resolves with its process, port and database.
export async function startService(binary, work) {
  const logPath = path.join(work, 'service.log');
  const db = path.join(work, 'scores.db');
  const out = fs.openSync(logPath, 'w');
  const proc = own(spawn(binary, ['--listen', '127.0.0.1:0', '--db', db], { stdio: ['ignore', out, out] }));
  const port = await waitFor('the highscore service', () => {
    const m = /listening on 127\.0\.0\.1:(\d+)/.exec(fs.readFileSync(logPath, 'utf8'));
    if (!m && proc.exitCode !== null) fail('the service ended: ' + fs.readFileSync(logPath, 'utf8'));
    return m ? Number(m[1]) : 0;
  }, 10000);
  return { proc, port, db };
}

const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.wasm': 'application/wasm',
  '.ttf': 'font/ttf', '.ogg': 'audio/ogg', '.png': 'image/png', '.json': 'application/manifest+json',
  '.webmanifest': 'application/manifest+json' };

// Serves webroot at /play/ and /play/<file> (gzip where asked), forwards the rest to
// the service at servicePort; every request target is kept in `requests`. A target
// in `pages` is answered with that body instead (test pages).
export function startFrontServer(webroot, servicePort, pages = {}) {
  const requests = [];
  let sentBytes = 0;
  const compressed = new Map();  // each body is compressed once, as a server with a web root would
  const gzipOf = (body) => {
    if (!compressed.has(body)) compressed.set(body, zlib.gzipSync(body, { level: 9 }));
    return compressed.get(body);
  };
  const fileBodies = new Map();
  const fileBody = (file) => {
    if (!fileBodies.has(file)) fileBodies.set(file, fs.readFileSync(file));
    return fileBodies.get(file);
  };
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    const send = (status, type, body) => {
      const gzip = /\bgzip\b/.test(req.headers['accept-encoding'] || '') && !/\.(ogg|png)$/.test(req.url);
      const bytes = gzip ? gzipOf(body) : body;
      const headers = { 'Content-Type': type, 'Content-Length': bytes.length, 'Cache-Control': 'no-store' };
      if (gzip) headers['Content-Encoding'] = 'gzip';
      sentBytes += bytes.length;
      res.writeHead(status, headers);
      res.end(bytes);
    };
    if (Object.prototype.hasOwnProperty.call(pages, req.url)) {
      if (!fileBodies.has(req.url)) fileBodies.set(req.url, Buffer.from(pages[req.url], 'latin1'));
      send(200, types[path.extname(req.url)] || 'text/html', fileBodies.get(req.url));
      return;
    }
    if (req.url === '/favicon.ico') { res.writeHead(204); res.end(); return; }  // the service's page names its icons
    if (req.url.startsWith('/play/')) {
      const name = req.url === '/play/' ? 'index.html' : decodeURIComponent(req.url.slice(6));
      const file = path.join(webroot, path.basename(name));
      if (!fs.existsSync(file)) { send(404, 'text/plain', Buffer.from('not found')); return; }
      send(200, types[path.extname(file)] || 'application/octet-stream', fileBody(file));
      return;
    }
    const forward = http.request({ host: '127.0.0.1', port: servicePort, path: req.url, method: 'GET',
      headers: { host: req.headers.host || '127.0.0.1' } }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    forward.on('error', () => { res.writeHead(502); res.end(); });
    forward.end();
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      server, requests, port: server.address().port, sent: () => sentBytes, resetSent: () => { sentBytes = 0; },
    }));
  });
}

export async function launchBrowser(work, profile = 'chromium') {
  const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required',
    '--user-data-dir=' + path.join(work, profile)];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');  // chromium refuses root with it
  const browser = await puppeteer.launch({ executablePath: chromiumPath, headless: true, args,
    ignoreDefaultArgs: ['--headless=new'], protocolTimeout: 60000 });
  own(browser.process());
  return browser;
}

// Console errors and failed requests of a page, collected for a check at the end.
export function watchConsole(page) {
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));
  return errors;
}
