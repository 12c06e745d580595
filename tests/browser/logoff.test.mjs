// The power button: the last page arrives whole and says what happens next,
// then the configurator stops. Without a command word the program then ends
// with status 0; the service goes on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQor, launchBrowser, until } from './lib/harness.mjs';

// What the last page says: its title, its heading and its text, and how
// many links it still offers (none work once the server is gone).
async function lastPage(page) {
  return {
    title: await page.title(),
    heading: await page.locator('h1').innerText(),
    text: await page.locator('main p').allInnerTexts(),
    links: await page.locator('a').count(),
  };
}

test('logoff shows its page and ends the program', async (t) => {
  const qor = await startQor({ mailbox: true });
  const browser = await launchBrowser();
  t.after(async () => { await browser.close(); await qor.stop(); });

  const page = await browser.newPage();
  await page.goto(qor.url + '/help');
  // The power button asks first.
  page.once('dialog', (dialog) => dialog.accept());
  await Promise.all([page.waitForEvent('load'), page.getByRole('button', { name: 'Stop the configurator' }).click()]);
  assert.equal(page.url(), qor.url + '/logoff');
  assert.deepEqual(await lastPage(page), {
    title: 'The configurator has stopped. · qor',
    heading: 'The configurator has stopped.',
    text: ['Transfers in progress finish first; then the program ends.'],
    links: 0,
  });
  await until(() => !qor.running(), () => 'qor did not end after its logoff page; its output:\n' + qor.log());
  assert.equal(await qor.exited, 0);
});

test('logoff in service mode says that the transfers go on', async (t) => {
  const qor = await startQor({ mailbox: true, language: 'pt-BR', args: ['start', '-daemon'] });
  const browser = await launchBrowser();
  t.after(async () => { await browser.close(); await qor.stop(); });

  const page = await browser.newPage();
  await page.goto(qor.url + '/logoff');
  assert.deepEqual(await lastPage(page), {
    title: 'O configurador foi encerrado. · qor',
    heading: 'O configurador foi encerrado.',
    text: ['O serviço continua executando as transferências. O configurador abre novamente no próximo início do serviço.'],
    links: 0,
  });
  assert.ok(qor.running());
});
