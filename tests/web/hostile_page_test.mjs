// SPDX-License-Identifier: GPL-3.0-or-later
// A hostile answer page in the browser game's view: deeply nested tables, scripts,
// links, a meta refresh, an image and a form, all pointing back at the test server.
// The page must be shown within a second, and nothing of it may run, load or be
// followed: the server sees no request but the game's own, even after a click on the
// page's link. Usage: node hostile_page_test.mjs WEBROOT SERVICE_BINARY
import fs from 'node:fs';
import path from 'node:path';
import { fail, log, tempFolder, waitFor, startService, startFrontServer, launchBrowser } from './harness.mjs';

const [webroot, serviceBinary] = process.argv.slice(2);
if (!webroot || !serviceBinary) fail('usage: hostile_page_test.mjs WEBROOT SERVICE_BINARY');
const SHOWN_WITHIN_MS = 1000;
const QUIET_MS = 1500;
const NESTING = 400;
const TOP10_MODE1 = '/highmath.php?name=TOP|10&mode=1';

function hostilePage(port) {
  const back = 'http://127.0.0.1:' + port;
  let nested = '';
  for (let i = 0; i < NESTING; ++i) nested += '<table><tr><td colspan="64" rowspan="64">';
  nested += 'deep';
  for (let i = 0; i < NESTING; ++i) nested += '</td></tr></table>';
  return '<html><head><meta http-equiv="refresh" content="0; url=' + back + '/refreshed">'
    + '<script>fetch("' + back + '/script-ran"); parent.postMessage("ran", "*");</script>'
    + '<link rel="stylesheet" href="' + back + '/style-loaded"></head>'
    + '<body onload="fetch(\'' + back + '/onload-ran\')">'
    + '<h1>HOSTILE</h1><a id="link" href="' + back + '/followed" style="display:block;font-size:60px">follow me</a>'
    + '<img src="' + back + '/image-loaded"><iframe src="' + back + '/frame-loaded"></iframe>'
    + '<form action="' + back + '/form-sent"><input name="q" value="x" autofocus></form>'
    + nested + '\r\n</body></html>\r\nlast line\r\n';
}

const work = tempFolder('sumsprint-web-hostile');
const service = await startService(serviceBinary, work);
const pages = {};
const front = await startFrontServer(webroot, service.port, pages);
pages[TOP10_MODE1] = hostilePage(front.port);
const browser = await launchBrowser(work);
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 800, height: 600 });
  await page.goto('http://127.0.0.1:' + front.port + '/play/', { waitUntil: 'load' });
  await waitFor('the first board frame', () => page.evaluate(() => window.sumsprint && window.sumsprint.trace.presents.length > 2), 20000);
  await page.evaluate(() => { window.messages = []; window.addEventListener('message', (e) => window.messages.push(e.data)); });
  const r = await page.evaluate(() => { const q = document.querySelector('.area').getBoundingClientRect(); return [q.left, q.top]; });
  // The headline bar before a round opens the top list of 10 (the shortcut).
  await page.mouse.click(r[0] + 100.5, r[1] + 30.5);
  await waitFor('the top-list request', () => front.requests.includes(TOP10_MODE1), 5000);
  const asked = Date.now();
  await waitFor('the hostile page shown', () => page.evaluate(
    () => document.querySelector('iframe.view').srcdoc.includes('HOSTILE')), SHOWN_WITHIN_MS);
  log('hostile page shown ' + (Date.now() - asked) + ' ms after its request');
  await waitFor('the wide view', () => page.evaluate(() => window.sumsprint.width === 762), 10000);
  // A click on the page's link, where the view shows it.
  const v = await page.evaluate(() => { const q = document.querySelector('iframe.view').getBoundingClientRect(); return [q.left, q.top]; });
  await page.mouse.click(v[0] + 60, v[1] + 110);
  await new Promise((res) => setTimeout(res, QUIET_MS));
  const strays = front.requests.filter((u) => !u.startsWith('/play/') && !u.startsWith('/highmath.php') && u !== '/favicon.ico');
  if (strays.length) fail('the hostile page reached the server: ' + strays.join(' '));
  const messages = await page.evaluate(() => window.messages);
  if (messages.length) fail('a script of the page ran: ' + messages.join(' '));
  const stillShown = await page.evaluate(() => document.querySelector('iframe.view').srcdoc.includes('HOSTILE'));
  if (!stillShown) fail('the view no longer shows the page');
  const frameUrl = await page.evaluate(() => document.querySelector('iframe.view').contentWindow.length);
  log('nothing of the page ran, loaded or was followed (frames inside the view: ' + frameUrl + ')');
  await page.close();
} finally {
  await browser.close();
  front.server.close();
  service.proc.kill();
  fs.rmSync(work, { recursive: true, force: true });
}
