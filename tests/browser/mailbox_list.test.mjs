// The mailbox list as a clerk uses it: the search stays and survives an
// operation, a search without a match says so; the operations that reach
// far (the portal's folder look-up, stopping the configurator) ask first,
// and dismissing changes nothing; a connectivity test shows that it runs;
// a skip link and the current menu entry. Screenshots in both languages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startQor, launchBrowser, widths, until } from './lib/harness.mjs';
import { follow, shoot } from './lib/shots.mjs';

const LONG = 'RECEIVABLES-SETTLEMENT-NORTHEAST-REGION-2024-BATCH-PROCESSING';

// A server that accepts connections and never says a word.
async function silentServer() {
  const sockets = [];
  const server = net.createServer((s) => { sockets.push(s); s.on('error', () => {}); });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { port: server.address().port, close() { sockets.forEach((s) => s.destroy()); server.close(); } };
}

const config = (language, silentPort) => (port) => JSON.stringify({
  language,
  http_config_address: '127.0.0.1',
  http_config_port: port,
  disable_autoupdate: true,
  managers: 2,
  transfer_agents: 1,
  mailboxes: {
    [LONG]: { address: '127.0.0.1', port: 1, user: 'acme', disabled: true,
              receive_folders: [{ alias: 'Statements of the northeast region settlement account', local: '$Path/in',
                                  remote: '/out' }] },
    BETA: { address: '127.0.0.1', port: 1, user: 'beta', disabled: true },
    SILENT: { address: '127.0.0.1', port: silentPort, user: 'quiet', password_authentication: true,
              connection_interval: 600 },
  },
}, null, 2);

test('the list keeps its search, and far-reaching operations ask first', { timeout: 300000 }, async (t) => {
  const silent = await silentServer();
  const qor = await startQor({ config: config('en-US', silent.port) });
  const browser = await launchBrowser();
  t.after(async () => { await browser.close(); await qor.stop(); silent.close(); });
  const page = await browser.newPage({ viewport: widths.desktop });
  const names = () => page.locator('article.mailbox h2').allTextContents();
  const card = (name) => page.locator('article.mailbox', { has: page.locator('h2', { hasText: name }) });

  await t.test('a search stays in its box and through an operation', async () => {
    await page.goto(qor.url + '/');
    // The skip link comes first and leads past the menu; the menu marks the
    // page it is on.
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Skip to content');
    assert.equal(await page.locator('nav.menu a[aria-current="page"]').innerText(), 'Mailboxes');
    await page.fill('input[name=search]', 'northeast');
    await follow(page.locator('form.search button'));
    assert.deepEqual(await names(), [LONG]);
    assert.equal(await page.inputValue('input[name=search]'), 'northeast');
    await follow(card(LONG).getByRole('button', { name: 'Send and receive' }));
    assert.match(page.url(), /\/\?search=northeast&msg=\w+#about$/);
    assert.deepEqual(await names(), [LONG]);
    assert.equal(await page.inputValue('input[name=search]'), 'northeast');
    assert.equal(await card(LONG).locator('.msg-alert').innerText(), `Cannot be executed, mailbox {${LONG}} is inactive.`);
    // Links and buttons that repeat on every card say what they are for.
    assert.equal(await card(LONG).getByRole('link', { name: `Configure mailbox ${LONG}` }).count(), 1);
    assert.equal(await card(LONG).getByRole('button', { name: 'Receive Statements of the northeast region settlement account now' }).count(), 1);
    await shoot(page, 'mailboxes-filtered');
  });

  await t.test('a search without a match says so and leads back to all', async () => {
    await page.goto(qor.url + '/?search=zzz');
    assert.deepEqual(await names(), []);
    assert.equal(await page.locator('p.msg-alert').innerText(), 'No mailbox name contains {zzz}. Show all mailboxes');
    await shoot(page, 'mailboxes-no-match');
    await follow(page.getByRole('link', { name: 'Show all mailboxes' }));
    assert.deepEqual(await names(), [LONG, 'BETA', 'SILENT'].sort());
  });

  await t.test('the folder look-up asks first; dismissed, nothing happens', async () => {
    await page.goto(qor.url + '/');
    const asked = [];
    page.once('dialog', (dialog) => { asked.push(dialog.message()); dialog.dismiss(); });
    await card('BETA').getByRole('button', { name: 'Look up new folders' }).click();
    await until(async () => asked.length === 1, () => 'no question was asked');
    assert.equal(asked[0], 'Ask the bank portal for the folders of mailbox {BETA} and add the new ones now?');
    assert.equal(page.url(), qor.url + '/');
    assert.equal(await page.locator('.msg').count(), 0);
    // Accepted, it runs (and fails: BETA is on no bank host).
    page.once('dialog', (dialog) => dialog.accept());
    await follow(card('BETA').getByRole('button', { name: 'Look up new folders' }));
    assert.match(await card('BETA').locator('.msg-error').innerText(), /^Could not configure box \{BETA\}\. Error: /);
  });

  await t.test('a connectivity test shows that it runs, also on a second click', async () => {
    await page.goto(qor.url + '/');
    // The browser cannot be read while it waits for the answer of a posted
    // form, so the page keeps the form from leaving (after the page's own
    // handling of it): what shows is what a user sees while the test runs.
    await page.evaluate(() => window.addEventListener('submit', (event) => event.preventDefault()));
    const button = card('SILENT').getByRole('button', { name: 'Connectivity test' });
    await button.click();
    const note = card('SILENT').locator('.busy-note');
    assert.equal(await note.innerText(), 'Connectivity test running; the answer appears here when it ends.');
    assert.equal(await button.getAttribute('aria-busy'), 'true');
    await button.click();
    assert.equal(await note.innerText(), 'The connectivity test is still running; please wait for its answer.');
    await shoot(page, 'mailboxes-test-running');
  });

  await t.test('the power button asks first; dismissed, the configurator stays', async () => {
    await page.goto(qor.url + '/help');
    assert.equal(await page.locator('nav.menu a[aria-current="page"]').innerText(), 'Help');
    const stop = page.getByRole('button', { name: 'Stop the configurator' });
    const asked = [];
    page.once('dialog', (dialog) => { asked.push(dialog.message()); dialog.dismiss(); });
    await stop.click();
    await until(async () => asked.length === 1, () => 'no question was asked');
    assert.match(asked[0], /^Stop the configurator\? /);
    assert.ok(qor.running());
    assert.equal((await page.request.get(qor.url + '/about')).status(), 200);
  });
});

// The list's new texts in Portuguese, at both widths.
test('the list in Portuguese', async (t) => {
  const silent = await silentServer();
  const qor = await startQor({ config: config('pt-BR', silent.port) });
  const browser = await launchBrowser();
  t.after(async () => { await browser.close(); await qor.stop(); silent.close(); });
  const page = await browser.newPage({ viewport: widths.desktop });
  await page.goto(qor.url + '/?search=nada');
  assert.equal(await page.locator('p.msg-alert').innerText(),
               'Nenhum nome de caixa postal contém {nada}. Mostrar todas as caixas postais');
  await shoot(page, 'mailboxes-no-match-pt');
  await page.goto(qor.url + '/?search=region');
  assert.equal(await page.getByRole('button', { name: 'Buscar novas pastas' }).count(), 1);
  await shoot(page, 'mailboxes-filtered-pt');
  await page.goto(qor.url + '/help');
  await shoot(page, 'help-pt');
});
