// The configurator's access token as a user meets it: the address that qor
// printed lets the browser in and leaves the address bar without the token;
// without it every page is refused.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startQor, launchBrowser, noToken } from './lib/harness.mjs';

test('the printed address lets the browser in, nothing else does', async (t) => {
  // A token of qor's own, as outside the tests.
  const qor = await startQor({ mailbox: true, env: { QOR_CONFIGURATOR_TOKEN: '' } });
  const browser = await launchBrowser();
  t.after(async () => { await browser.close(); await qor.stop(); });
  const context = await browser.newContext({ storageState: noToken });
  const page = await context.newPage();

  const refused = await page.goto(qor.url + '/help');
  assert.equal(refused.status(), 401);
  assert.equal(await page.title(), 'Access token required');

  const printed = fs.readFileSync(path.join(qor.dir, 'configurator.url'), 'utf8').trim();
  assert.match(qor.log(), new RegExp(`^Open your browser at ${printed.replace(/[.?]/g, '\\$&')}$`, 'm'));
  await page.goto(printed);
  assert.equal(page.url(), qor.url + '/');
  assert.equal(await page.title(), 'Mailboxes · qor');
  const [cookie] = await context.cookies();
  assert.equal(cookie.name, 'qor_token');
  assert.equal(cookie.value, new URL(printed).searchParams.get('token'));
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Strict');

  // The cookie carries the session from page to page.
  await page.goto(qor.url + '/help');
  assert.equal(await page.title(), 'Help · qor');
});
