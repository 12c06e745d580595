// Every page at phone and desktop width with long mailbox names, deep paths,
// long file names and long transfer notes: nothing is wider than the screen
// (the document and every table fit their boxes), and the states a user
// meets after a refused save and after a delete read right. Screenshots of
// each state go under <build>/screenshots as <name>-phone.png and
// <name>-desktop.png.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { startQor, launchBrowser, until, widths } from './lib/harness.mjs';
import { shoot, follow } from './lib/shots.mjs';
import { startSshd } from './lib/sshd.mjs';

const texts = (page, selector) => page.locator(selector).allTextContents();

// A relay on 127.0.0.1 in front of port that passes each client's first
// `limit` bytes on and holds the rest until release(): an upload through it
// stays running until then. Resolves to { port, release(), close() }.
async function stallingRelay(port, limit) {
  let held = true;
  const waiting = [];
  const sockets = [];
  const server = net.createServer((client) => {
    const upstream = net.connect(port, '127.0.0.1');
    sockets.push(client, upstream);
    client.on('error', () => {});
    upstream.on('error', () => {});
    upstream.pipe(client);
    let passed = 0;
    client.on('data', (chunk) => {
      passed += chunk.length;
      if (!held || passed <= limit) {
        upstream.write(chunk);
        return;
      }
      client.pause();
      waiting.push(() => { upstream.write(chunk); client.resume(); });
    });
    client.on('end', () => upstream.end());
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    release() {
      held = false;
      for (const go of waiting.splice(0)) go();
    },
    close() {
      for (const s of sockets) s.destroy();
      server.close();
    },
  };
}

const LONG = 'RECEIVABLES-SETTLEMENT-NORTHEAST-REGION-2024-BATCH-PROCESSING';
const SLOW = 'SLOW-LINE-OF-THE-NORTHEAST-REGION-SETTLEMENT';
const DEEP = 'outgoing-payments-for-the-northeast-region-settlement-account-batch-files';
const FILE = 'remittance-advice-2024-06-30-customer-000012345678901234567890-final-version.txt';

test('every page fits phone and desktop width with long names and notes', { timeout: 300000 }, async (t) => {
  const sshd = await startSshd();
  t.after(() => sshd.stop());
  const remoteIn = path.join(sshd.root, 'incoming-payment-files-of-the-northeast-region-settlement-account');
  const remoteOut = path.join(sshd.root, 'out');
  fs.mkdirSync(remoteIn);
  fs.mkdirSync(remoteOut);
  fs.writeFileSync(path.join(remoteOut, 'statement-of-account-northeast-region-2024-06-30-0000000001.txt'), 'x\n');
  // The mailbox SLOW reaches the same server through a relay that holds
  // its uploads after their first MiB.
  const relay = await stallingRelay(sshd.port, 1 << 20);
  t.after(() => relay.close());
  const knownHosts = fs.readFileSync(sshd.authorizedKeys, 'utf8');
  fs.appendFileSync(sshd.authorizedKeys, knownHosts.replaceAll(`:${sshd.port} `, `:${relay.port} `));

  const qor = await startQor({
    config: (port) => JSON.stringify({
      language: 'en-US',
      http_config_address: '127.0.0.1',
      http_config_port: port,
      disable_autoupdate: true,
      managers: 2,
      transfer_agents: 2,
      private_key: sshd.clientKey,
      authorized_keys: sshd.authorizedKeys,
      mailboxes: {
        [LONG]: {
          address: '127.0.0.1', port: sshd.port, user: sshd.user, publickey_authentication: true,
          validate_host_key: true, sessions: 2, connection_interval: 600,
          send_folders: [
            { alias: 'Payments', local: `$Path/${LONG}/${DEEP}`, remote: remoteIn,
              backup: `$Path/${LONG}/backup-of-the-${DEEP}` },
            // Its folder ends in "/"; its remote folder does not exist.
            { alias: 'Broken', local: '$Path/broken/', remote: '/no/such/remote/folder/for/these/payment/files' },
          ],
          receive_folders: [{ alias: 'Statements of account for the northeast region settlement',
                              local: `$Path/${LONG}/incoming-statements-of-the-northeast-region`, remote: remoteOut }],
        },
        [SLOW]: {
          address: '127.0.0.1', port: relay.port, user: sshd.user, publickey_authentication: true,
          validate_host_key: true, sessions: 2, connection_interval: 600,
          send_folders: [{ alias: 'Held', local: '$Path/held', remote: remoteIn }],
        },
        OTHER: { address: '127.0.0.1', port: 1, user: 'nobody', disabled: true },
      },
    }, null, 2),
  });
  t.after(() => qor.stop());
  const sendFolder = path.join(qor.dir, LONG, DEEP);
  fs.mkdirSync(sendFolder, { recursive: true });
  fs.writeFileSync(path.join(sendFolder, FILE), 'pay 100\n');
  fs.writeFileSync(path.join(sendFolder, 'small.txt'), 'pay 1\n');
  fs.mkdirSync(path.join(qor.dir, 'broken/sub'), { recursive: true });
  fs.writeFileSync(path.join(qor.dir, 'broken', FILE), 'pay 2\n');
  fs.mkdirSync(path.join(qor.dir, 'held'));
  fs.mkdirSync(path.join(qor.dir, 'Keys'), { recursive: true });
  fs.writeFileSync(path.join(qor.dir, 'Keys', `20240630101010-rsa-4096-key-for-${LONG}.txt`), 'key\n');
  fs.writeFileSync(path.join(qor.dir, 'Logs', `archived-log-of-${LONG}-2024-06-30.txt`), 'old\n');

  const browser = await launchBrowser();
  t.after(() => browser.close());
  const page = await browser.newPage({ viewport: widths.desktop });
  page.on('dialog', (dialog) => dialog.accept());  // the deletes ask first
  const send = (mid, fid, rfid, more = '') => `${qor.url}/send?mid=${encodeURIComponent(mid)}` +
    `&fid=${encodeURIComponent(fid)}&rfid=${encodeURIComponent(rfid)}${more}`;
  const rows = page.locator('#transfer-rows');
  const seen = () => rows.locator('tr').evaluateAll(
    (trs) => trs.map((tr) => tr.className + ' ' + tr.innerText.replace(/\s+/g, ' ')).join('\n'));

  await t.test('transfers with long notes, a failure and a running transfer', async () => {
    // A run of the mailbox: uploads whose notes name their whole paths, one
    // that fails, a download.
    await page.goto(qor.url + '/');
    await follow(page.locator('article.mailbox', { hasText: LONG })
      .getByRole('button', { name: 'Send and receive' }));
    await page.goto(qor.url + '/transfers');
    await until(async () => (await rows.locator('tr.done').count()) === 3 &&
                            (await rows.locator('tr.failed').count()) === 1, seen);
    assert.match(await rows.locator('tr.done', { hasText: FILE }).locator('td.notes').innerText(),
                 /moved successfully to backup folder$/);

    // An upload that the relay holds stays running.
    fs.writeFileSync(path.join(qor.dir, 'held', 'payments-held-on-the-line.txt'), 'pay 4\n'.repeat(8 << 20));
    // A typed address of the send still works, and leads to the plain page.
    await page.goto(send(SLOW, '$Path/held', remoteIn, '&op=send&id=payments-held-on-the-line.txt'));
    assert.equal(await page.locator('.msg-success').count(), 1);
    assert.doesNotMatch(page.url(), /op=send/);
    await page.goto(qor.url + '/transfers');
    await until(async () => (await rows.locator('tr.running').count()) === 1, seen);
    await page.goto(qor.url + '/transfers');
    await shoot(page, 'layout-transfers');

    // A running transfer has no end yet: its time so far is told beside its
    // start, not under "End".
    const running = rows.locator('tr.running');
    await page.setViewportSize(widths.phone);
    assert.equal(await running.locator('td.time').nth(1).innerText(), '');
    assert.match(await running.locator('td.time').first().innerText(),
                 /^Start: \d\d\/\d\d\/\d{4} \d\d:\d\d:\d\d \S+ ago$/);
    await page.setViewportSize(widths.desktop);

    relay.release();  // the upload goes on and ends
    await until(async () => {
      await page.goto(qor.url + '/transfers');
      return (await rows.locator('tr.done').count()) === 4;
    }, seen);
  });

  await t.test('mailbox list, manual send, keys and logs', async () => {
    fs.mkdirSync(path.join(sendFolder, `a-sub-folder-with-a-name-as-long-as-${DEEP}`));
    fs.writeFileSync(path.join(sendFolder, 'b' + FILE), 'pay 5\n');
    fs.writeFileSync(path.join(sendFolder, 'big.txt'), 'pay 1000\n'.repeat(1000));
    await page.goto(qor.url + '/');
    await shoot(page, 'layout-mailboxes');

    await page.goto(send(LONG, `$Path/${LONG}/${DEEP}`, remoteIn, '&o=size'));
    // By size a folder counts as empty: it comes first.
    assert.match(await page.locator('table.files tbody tr').first().innerText(), /^a-sub-folder-with/);
    await shoot(page, 'layout-send');

    // A send folder written with a trailing "/": at its top there is no way
    // up, one level down there is.
    await page.goto(send(LONG, '$Path/broken/', '/no/such/remote/folder/for/these/payment/files'));
    assert.equal(await page.locator('.crumbs .path').innerText(), path.join(qor.dir, 'broken'));
    assert.equal(await page.getByRole('link', { name: 'Back' }).count(), 0);
    await follow(page.getByRole('link', { name: 'sub/' }));
    await follow(page.getByRole('link', { name: 'Back' }));
    assert.equal(await page.locator('.crumbs .path').innerText(), path.join(qor.dir, 'broken'));
    assert.equal(await page.getByRole('link', { name: 'Back' }).count(), 0);

    await page.goto(qor.url + '/keys');
    await shoot(page, 'layout-keys');
    await page.goto(qor.url + '/logs');
    await shoot(page, 'layout-logs');
  });

  await t.test('mailbox editor: long folders, a refused save, a delete', async () => {
    await page.goto(`${qor.url}/mailboxconfig?mid=${encodeURIComponent(LONG)}`);
    await shoot(page, 'layout-mailbox-config');

    // Refused: what was typed stays on the page, nothing is stored.
    const before = fs.readFileSync(path.join(qor.dir, 'config.json'), 'utf8');
    await page.fill('#address', '');
    await page.fill('#user', 'typed-user');
    await page.fill('#port', '-1');
    await follow(page.getByRole('button', { name: 'Save' }));
    assert.deepEqual(await texts(page, '.msg-error p'), ['Please correct these fields:', 'Server address not entered',
                                                         'Invalid server port. Enter a whole number from 1 to 65535.']);
    assert.equal(await page.inputValue('#address'), '');
    assert.equal(await page.inputValue('#user'), 'typed-user');
    assert.equal(await page.inputValue('#port'), '-1');
    assert.equal(await page.inputValue('input[name=mid]'), LONG);
    assert.equal(fs.readFileSync(path.join(qor.dir, 'config.json'), 'utf8'), before);
    await shoot(page, 'layout-mailbox-config-refused');

    // Deleted: the page becomes the form of a new mailbox.
    await page.goto(qor.url + '/mailboxconfig');
    await page.fill('#name', 'TEMP1');
    await page.fill('#address', 'sftp.example');
    await page.fill('#user', 'temp');
    await follow(page.getByRole('button', { name: 'Save' }));
    assert.equal(await page.inputValue('input[name=mid]'), 'TEMP1');
    await follow(page.getByRole('button', { name: 'Delete' }));
    assert.deepEqual(await texts(page, '.msg-success p'), ['Mailbox {TEMP1} deleted successfully.']);
    assert.equal(await page.inputValue('input[name=mid]'), '');
    assert.equal(await page.inputValue('#name'), '');
    assert.equal(await page.getByRole('button', { name: 'Delete' }).count(), 0);
    assert.equal(await page.getByRole('link', { name: 'Add upload folder' }).count(), 0);
    await shoot(page, 'layout-mailbox-config-deleted');
    // Saved from there, it is a new mailbox.
    await page.fill('#name', 'TEMP2');
    await page.fill('#address', 'sftp.example');
    await page.fill('#user', 'temp');
    await follow(page.getByRole('button', { name: 'Save' }));
    assert.deepEqual(await texts(page, '.msg-success p'), ['Mailbox {TEMP2} saved successfully.']);
  });

  await t.test('folder editors: a refused save, a delete', async () => {
    for (const [kind, add] of [['send', 'Add upload folder'], ['receive', 'Add download folder']]) {
      await page.goto(`${qor.url}/mailboxconfig?mid=${encodeURIComponent(LONG)}`);
      await follow(page.getByRole('link', { name: add }));
      await page.fill('#local', `$Path/${LONG}/${kind}-${DEEP}`);
      await page.fill('#remote', '');
      await page.fill('#alias', 'Typed alias');
      await follow(page.getByRole('button', { name: 'Save' }));
      assert.deepEqual(await texts(page, '.msg-error p'), ['Please correct these fields:', 'Remote folder not entered']);
      assert.equal(await page.inputValue('#local'), `$Path/${LONG}/${kind}-${DEEP}`);
      assert.equal(await page.inputValue('#alias'), 'Typed alias');
      assert.equal(await page.inputValue('input[name=fid]'), '');
      await shoot(page, `layout-${kind}-folder-refused`);

      await page.fill('#remote', '/some/remote/folder');
      await follow(page.getByRole('button', { name: 'Save' }));
      assert.equal(await page.inputValue('input[name=fid]'), `$Path/${LONG}/${kind}-${DEEP}`);
      await follow(page.getByRole('button', { name: 'Delete' }));
      assert.equal((await texts(page, '.msg-success p')).length, 1);
      assert.equal(await page.inputValue('input[name=fid]'), '');
      assert.equal(await page.inputValue('input[name=rfid]'), '');
      assert.equal(await page.inputValue('#remote'), '');
      assert.equal(await page.getByRole('button', { name: 'Delete' }).count(), 0);
      await shoot(page, `layout-${kind}-folder-deleted`);
    }
    const folders = JSON.parse(fs.readFileSync(path.join(qor.dir, 'config.json'), 'utf8')).mailboxes[LONG];
    assert.equal(folders.send_folders.length, 2);
    assert.equal(folders.receive_folders.length, 1);
  });

  await t.test('every page rendered whole, and no sanitizer report', async () => {
    assert.doesNotMatch(qor.log(), /Could not run template/);
    assert.doesNotMatch(qor.log(), /WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error:/);
  });
});

test('Portuguese pages fit too; the menu takes two rows on a phone, the about page names the language', async (t) => {
  const qor = await startQor({ mailbox: true, language: 'pt-BR' });
  const browser = await launchBrowser();
  t.after(async () => { await browser.close(); await qor.stop(); });
  const page = await browser.newPage({ viewport: widths.phone });
  await page.goto(qor.url + '/');
  const rows = await page.locator('.menu a').evaluateAll((links) => new Set(links.map((a) => a.offsetTop)).size);
  assert.ok(rows <= 2, `${rows} rows`);
  await shoot(page, 'layout-pt-mailboxes');
  await page.goto(qor.url + '/about');
  assert.equal(await page.locator('dt:text-is("Idioma") + dd').innerText(), 'Português');
  await shoot(page, 'layout-pt-about');
  for (const name of ['transfers', 'logs', 'keys', 'config', 'help', 'mailboxconfig?mid=BANK',
                      'mailboxconfigsendfolder?mid=BANK', 'mailboxconfigreceivefolder?mid=BANK']) {
    await page.goto(`${qor.url}/${name}`);
    await shoot(page, 'layout-pt-' + name.replace(/\?.*/, ''));
  }
});
