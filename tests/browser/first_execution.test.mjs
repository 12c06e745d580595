// The first-execution page: language switch, a refused and an accepted
// set-up against the portal fixture.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startQor, startPortal, portalSkipReason, launchBrowser } from './lib/harness.mjs';
import { shoot } from './lib/shots.mjs';

// Submits the form and waits for the page that answers.
async function submit(page) {
  await Promise.all([page.waitForEvent('load'), page.getByRole('button').click()]);
}

test('the language links switch the page and save nothing', async (t) => {
  const qor = await startQor();
  const browser = await launchBrowser();
  t.after(async () => { await browser.close(); await qor.stop(); });
  const stored = fs.readFileSync(path.join(qor.dir, 'config.json'), 'utf8');

  const page = await browser.newPage();
  await page.goto(qor.url + '/');
  assert.equal(await page.title(), 'Initial setting · qor');
  await page.getByRole('link', { name: 'Português' }).click();
  await page.waitForURL('**/firstexecution?lang=pt-BR');
  assert.equal(await page.title(), 'Configuração Inicial · qor');
  assert.equal(await page.getByLabel('Usuário').count(), 1);
  await page.getByRole('link', { name: 'English' }).click();
  await page.waitForURL('**/firstexecution?lang=en-US');
  assert.equal(await page.title(), 'Initial setting · qor');
  assert.equal(fs.readFileSync(path.join(qor.dir, 'config.json'), 'utf8'), stored);
});

test('a set-up that the portal refuses shows its error, a good one lands on the mailbox list', async (t) => {
  if (portalSkipReason) return t.skip(portalSkipReason);
  const portal = await startPortal({ user: 'acme', password: 'right pass' });
  const qor = await startQor({ env: portal.env });
  const browser = await launchBrowser();
  t.after(async () => { await browser.close(); await qor.stop(); await portal.stop(); });

  const page = await browser.newPage();
  await page.goto(qor.url + '/');
  await submit(page);
  assert.match(await page.locator('.msg-error').innerText(), /Username not entered\./);

  await page.getByLabel('User').fill('acme');
  await page.getByLabel('Password').fill('wrong');
  await submit(page);
  assert.equal(await page.title(), 'Initial setting · qor');
  assert.match(await page.locator('.msg-error').innerText(), /^Setup failed\. Error: \S/);
  assert.equal(await page.getByLabel('User').inputValue(), 'acme');  // kept for the next try
  await shoot(page, 'first-execution-refused');
  const config = () => JSON.parse(fs.readFileSync(path.join(qor.dir, 'config.json'), 'utf8'));
  assert.equal(config().mailboxes, undefined);  // nothing saved

  await page.getByLabel('User').fill('acme');
  await page.getByLabel('Password').fill('right pass');
  await submit(page);
  assert.equal(page.url(), qor.url + '/');
  assert.equal(await page.title(), 'Mailboxes · qor');
  assert.ok(config().mailboxes?.ACME, JSON.stringify(config()));
  assert.ok(portal.requests().some((r) => r.user === 'acme' && r.password === 'right pass'));
});

// Three posts of the set-up form at once (three tabs, or a form sent again
// while the portal is slow): one set-up runs, with one key pair and one key
// import; the others are told that a set-up runs and start nothing.
test('simultaneous set-ups make one key and one import', async (t) => {
  if (portalSkipReason) return t.skip(portalSkipReason);
  const portal = await startPortal({ user: 'acme', password: 'right pass', delay: 1 });
  const qor = await startQor({ env: portal.env });
  const browser = await launchBrowser();
  t.after(async () => { await browser.close(); await qor.stop(); await portal.stop(); });

  const pages = await Promise.all([0, 1, 2].map(() => browser.newPage()));
  for (const page of pages) {
    await page.goto(qor.url + '/');
    await page.getByLabel('User').fill('acme');
    await page.getByLabel('Password').fill('right pass');
  }
  await Promise.all(pages.map((page) => submit(page)));
  const landed = pages.filter((page) => page.url() === qor.url + '/');
  assert.equal(landed.length, 1);
  for (const page of pages.filter((p) => !landed.includes(p))) {
    assert.equal(await page.locator('.msg-error').innerText(),
                 'A setup is already running; this one was not started. Wait for it to end, then reload the page.');
  }
  const keys = fs.readdirSync(path.join(qor.dir, 'Keys'));
  assert.deepEqual(keys.filter((k) => k.endsWith('-key.txt')).length, 1, keys.join(', '));
  const ops = portal.requests().map((r) => r.xml?.op);
  assert.equal(ops.filter((op) => op === 'importssh').length, 1, ops.join(', '));
  await shoot(pages.find((p) => !landed.includes(p)), 'first-execution-running');
});

// The portal's refusal reads in the page's language.
test('a refused set-up says so in Portuguese', async (t) => {
  if (portalSkipReason) return t.skip(portalSkipReason);
  const portal = await startPortal({ user: 'acme', password: 'right pass' });
  const qor = await startQor({ env: portal.env, language: 'pt-BR' });
  const browser = await launchBrowser();
  t.after(async () => { await browser.close(); await qor.stop(); await portal.stop(); });
  const page = await browser.newPage();
  await page.goto(qor.url + '/');
  await page.getByLabel('Usuário').fill('acme');
  await page.getByLabel('Senha').fill('wrong');
  await submit(page);
  assert.equal(await page.locator('.msg-error').innerText(),
               'Falha na configuração. Erro: o portal do banco recusou o usuário ou a senha');
  await shoot(page, 'first-execution-refused-pt');
});
