// The pages that run and watch transfers, end to end against a real sshd:
// the mailbox list and its search, a connection test, a manual send, a
// reception, the transfers page, and the logs page (show and clear).
// Screenshots of each page at phone and desktop width go under
// <build>/screenshots.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startQor, launchBrowser, screenshots, buildDir, until } from './lib/harness.mjs';
import { startSshd } from './lib/sshd.mjs';
import { follow } from './lib/shots.mjs';

test('mailbox list, connection test, manual send, reception, transfers and logs', { timeout: 300000 }, async (t) => {
  const sshd = await startSshd();
  const remoteIn = path.join(sshd.root, 'in');
  const remoteOut = path.join(sshd.root, 'out');
  fs.mkdirSync(remoteIn);
  fs.mkdirSync(remoteOut);
  fs.writeFileSync(path.join(remoteOut, 'statement-1.txt'), 'first statement\n');
  fs.writeFileSync(path.join(remoteOut, 'statement-2.txt'), 'second statement\n');

  const qor = await startQor({
    config: (port) => JSON.stringify({
      language: 'en-US',
      http_config_address: '127.0.0.1',
      http_config_port: port,
      disable_autoupdate: true,
      managers: 1,
      transfer_agents: 2,
      private_key: sshd.clientKey,
      authorized_keys: sshd.authorizedKeys,
      mailboxes: {
        ACME: {
          address: '127.0.0.1', port: sshd.port, user: sshd.user, publickey_authentication: true,
          validate_host_key: true, sessions: 2, connection_interval: 600,
          send_folders: [{ alias: 'Payments', local: '$Path/ACME/Send', remote: remoteIn }],
          receive_folders: [{ alias: 'Statements', local: '$Path/ACME/Receive', remote: remoteOut }],
        },
        OTHER: { address: '127.0.0.1', port: 1, user: 'nobody', disabled: true },
      },
    }, null, 2),
  });
  const sendFolder = path.join(qor.dir, 'ACME/Send');
  const receiveFolder = path.join(qor.dir, 'ACME/Receive');
  fs.mkdirSync(sendFolder, { recursive: true });
  fs.writeFileSync(path.join(sendFolder, 'payments.txt'), 'pay 100\n');

  const browser = await launchBrowser();
  t.after(async () => { await browser.close(); await qor.stop(); await sshd.stop(); });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const card = (name) => page.locator('article.mailbox', { has: page.locator('h2', { hasText: name }) });

  await t.test('the list and its search', async () => {
    await page.goto(qor.url + '/');
    assert.equal(await page.title(), 'Mailboxes · qor');
    assert.deepEqual(await page.locator('article.mailbox h2').allTextContents(), ['ACME', 'OTHER']);
    await page.fill('input[name=search]', 'cm');
    await follow(page.locator('form.search button'));
    assert.deepEqual(await page.locator('article.mailbox h2').allTextContents(), ['ACME']);
    await page.goto(qor.url + '/?search=zzz');
    assert.equal(await page.locator('article.mailbox').count(), 0);
    assert.deepEqual(await screenshots(browser, qor.url + '/', 'mailboxes'), ['Mailboxes · qor', 'Mailboxes · qor']);
  });

  await t.test('a connection test shows the counts of files to send and to receive', async () => {
    await page.goto(qor.url + '/');
    await follow(card('ACME').getByRole('button', { name: 'Connectivity test' }));
    // The answer names the mailbox and stands beside it.
    const success = card('ACME').locator('.about-messages .msg-success');
    assert.match(await success.innerText(),
                 /^Connectivity test of mailbox \{ACME\} performed successfully, check log for more details\./);
    assert.deepEqual(await success.locator('td').allTextContents(),
                     ['Total files to send', '1', 'Total files to receive', '2']);
    await page.screenshot({ path: path.join(buildDir, 'screenshots', 'mailboxes-test-desktop.png'), fullPage: true });
    // A dry run: nothing moved.
    assert.deepEqual(fs.readdirSync(remoteIn), []);

    await follow(card('OTHER').getByRole('button', { name: 'Connectivity test' }));
    assert.equal(await card('OTHER').locator('.msg-alert').innerText(), 'Cannot be executed, mailbox {OTHER} is inactive.');
  });

  await t.test('a manual send of a chosen file arrives on the server', async () => {
    await page.goto(qor.url + '/send');
    assert.equal(await page.locator('.msg-error p').first().innerText(), 'Mailbox not entered.');
    await page.goto(qor.url + '/');
    await follow(card('ACME').getByRole('link', { name: 'Manual Send' }));
    assert.equal(await page.title(), 'Manual Send · qor');
    assert.equal(await page.locator('.crumbs .path').innerText(), sendFolder);
    const sendUrl = page.url();
    await follow(page.locator('tr', { hasText: 'payments.txt' }).getByRole('button', { name: 'Send' }));
    assert.equal(await page.locator('.msg-success').innerText(), 'File {payments.txt} added to transfer queue.');
    await until(() => fs.existsSync(path.join(remoteIn, "payments.txt")) &&
                      fs.readFileSync(path.join(remoteIn, 'payments.txt'), 'utf8') === 'pay 100\n',
                () => 'payments.txt did not arrive; the log:\n' + qor.log());
    assert.deepEqual(await screenshots(browser, sendUrl, 'send'), ['Manual Send · qor', 'Manual Send · qor']);
  });

  await t.test('a reception brings the files down and the transfers page lists them', async () => {
    // An open transfers page follows the reception without being reloaded.
    const watcher = await browser.newPage();
    await watcher.goto(qor.url + '/transfers');
    assert.equal(await watcher.locator('#transfer-rows tr').count(), 1);
    await page.goto(qor.url + '/');
    await follow(card('ACME').locator('tr', { hasText: 'Statements' }).getByRole('button', { name: 'Receive' }));
    assert.equal(await page.locator('.msg-success').innerText(), 'Folder added to the transmission queue.');
    await until(() => ['statement-1.txt', 'statement-2.txt'].every((f) => fs.existsSync(path.join(receiveFolder, f))),
                () => 'the statements did not arrive; the log:\n' + qor.log());
    assert.equal(fs.readFileSync(path.join(receiveFolder, 'statement-2.txt'), 'utf8'), 'second statement\n');

    await until(async () => (await watcher.locator('#transfer-rows tr.done').count()) === 3,
                async () => 'the open transfers page shows: ' + await watcher.locator('#transfer-rows').innerText());
    await watcher.close();
    await page.goto(qor.url + '/transfers');
    assert.equal(await page.title(), 'Transfers · qor');
    const rows = page.locator('#transfer-rows tr');
    const status = async (file) => (await rows.filter({ hasText: file }).locator('td.status').innerText()).split('\n')[0];
    assert.equal(await status('statement-1.txt'), 'Received');
    assert.equal(await status('statement-2.txt'), 'Received');
    assert.equal(await status('payments.txt'), 'Sent');
    assert.deepEqual(await screenshots(browser, qor.url + '/transfers', 'transfers'), ['Transfers · qor', 'Transfers · qor']);

    // Cleared by a posted form, once confirmed, whose answer is the plain
    // page: a reload clears nothing.
    page.once('dialog', (dialog) => dialog.accept());
    await follow(page.getByRole('button', { name: 'Clear transfers' }));
    assert.match(page.url(), /\/transfers\?msg=\w+$/);
    assert.equal(await rows.count(), 0);
  });

  await t.test('a log file is shown as text and the logs are cleared', async () => {
    await page.goto(qor.url + '/logs');
    assert.equal(await page.title(), 'Logs · qor');
    const logLink = page.locator('#content a, table.files a').filter({ hasText: /^log\.\d{8}\.txt$/ });
    assert.equal(await logLink.count(), 1);
    const name = await logLink.innerText();
    assert.deepEqual(await screenshots(browser, qor.url + '/logs', 'logs'), ['Logs · qor', 'Logs · qor']);

    const [shown] = await Promise.all([page.waitForEvent('popup'), logLink.click()]);
    await shown.waitForLoadState();
    const text = await shown.locator('body').innerText();
    assert.match(text, /\tInfo\t\[\d+\] \[ACME\] /);
    await shown.close();
    const answer = await page.request.get(qor.url + '/logs?op=show&id=' + name);
    assert.equal(answer.headers()['content-type'], 'text/plain; charset=utf-8');
    assert.equal(answer.headers()['content-disposition'], `inline; filename="${name}"`);

    const refused = await page.request.get(qor.url + '/logs?op=show&id=' + encodeURIComponent('../config.json'));
    assert.match(await refused.text(), /Could not find requested file\. Error: /);

    // Accented names read right: the log is served as UTF-8.
    fs.writeFileSync(path.join(qor.dir, 'Logs', 'log.20200101.txt'), 'Info\t[1] [CONTAS_A_PAGAR_SÃO_PAULO] Sent\n');
    const accents = await browser.newPage();
    await accents.goto(qor.url + '/logs?op=show&id=log.20200101.txt');
    assert.match(await accents.locator('body').innerText(), /\[CONTAS_A_PAGAR_SÃO_PAULO\]/);
    await accents.close();

    page.once('dialog', (dialog) => dialog.accept());
    await follow(page.getByRole('button', { name: 'Clear logs' }));
    assert.match(page.url(), /\/logs\?msg=\w+$/);
    assert.equal(await page.locator('table.files tbody tr').count(), 0);
  });

  await t.test('every page rendered whole, and no sanitizer report', async () => {
    assert.doesNotMatch(qor.log(), /Could not run template/);
    assert.doesNotMatch(qor.log(), /WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error:/);
  });
});
