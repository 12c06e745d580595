// Each page of the first-execution, help, about and logoff group at phone
// and desktop width: its title, and a screenshot under <build>/screenshots.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQor, launchBrowser, screenshots } from './lib/harness.mjs';

test('first-execution page', async (t) => {
  const qor = await startQor();
  const browser = await launchBrowser();
  t.after(async () => { await browser.close(); await qor.stop(); });
  const titles = await screenshots(browser, qor.url + '/firstexecution', 'first-execution');
  assert.deepEqual(titles, ['Initial setting · qor', 'Initial setting · qor']);
});

test('help, about and logoff pages', async (t) => {
  const qor = await startQor({ mailbox: true });
  const browser = await launchBrowser();
  t.after(async () => { await browser.close(); await qor.stop(); });
  assert.deepEqual(await screenshots(browser, qor.url + '/help', 'help'), ['Help · qor', 'Help · qor']);
  assert.deepEqual(await screenshots(browser, qor.url + '/about', 'about'), ['About · qor', 'About · qor']);
  // The logoff page ends the program: its shots are taken of the page it
  // delivered.
  const page = await browser.newPage();
  await page.goto(qor.url + '/logoff');
  const html = await page.content();
  await page.close();
  assert.equal(await qor.exited, 0);
  assert.deepEqual(await screenshots(browser, qor.url + '/logoff', 'logoff', html),
                   ['Caixas Postais · qor', 'Caixas Postais · qor']);
});
