// An installation set up without a private key: a new mailbox starts with
// password login only, saves and runs; public-key login ticked there is
// said beside the box. Screenshots in both languages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startQor, launchBrowser, makeConfig, widths, until, endProcess, sourceDir } from './lib/harness.mjs';
import { follow, shoot } from './lib/shots.mjs';

// The asyncssh SFTP server of the tests (password login for user) on a
// port of the system's choice, which it writes into READY. Returns
// { port, events(), stop() }.
async function startPasswordServer(user, password) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qor-asyncssh-'));
  fs.mkdirSync(path.join(dir, 'root'));
  fs.writeFileSync(path.join(dir, 'password'), password);
  const child = spawn('/usr/bin/python3', [
    path.join(sourceDir, 'tests/peers/asyncssh_server.py'), '--port', '0', '--mode', 'sftp',
    '--dir', dir, '--user', user, '--password-file', path.join(dir, 'password'), '--root', path.join(dir, 'root'),
  ], { stdio: 'ignore' });
  let running = true;
  const exited = new Promise((resolve) => child.once('exit', () => { running = false; resolve(); }));
  await until(() => !running || fs.existsSync(path.join(dir, 'READY')), () => 'the SFTP server did not start');
  const port = running ? Number(fs.readFileSync(path.join(dir, 'READY'), 'utf8')) : 0;
  const events = () => (fs.existsSync(path.join(dir, 'EVENTS')) ? fs.readFileSync(path.join(dir, 'EVENTS'), 'utf8') : '');
  return {
    port,
    events,
    async stop() {
      if (running) await endProcess(child, exited);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

test('a new mailbox on a key-less installation logs in with its password', { timeout: 300000 }, async (t) => {
  const server = await startPasswordServer('clerk', 'clerk secret');
  const qor = await startQor({ mailbox: true });
  const browser = await launchBrowser();
  t.after(async () => { await browser.close(); await qor.stop(); await server.stop(); });
  const page = await browser.newPage({ viewport: widths.desktop });
  await page.goto(qor.url + '/mailboxconfig');
  assert.equal(await page.isChecked('input[name=passwordAuthentication]'), true);
  assert.equal(await page.isChecked('input[name=publicKeyAuthentication]'), false);
  await page.fill('#name', 'CLERK');
  await page.fill('#address', '127.0.0.1');
  await page.fill('#port', String(server.port));
  await page.fill('#user', 'clerk');
  await page.fill('#password', 'clerk secret');
  await follow(page.getByRole('button', { name: 'Save' }));
  assert.deepEqual(await page.locator('.msg-success p').allTextContents(), ['Mailbox {CLERK} saved successfully.']);
  assert.equal(await page.locator('.msg-alert').count(), 0);
  const stored = JSON.parse(fs.readFileSync(path.join(qor.dir, 'config.json'), 'utf8')).mailboxes.CLERK;
  assert.equal(stored.publickey_authentication ?? false, false);

  // It runs: the connectivity test logs in with the password.
  await page.goto(qor.url + '/?search=clerk');
  await follow(page.getByRole('button', { name: 'Connectivity test' }));
  assert.match(await page.locator('.msg-success').innerText(),
               /^Connectivity test of mailbox \{CLERK\} performed successfully/);
  assert.match(server.events(), /auth-password clerk ok/);
  assert.doesNotMatch(qor.log(), /private key not provided/);

  // Public-key login ticked without a key: saved, and said beside the box.
  await page.goto(qor.url + '/mailboxconfig?mid=CLERK');
  await page.check('input[name=publicKeyAuthentication]');
  await follow(page.getByRole('button', { name: 'Save' }));
  assert.deepEqual(await page.locator('.msg-success p').allTextContents(), ['Mailbox {CLERK} saved successfully.']);
  const warning = page.locator('#publicKeyAuthentication-warning');
  assert.match(await warning.innerText(), /^Public key login is on, but no private key is configured/);
  assert.equal(await page.getAttribute('input[name=publicKeyAuthentication]', 'aria-describedby'),
               'publicKeyAuthentication-warning');
  await shoot(page, 'mailbox-config-key-warning');
});

test('the key warning in Portuguese', async (t) => {
  const qor = await startQor({ mailbox: true, language: 'pt-BR' });
  const browser = await launchBrowser();
  t.after(async () => { await browser.close(); await qor.stop(); });
  const page = await browser.newPage({ viewport: widths.desktop });
  await page.goto(qor.url + '/mailboxconfig?mid=BANK');
  await page.check('input[name=publicKeyAuthentication]');
  await page.fill('#port', '');
  await follow(page.getByRole('button', { name: 'Salvar' }));
  assert.match(await page.locator('#port-error').innerText(), /^Porta do servidor inválida\./);
  assert.match(await page.locator('#publicKeyAuthentication-warning').innerText(), /^O login por chave pública está ligado/);
  await shoot(page, 'mailbox-config-refused-pt');
});
