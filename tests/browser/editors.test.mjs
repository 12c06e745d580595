// The pages that change the configuration, driven in the browser: settings,
// keys, the mailbox editor and the two folder editors. Screenshots of each
// at phone and desktop width go under <build>/screenshots.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startQor, launchBrowser, screenshots, makeConfig, widths } from './lib/harness.mjs';
import { shoot, follow } from './lib/shots.mjs';

const readConfig = (qor) => fs.readFileSync(path.join(qor.dir, 'config.json'), 'utf8');

const texts = (page, selector) => page.locator(selector).allTextContents();

test('a new mailbox and a send folder are listed', async (t) => {
  const qor = await startQor({ mailbox: true });
  const browser = await launchBrowser();
  t.after(async () => { await browser.close(); await qor.stop(); });
  assert.deepEqual(await screenshots(browser, qor.url + '/mailboxconfig', 'mailbox-config'),
                   ['Mailbox Settings · qor', 'Mailbox Settings · qor']);

  const page = await browser.newPage({ viewport: widths.desktop });
  await page.goto(qor.url + '/');
  await follow(page.getByRole('link', { name: 'New mailbox' }));
  await page.fill('#name', 'SALES 01');
  await page.fill('#address', 'sftp.example');
  await page.fill('#user', 'sales');
  await page.fill('#password', 'secret');
  await follow(page.getByRole('button', { name: 'Save' }));
  assert.deepEqual(await texts(page, '.msg-success p'), ['Mailbox {SALES 01} saved successfully.']);
  // The stored password reaches the page only as its token.
  const stored = JSON.parse(readConfig(qor)).mailboxes['SALES 01'].password;
  assert.ok(stored);
  assert.notEqual(await page.inputValue('#password'), stored);
  await shoot(page, 'mailbox-config-saved');

  // The saved mailbox's page offers its folders; a new send folder starts
  // with the default folders of the mailbox.
  await follow(page.getByRole('link', { name: 'Add upload folder' }));
  assert.equal(await page.inputValue('#local'), '$Path/SALES_01/Send');
  assert.equal(await page.inputValue('#backup'), '$Path/SALES_01/Backup');
  await shoot(page, 'send-folder-config');
  await page.fill('#remote', '/upload');
  await page.fill('#alias', 'Invoices');
  await follow(page.getByRole('button', { name: 'Save' }));
  assert.deepEqual(await texts(page, '.msg-success p'), ['Upload folder {$Path/SALES_01/Send} saved successfully.']);
  assert.ok(fs.statSync(path.join(qor.dir, 'SALES_01/Send')).isDirectory());
  assert.ok(fs.statSync(path.join(qor.dir, 'SALES_01/Backup')).isDirectory());

  // Saved again from the page it showed, the folder stays one folder.
  await page.fill('#alias', 'Invoices 2024');
  await follow(page.getByRole('button', { name: 'Save' }));
  assert.deepEqual(await texts(page, '.msg-success p'), ['Upload folder {$Path/SALES_01/Send} saved successfully.']);

  await page.goto(qor.url + '/');
  const card = page.locator('article.mailbox', { hasText: 'SALES 01' });
  assert.equal(await card.count(), 1);
  assert.deepEqual(await card.locator('table.folders td:first-child').allTextContents(), ['Invoices 2024']);
  const saved = JSON.parse(readConfig(qor));
  assert.equal(saved.mailboxes['SALES 01'].protocol, 'SFTP');
  assert.equal(saved.mailboxes['SALES 01'].send_folders.length, 1);
  assert.notEqual(saved.mailboxes['SALES 01'].password, 'secret');
  await page.close();
});

test('settings: refused fields in field order, config.json unchanged', async (t) => {
  const qor = await startQor({ mailbox: true });
  const browser = await launchBrowser();
  t.after(async () => { await browser.close(); await qor.stop(); });
  assert.deepEqual(await screenshots(browser, qor.url + '/config', 'config'), ['Settings · qor', 'Settings · qor']);

  const before = readConfig(qor);
  const page = await browser.newPage({ viewport: widths.desktop });
  await page.goto(qor.url + '/config');
  await page.fill('#managers', '0');
  await page.fill('#transferRecords', '9');
  await page.fill('#logFilesPath', '');
  await page.fill('#removeLogsAfter', '-1');
  await page.fill('#proxyAddress', 'proxy.example');
  await follow(page.getByRole('button', { name: 'Save' }));
  assert.deepEqual(await texts(page, '.msg-error p'), [
    'Please correct these fields:',
    'Invalid number of transfer managers. Enter a whole number from 1 to 256.',
    'Invalid number of transfer records. Enter a whole number from 10 to 100000.',
    'It is necessary to provide a folder for the log files.',
    'Invalid number of days to delete log files. Enter a whole number of 0 or more.',
  ]);
  // Each refused field carries its error, which the list links to.
  assert.equal(await page.getAttribute('#managers', 'aria-describedby'), 'managers-error');
  assert.deepEqual(await page.locator('.msg-error a').evaluateAll((links) => links.map((a) => a.getAttribute('href'))),
                   ['#managers', '#transferRecords', '#logFilesPath', '#removeLogsAfter']);
  assert.equal(readConfig(qor), before);
  // The page shows the form as it was sent, the refused values too.
  assert.equal(await page.inputValue('#managers'), '0');
  assert.equal(await page.inputValue('#logFilesPath'), '');
  assert.equal(await page.inputValue('#proxyAddress'), 'proxy.example');
  await shoot(page, 'config-errors');

  // Corrected, the save writes the file and switches the page's language.
  await page.fill('#managers', '2');
  await page.fill('#transferRecords', '10');
  await page.fill('#logFilesPath', '$Path/Logs');
  await page.fill('#removeLogsAfter', '0');
  await page.selectOption('#language', 'pt-BR');
  await follow(page.getByRole('button', { name: 'Save' }));
  assert.deepEqual(await texts(page, '.msg-success p'), ['Configurações salvas com sucesso.']);
  const saved = JSON.parse(readConfig(qor));
  assert.equal(saved.managers, 2);
  assert.equal(saved.language, 'pt-BR');
  assert.equal(saved.proxy_type, 'http');
  await page.close();
});

test('a key is created and downloaded', async (t) => {
  const qor = await startQor({ mailbox: true });
  const browser = await launchBrowser();
  t.after(async () => { await browser.close(); await qor.stop(); });

  const page = await browser.newPage({ viewport: widths.desktop, acceptDownloads: true });
  await page.goto(qor.url + '/keys');
  await page.selectOption('#algorithm', 'rsa-1024');
  await follow(page.getByRole('button', { name: 'Create key' }));
  assert.deepEqual(await texts(page, '.msg-success p'), ['Key rsa-1024 successfully created.']);
  const names = await page.locator('table.keys tbody td:first-child a').allTextContents();
  assert.equal(names.length, 2);
  const keyName = names.find((n) => n.endsWith('-rsa-1024-key.txt'));
  assert.ok(keyName, names.join(', '));
  await shoot(page, 'keys');

  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('link', { name: keyName }).click(),
  ]);
  assert.equal(download.suggestedFilename(), keyName);
  const file = await download.path();
  assert.equal(fs.readFileSync(file, 'utf8'), fs.readFileSync(path.join(qor.dir, 'Keys', keyName), 'utf8'));
  assert.match(fs.readFileSync(file, 'utf8'), /^-----BEGIN RSA PRIVATE KEY-----\n/);
  await page.close();
});

test("a receive folder's line-end conversion reaches config.json", async (t) => {
  const config = (port) => {
    const c = JSON.parse(makeConfig(port, { mailbox: true }));
    c.mailboxes.BANK.receive_folders = [
      { alias: 'Returns', local: '$Path/in', remote: '/out', regex: ['\\.txt$'] },
    ];
    return JSON.stringify(c, null, 2) + '\n';
  };
  const qor = await startQor({ config });
  const browser = await launchBrowser();
  t.after(async () => { await browser.close(); await qor.stop(); });
  const url = qor.url + '/mailboxconfigreceivefolder?mid=BANK&fid=%24Path%2Fin&rfid=%2Fout';
  assert.deepEqual(await screenshots(browser, url, 'receive-folder-config'),
                   ['Mailbox Settings - Download Folders · qor', 'Mailbox Settings - Download Folders · qor']);

  const page = await browser.newPage({ viewport: widths.desktop });
  await page.goto(qor.url + '/mailboxconfig?mid=BANK');
  await follow(page.getByRole('link', { name: 'Returns' }));
  assert.equal(await page.inputValue('#endline'), '');
  await page.selectOption('#endline', 'windows');
  await follow(page.getByRole('button', { name: 'Save' }));
  assert.deepEqual(await texts(page, '.msg-success p'), ['Download folder {$Path/in} saved successfully.']);
  const folder = JSON.parse(readConfig(qor)).mailboxes.BANK.receive_folders[0];
  assert.equal(folder.endline, 'windows');
  assert.deepEqual(folder.regex, ['\\.txt$']);
  assert.equal(await page.inputValue('#endline'), 'windows');
  await page.close();
});

// Settings that would undo safeguards are refused beside their fields: a
// transfer sequence at the largest number (the next run would number its
// process 0) and the configurator port 0 (the next start would listen on
// 9010). config.json stays as it was, the list of errors takes the focus,
// and a cleared field comes back empty.
test('settings refuse a sequence out of range and port 0', async (t) => {
  const qor = await startQor({
    config: (port) => JSON.stringify({ ...JSON.parse(makeConfig(port, { mailbox: true })), transfer_sequence: 19 }),
  });
  const browser = await launchBrowser();
  t.after(async () => { await browser.close(); await qor.stop(); });
  const before = readConfig(qor);
  const page = await browser.newPage({ viewport: widths.desktop });
  await page.goto(qor.url + '/config');
  await page.fill('#transferSequence', '9223372036854775807');
  await page.fill('#httpConfigPort', '0');
  await page.fill('#proxyPort', '');
  await follow(page.getByRole('button', { name: 'Save' }));
  assert.deepEqual(await texts(page, '.msg-error p'), [
    'Please correct these fields:',
    'Invalid HTTP configurator port. Enter a whole number from 1 to 65535.',
    'Invalid transfer sequence. Enter a whole number from 19 to 999999999999999.',
    'Invalid proxy server port. Enter a whole number from 0 to 65535.',
  ]);
  assert.equal(await page.locator('#transferSequence-error').innerText(),
               'Invalid transfer sequence. Enter a whole number from 19 to 999999999999999.');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'error-summary');
  assert.equal(await page.inputValue('#transferSequence'), '9223372036854775807');
  assert.equal(await page.inputValue('#httpConfigPort'), '0');
  assert.equal(await page.inputValue('#proxyPort'), '');
  assert.equal(readConfig(qor), before);
  await shoot(page, 'config-refused-sequence');
});

// A refused mailbox save answers on the mailbox's own address and shows
// the fields as typed, a cleared port empty.
test('a refused mailbox save keeps its address and the cleared port', async (t) => {
  const qor = await startQor({ mailbox: true });
  const browser = await launchBrowser();
  t.after(async () => { await browser.close(); await qor.stop(); });
  const page = await browser.newPage({ viewport: widths.desktop });
  await page.goto(qor.url + '/mailboxconfig?mid=BANK');
  await page.fill('#port', '');
  await follow(page.getByRole('button', { name: 'Save' }));
  assert.equal(page.url(), qor.url + '/mailboxconfig?mid=BANK');
  assert.equal(await page.inputValue('#port'), '');
  assert.equal(await page.locator('#port-error').innerText(), 'Invalid server port. Enter a whole number from 1 to 65535.');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'error-summary');
});
