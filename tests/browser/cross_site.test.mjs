// A form on a page of another site must not change the configurator.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { startQor, launchBrowser } from './lib/harness.mjs';

// A second local server on host whose page posts a form to target as soon
// as it loads.
async function startForeignSite(host, target, fields) {
  const inputs = Object.entries(fields).map(([k, v]) => `<input name="${k}" value="${v}">`).join('');
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!DOCTYPE html><title>elsewhere</title><form method="post" action="${target}">${inputs}</form>` +
            '<script>document.forms[0].submit()</script>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: `http://${host}:${port}/`, close: () => new Promise((resolve) => server.close(resolve)) };
}

test('a form posted from another site is refused and config.json stays the same', async (t) => {
  const qor = await startQor();
  const browser = await launchBrowser();
  // From another site the browser keeps the access cookie at home (401); a
  // page on the same host at another port is the same site for cookies, and
  // the origin check refuses it (403).
  const cases = [
    ['localhost', '/firstexecution', { user: 'someone', password: 'x' }, 401],
    ['localhost', '/logoff', {}, 401],
    ['127.0.0.1', '/firstexecution', { user: 'someone', password: 'x' }, 403],
    ['127.0.0.1', '/firstexecution?lang=pt-BR', { user: '' }, 403],
    ['127.0.0.1', '/logoff', {}, 403],
  ];
  const sites = [];
  t.after(async () => {
    await browser.close();
    for (const s of sites) await s.close();
    await qor.stop();
  });
  const stored = fs.readFileSync(path.join(qor.dir, 'config.json'), 'utf8');

  for (const [host, target, fields, status] of cases) {
    const site = await startForeignSite(host, qor.url + target, fields);
    sites.push(site);
    const page = await browser.newPage();
    const answer = page.waitForResponse((r) => r.url().startsWith(qor.url));
    await page.goto(site.url);
    assert.equal((await answer).status(), status, `${host} ${target}`);
    await page.close();
  }
  assert.ok(qor.running());
  assert.equal(fs.readFileSync(path.join(qor.dir, 'config.json'), 'utf8'), stored);
  // The configurator itself still answers in English.
  const page = await browser.newPage();
  await page.goto(qor.url + '/');
  assert.equal(await page.title(), 'Initial setting · qor');
});
