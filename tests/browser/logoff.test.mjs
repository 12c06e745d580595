// The logoff link: the last page arrives whole, then the program ends with
// status 0.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQor, launchBrowser } from './lib/harness.mjs';

test('logoff shows its page and ends the program', async (t) => {
  const qor = await startQor({ mailbox: true });
  const browser = await launchBrowser();
  t.after(async () => { await browser.close(); await qor.stop(); });

  const page = await browser.newPage();
  await page.goto(qor.url + '/help');
  await page.locator('a.logoff').click();
  await page.waitForURL(qor.url + '/logoff');
  assert.equal(await page.title(), 'Caixas Postais · qor');
  assert.equal(await qor.exited, 0);
});
