// Actions run once and changes are kept, at phone and desktop width: a
// reload after a manual send, a list operation or a clear repeats nothing;
// destructive buttons ask first; a tab opened before another tab's save
// cannot undo it; a settings save keeps the transfer sequence that jobs
// reached; every page names its language.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startQor, launchBrowser, widths, until, buildDir } from './lib/harness.mjs';
import { follow, shoot, tooWide } from './lib/shots.mjs';

const readConfig = (qor) => JSON.parse(fs.readFileSync(path.join(qor.dir, 'config.json'), 'utf8'));

// One mailbox whose server refuses connections: its jobs end failed at
// once, which is where a reload used to send the file again.
const config = (port) => JSON.stringify({
  language: 'en-US',
  http_config_address: '127.0.0.1',
  http_config_port: port,
  disable_autoupdate: true,
  managers: 1,
  transfer_agents: 1,
  transfer_sequence: 6,
  mailboxes: {
    ACME: {
      address: '127.0.0.1', port: 1, user: 'acme', sessions: 1, connection_interval: 600,
      send_folders: [{ alias: 'Payments', local: '$Path/ACME/Send', remote: '/in' }],
    },
  },
}, null, 2);

// The rows of the transfers page for file.
async function transferRows(page, url, file) {
  await page.goto(url + '/transfers');
  return page.locator('#transfer-rows tr', { hasText: file }).count();
}

for (const [label, viewport] of Object.entries(widths)) {
  test(`actions run once and changes are kept (${label})`, { timeout: 300000 }, async (t) => {
    const qor = await startQor({ config });
    const sendFolder = path.join(qor.dir, 'ACME/Send');
    fs.mkdirSync(sendFolder, { recursive: true });
    fs.writeFileSync(path.join(sendFolder, 'payments.txt'), 'pay 100\n');
    const browser = await launchBrowser();
    t.after(async () => { await browser.close(); await qor.stop(); });
    const page = await browser.newPage({ viewport, acceptDownloads: true });
    const other = await browser.newPage({ viewport });

    await t.test('a reload after a manual send sends nothing again', async () => {
      // The settings page is open while the job runs.
      await other.goto(qor.url + '/config');
      assert.equal(await other.inputValue('#transferSequence'), '6');

      await page.goto(qor.url + '/');
      await follow(page.getByRole('link', { name: 'Manual Send' }));
      await follow(page.locator('tr', { hasText: 'payments.txt' }).getByRole('button', { name: 'Send' }));
      assert.doesNotMatch(page.url(), /op=send/);
      assert.equal(await page.locator('.msg-success').innerText(), 'File {payments.txt} added to transfer queue.');
      if (label === 'desktop') await shoot(page, 'send-sent');
      const sent = page.url();
      const watcher = await browser.newPage({ viewport });
      await until(async () => (await transferRows(watcher, qor.url, 'payments.txt')) === 1 &&
                              await watcher.locator('#transfer-rows tr.failed').count() === 1,
                  () => 'the send did not end; the log:\n' + qor.log());
      await page.goto(sent);
      await page.reload();
      assert.equal(await page.locator('.msg-success').count(), 0);
      assert.equal(await transferRows(watcher, qor.url, 'payments.txt'), 1);
      await watcher.close();
    });

    await t.test('a settings save after a job ran keeps the sequence', async () => {
      const reached = await (async () => {
        const fresh = await browser.newPage({ viewport });
        await fresh.goto(qor.url + '/config');
        const value = await fresh.inputValue('#transferSequence');
        await fresh.close();
        return value;
      })();
      assert.notEqual(reached, '6');
      await other.fill('#removeLogsAfter', '9');
      await follow(other.getByRole('button', { name: 'Save' }));
      assert.deepEqual(await other.locator('.msg-success p').allTextContents(), ['Settings saved successfully.']);
      const stored = readConfig(qor);
      assert.equal(String(stored.transfer_sequence), reached);
      assert.equal(stored.remove_logs_after, 9);
    });

    await t.test('a reload after a list operation repeats nothing', async () => {
      await page.goto(qor.url + '/');
      const card = page.locator('article.mailbox', { hasText: 'ACME' });
      await follow(card.getByRole('button', { name: 'Send and receive' }));
      assert.doesNotMatch(page.url(), /op=/);
      const beside = card.locator('.about-messages');
      assert.match(await beside.innerText(), /mailbox \{ACME\}/);
      if (label === 'desktop') await shoot(page, 'mailboxes-operation');
      await page.reload();
      assert.equal(await page.locator('.about-messages').count(), 0);
      assert.equal(await page.locator('.msg').count(), 0);
    });

    await t.test('clear asks first, and a reload clears nothing again', async () => {
      await page.goto(qor.url + '/transfers');
      const rows = await page.locator('#transfer-rows tr').count();
      assert.ok(rows > 0);
      // Dismissed, nothing happens.
      page.once('dialog', (dialog) => dialog.dismiss());
      await page.getByRole('button', { name: 'Clear transfers' }).click();
      assert.equal(page.url(), qor.url + '/transfers');
      assert.equal(await page.locator('#transfer-rows tr').count(), rows);

      let asked = '';
      page.once('dialog', (dialog) => { asked = dialog.message(); dialog.accept(); });
      await follow(page.getByRole('button', { name: 'Clear transfers' }));
      assert.equal(asked, 'Clear the transfer history?');
      assert.equal(await page.locator('.msg-success').innerText(), 'Transfers deleted');
      assert.equal(await page.locator('#transfer-rows tr').count(), 0);
      await page.reload();
      assert.equal(await page.locator('.msg-success').count(), 0);

      // The logs and a mailbox ask too.
      for (const [address, button, question] of [
        ['/logs', 'Clear logs', /^Delete every log file\?/],
        ['/mailboxconfig?mid=ACME', 'Delete', /^Delete this mailbox\?/],
        ['/mailboxconfigsendfolder?mid=ACME&fid=%24Path%2FACME%2FSend&rfid=%2Fin', 'Delete', /^Delete this folder/],
      ]) {
        await page.goto(qor.url + address);
        const before = page.url();
        let seen = '';
        page.once('dialog', (dialog) => { seen = dialog.message(); dialog.dismiss(); });
        await page.getByRole('button', { name: button, exact: true }).click();
        assert.match(seen, question);
        assert.equal(page.url(), before);
      }
      assert.ok(readConfig(qor).mailboxes.ACME.send_folders.length === 1);
    });

    await t.test('a stale tab cannot undo another tab\'s save', async () => {
      await page.goto(qor.url + '/mailboxconfig?mid=ACME');
      await other.goto(qor.url + '/mailboxconfig?mid=ACME');
      await page.fill('#sessions', '7');
      await follow(page.getByRole('button', { name: 'Save' }));
      assert.deepEqual(await page.locator('.msg-success p').allTextContents(), ['Mailbox {ACME} saved successfully.']);

      await other.fill('#connectionInterval', '33');
      await follow(other.getByRole('button', { name: 'Save' }));
      assert.match(await other.locator('.msg-error').innerText(), /mailbox \{ACME\} was changed elsewhere/);
      assert.equal(await other.inputValue('#connectionInterval'), '33');  // what was typed stays
      const stored = readConfig(qor).mailboxes.ACME;
      assert.equal(stored.sessions, 7);
      assert.equal(stored.connection_interval, 600);
      if (label === 'desktop') await shoot(other, 'mailbox-config-stale');

      // A refused field is shown beside the field and linked from the list.
      await other.fill('#sessions', '65');
      await follow(other.getByRole('button', { name: 'Save' }));
      const sessions = other.locator('#sessions');
      assert.equal(await sessions.getAttribute('aria-invalid'), 'true');
      assert.equal(await sessions.getAttribute('aria-describedby'), 'sessions-error');
      assert.equal(await other.locator('#sessions-error').innerText(),
                   'Invalid session max. Enter a whole number up to 64.');
      assert.equal(await other.locator('.msg-error a[href="#sessions"]').count(), 1);
      if (label === 'desktop') await shoot(other, 'mailbox-config-field-error');
    });

    await t.test('a large log opens at its end, the whole file is a download', async () => {
      const line = 'Info\t[7] [CONTAS_A_PAGAR_SÃO_PAULO] File pagamentos.txt sent\n';
      const name = 'log.20200102.txt';
      fs.writeFileSync(path.join(qor.dir, 'Logs', name), line.repeat(Math.ceil((3 << 20) / line.length)));
      await page.goto(qor.url + '/logs?op=show&id=' + name);
      assert.equal(await page.title(), name + ' · qor');
      assert.match(await page.locator('pre.log').innerText(), /^Info\t\[7\] \[CONTAS_A_PAGAR_SÃO_PAULO\]/);
      assert.deepEqual(await tooWide(page), []);
      await page.screenshot({ path: path.join(buildDir, 'screenshots', `log-tail-${label}.png`) });
      const [download] = await Promise.all([page.waitForEvent('download'),
                                            page.getByRole('link', { name: 'Download the whole file' }).click()]);
      assert.equal(download.suggestedFilename(), name);
      assert.equal(fs.statSync(await download.path()).size, fs.statSync(path.join(qor.dir, 'Logs', name)).size);
    });

    await t.test('every page names its language', async () => {
      for (const address of ['/', '/transfers', '/logs', '/config', '/keys', '/help', '/about',
                             '/mailboxconfig?mid=ACME', '/send?mid=ACME&fid=%24Path%2FACME%2FSend&rfid=%2Fin',
                             '/mailboxconfigsendfolder?mid=ACME', '/mailboxconfigreceivefolder?mid=ACME']) {
        await page.goto(qor.url + address);
        assert.equal(await page.locator('html').getAttribute('lang'), 'en-US', address);
      }
      const refused = await browser.newPage({ viewport, storageState: { cookies: [], origins: [] } });
      await refused.goto(qor.url + '/');
      assert.ok(await refused.locator('html').getAttribute('lang'));
      assert.equal(await refused.locator('meta[name=viewport]').count(), 1);
      await refused.close();
    });

    await t.test('no page failed and no sanitizer report', async () => {
      assert.doesNotMatch(qor.log(), /Could not run template/);
      assert.doesNotMatch(qor.log(), /WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error:/);
    });
  });
}
