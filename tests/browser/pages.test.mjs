// Each page of the first-execution, help, about and logoff group at phone
// and desktop width: its title, and a screenshot under <build>/screenshots.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startQor, launchBrowser, screenshots, buildDir, until, widths } from './lib/harness.mjs';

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
  // The logoff page ends the program, and with it the server of its
  // stylesheet: its shots are taken of the page it delivered, as a browser
  // shows it when every other request fails.
  const page = await browser.newPage();
  await page.goto(qor.url + '/logoff');
  const html = await page.content();
  await page.close();
  await until(() => !qor.running(), () => 'qor did not end after its logoff page; its output:\n' + qor.log());
  assert.equal(await qor.exited, 0);
  for (const [label, viewport] of Object.entries(widths)) {
    const alone = await browser.newPage({ viewport });
    await alone.route('**/*', (route) => (route.request().url() === qor.url + '/logoff'
      ? route.fulfill({ body: html, contentType: 'text/html; charset=utf-8' }) : route.abort()));
    await alone.goto(qor.url + '/logoff');
    assert.equal(await alone.title(), 'The configurator has stopped. · qor');
    assert.equal(await alone.locator('h1').innerText(), 'The configurator has stopped.');
    await alone.screenshot({ path: path.join(buildDir, 'screenshots', `logoff-${label}.png`), fullPage: true });
    await alone.close();
  }
});
