// A form on a page of another site must not change the configurator.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { startQor, launchBrowser, freePort } from './lib/harness.mjs';

// A second local server whose page posts a form to target as soon as it loads.
async function startForeignSite(target, fields) {
  const inputs = Object.entries(fields).map(([k, v]) => `<input name="${k}" value="${v}">`).join('');
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!DOCTYPE html><title>elsewhere</title><form method="post" action="${target}">${inputs}</form>` +
            '<script>document.forms[0].submit()</script>');
  });
  const port = await freePort();
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  return { url: `http://localhost:${port}/`, close: () => new Promise((resolve) => server.close(resolve)) };
}

test('a form posted from another site is refused and config.json stays the same', async (t) => {
  const qor = await startQor();
  const browser = await launchBrowser();
  const cases = [
    ['/firstexecution', { user: 'someone', password: 'x' }],
    ['/firstexecution?lang=pt-BR', { user: '' }],
    ['/logoff', {}],
  ];
  const sites = [];
  t.after(async () => {
    await browser.close();
    for (const s of sites) await s.close();
    await qor.stop();
  });
  const stored = fs.readFileSync(path.join(qor.dir, 'config.json'), 'utf8');

  for (const [target, fields] of cases) {
    const site = await startForeignSite(qor.url + target, fields);
    sites.push(site);
    const page = await browser.newPage();
    const answer = page.waitForResponse((r) => r.url().startsWith(qor.url));
    await page.goto(site.url);
    assert.equal((await answer).status(), 403, target);
    await page.close();
  }
  assert.ok(qor.running());
  assert.equal(fs.readFileSync(path.join(qor.dir, 'config.json'), 'utf8'), stored);
  // The configurator itself still answers in English.
  const page = await browser.newPage();
  await page.goto(qor.url + '/');
  assert.equal(await page.title(), 'Initial setting · qor');
});
