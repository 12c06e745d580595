// Shared pieces of the browser tests: a temporary application folder with
// the built qor, its root folder and a config.json; qor started on a free
// loopback port and ended by its process id; Debian's chromium through
// playwright-core; screenshots under the build folder; the portal fixture.
//
// A test file per page group imports what it needs:
//
//   import { startQor, launchBrowser, screenshots } from './lib/harness.mjs';
//   const qor = await startQor({ mailbox: true });
//   const browser = await launchBrowser();
//   const page = await browser.newPage();
//   await page.goto(qor.url + '/help');
//   ...
//   await browser.close(); await qor.stop();
//
// The configurator lets in only requests that carry its access token. qor
// started here gets the known token testToken (QOR_CONFIGURATOR_TOKEN), and
// every page and context of launchBrowser() starts with the cookie that
// carries it, so tests open qor.url as they would without a token. A test
// of the token itself passes its own storageState (an empty one:
// noToken) and opens qor.tokenUrl, the address that qor prints.
//
// The build folder is $QOR_BUILD (scripts/test.sh sets it), else "build" in
// the source tree.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, '../../..');
export const buildDir = path.resolve(process.env.QOR_BUILD || path.join(sourceDir, 'build'));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// How long a test waits for what should come within moments (a page's rows,
// a file, a program's end) before it fails: a safety net against a broken
// build, never a measure. Every test also has a time limit as a whole
// (--test-timeout in package.json and scripts/test.sh).
export const waitLimit = 60000;

// Waits until check() is true, at most ms; past it fails with the text of
// what().
export async function until(check, what, ms = waitLimit) {
  const deadline = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error('gave up waiting: ' + (await what()));
    await sleep(100);
  }
}

// Ends child by its process id: SIGTERM, then SIGKILL when it has not
// exited within ten seconds. exited resolves when it has.
export async function endProcess(child, exited) {
  process.kill(child.pid, 'SIGTERM');
  const kill = setTimeout(() => child.kill('SIGKILL'), 10000);
  await exited;
  clearTimeout(kill);
}

// The inodes of the sockets that listen on port, whatever their address,
// from the TCP tables of this network namespace.
function listeningInodes(port) {
  const suffix = ':' + port.toString(16).toUpperCase().padStart(4, '0');
  const inodes = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try { text = fs.readFileSync(table, 'utf8'); } catch { continue; }
    // sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && f[1].endsWith(suffix) && f[3] === '0A') inodes.add(f[9]);
    }
  }
  return inodes;
}

// Who listens on port: 'ours' when process pid itself does, 'taken' when
// another program does, '' while nobody does.
export function listenerOf(pid, port) {
  const inodes = listeningInodes(port);
  if (inodes.size === 0) return '';
  let fds = [];
  try { fds = fs.readdirSync(`/proc/${pid}/fd`); } catch { /* ended */ }
  for (const fd of fds) {
    let target = '';
    try { target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`); } catch { continue; }
    const socket = /^socket:\[(\d+)\]$/.exec(target);
    if (socket && inodes.has(socket[1])) return 'ours';
  }
  return 'taken';
}

// A port on 127.0.0.1 that was free a moment ago: only a candidate, which
// another program may take first. A server started on it is ready when
// listenerOf(its pid, port) is 'ours', and is started again on another
// port when it ends or the port is 'taken'.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The access token of every qor started here, and the browser state that
// carries it: the cookie "qor_token" for 127.0.0.1 (cookies do not depend on
// the port, so one cookie serves every qor of the run).
export const testToken = 'qor-browser-test-token-7c2e41';
export const tokenState = {
  cookies: [{
    name: 'qor_token', value: testToken, domain: '127.0.0.1', path: '/', expires: -1,
    httpOnly: true, secure: false, sameSite: 'Strict',
  }],
  origins: [],
};
// A browser state without the token.
export const noToken = { cookies: [], origins: [] };

// The configuration of a test run: English, the configurator on 127.0.0.1
// at port, no update check, and with mailbox one disabled mailbox "BANK" (so first execution
// is off and no transfer runs).
export function makeConfig(port, { mailbox = false, language = 'en-US' } = {}) {
  const config = {
    language,
    http_config_address: '127.0.0.1',
    http_config_port: port,
    // The start-up update check would look for the bank's servers.
    disable_autoupdate: true,
    managers: 1,
    transfer_agents: 1,
  };
  if (mailbox) {
    config.mailboxes = { BANK: { address: '127.0.0.1', port: 22, user: 'acme', disabled: true } };
  }
  return JSON.stringify(config, null, 2) + '\n';
}

// Starts qor in a new application folder.
//   mailbox, language: see makeConfig; config(port): a config.json text of
//   your own instead; args: arguments after the program; env: variables to
//   add (QOR_CONFIGURATOR_TOKEN is testToken unless env names it; an empty
//   value lets qor make a random token); program: another build of qor to
//   run in its place, by its path in the build folder (such as
//   "tests/qor_with_history").
// Returns { dir, port, url, tokenUrl, log(), running(), exited, stop() };
// tokenUrl is the address with the token that qor prints (for testToken;
// with a token of qor's own, read configurator.url in dir); exited is a
// promise of the exit status.
export async function startQor({ mailbox = false, language = 'en-US', config, args = [], env = {},
                                program = 'qor' } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qor-browser-'));
  fs.copyFileSync(path.join(buildDir, program), path.join(dir, 'qor'));
  fs.chmodSync(path.join(dir, 'qor'), 0o755);
  fs.cpSync(path.join(buildDir, 'root'), path.join(dir, 'root'), { recursive: true });
  const logPath = path.join(dir, 'qor.out');

  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    fs.writeFileSync(path.join(dir, 'config.json'), config ? config(port) : makeConfig(port, { mailbox, language }));
    const out = fs.openSync(logPath, 'a');
    const child = spawn(path.join(dir, 'qor'), args, {
      cwd: dir,
      env: { ...process.env, QOR_CONFIGURATOR_TOKEN: testToken, ...env },
      stdio: ['ignore', out, out],
    });
    fs.closeSync(out);
    let status = null;
    const exited = new Promise((resolve) => child.once('exit', (code) => { status = code; resolve(code); }));
    let listener = '';
    await until(() => status !== null || (listener = listenerOf(child.pid, port)) !== '',
                () => 'qor did not start listening; its output:\n' + fs.readFileSync(logPath, 'utf8'));
    if (listener !== 'ours') {  // the port was taken meanwhile: try another
      if (status === null) await endProcess(child, exited);
      continue;
    }
    return {
      dir,
      port,
      url: `http://127.0.0.1:${port}`,
      tokenUrl: `http://127.0.0.1:${port}/?token=${testToken}`,
      log: () => fs.readFileSync(logPath, 'utf8'),
      running: () => status === null,
      exited,
      async stop() {
        if (status === null) await endProcess(child, exited);
        fs.rmSync(dir, { recursive: true, force: true });
      },
    };
  }
  throw new Error('qor did not start listening; its output:\n' + fs.readFileSync(logPath, 'utf8'));
}

// Headless Debian chromium (no browser download). Its newPage() and
// newContext() start with tokenState unless the options give a
// storageState.
export async function launchBrowser() {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'], headless: true });
  for (const method of ['newPage', 'newContext']) {
    const original = browser[method].bind(browser);
    browser[method] = (options = {}) => original({ storageState: tokenState, ...options });
  }
  return browser;
}

export const widths = { phone: { width: 390, height: 844 }, desktop: { width: 1280, height: 800 } };

// Saves a full-page screenshot of url at phone and desktop width as
// <build>/screenshots/<name>-phone.png and -desktop.png; returns the page
// titles seen. With html, the page at url is that text and its assets come
// from the build's root folder (for a page whose server has gone, such as
// the logoff page).
export async function screenshots(browser, url, name, html) {
  const folder = path.join(buildDir, 'screenshots');
  fs.mkdirSync(folder, { recursive: true });
  const titles = [];
  for (const [label, viewport] of Object.entries(widths)) {
    const page = await browser.newPage({ viewport });
    if (html !== undefined) {
      await page.route('**/*', (route) => {
        const { pathname } = new URL(route.request().url());
        if (pathname === new URL(url).pathname) {
          return route.fulfill({ body: html, contentType: 'text/html; charset=utf-8' });
        }
        const file = path.join(buildDir, 'root', pathname === '/favicon.ico' ? 'img/favicon.png' : pathname);
        return fs.existsSync(file) ? route.fulfill({ path: file }) : route.abort();
      });
    }
    await page.goto(url);
    titles.push(await page.title());
    await page.screenshot({ path: path.join(folder, `${name}-${label}.png`), fullPage: true });
    await page.close();
  }
  return titles;
}

// Why the portal cannot run here ('' when it can): it listens where qor
// looks for it, on port 443, which only root may take. A test that starts
// it skips first with this reason.
export const portalSkipReason = process.getuid() === 0 ? '' : 'the portal listens on port 443, which only root may take';

// The bank's provisioning portal (tests/peers/portal.py) on HTTPS at
// address:443, with a certificate of a test CA made here. Pass its env to
// startQor so that qor takes address for the bank's hosts and trusts the CA.
//   credentials: { user, password } that the portal accepts.
//   delay: seconds that every answer waits (a slow portal).
// Returns { address, env, requests(), stop() }.
export async function startPortal({ user, password, delay = 0,
                                    address = '127.0.0.' + (100 + Math.floor(Math.random() * 100)) }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qor-portal-'));
  const run = (...args) => execFileSync('/usr/bin/openssl', args, { stdio: 'ignore' });
  const file = (name) => path.join(dir, name);
  run('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', file('ca.key'), '-out', file('ca.pem'),
      '-days', '2', '-subj', '/CN=qor test CA');
  run('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', file('portal.key'), '-out', file('portal.csr'),
      '-subj', `/CN=${address}`);
  fs.writeFileSync(file('portal.ext'), `subjectAltName=IP:${address}\n`);
  run('x509', '-req', '-in', file('portal.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
      '-CAcreateserial', '-out', file('portal.pem'), '-days', '2', '-extfile', file('portal.ext'));
  fs.writeFileSync(file('script.json'), JSON.stringify({ user, password, folders: [], delay }));
  fs.writeFileSync(file('requests.jsonl'), '');

  const out = fs.openSync(file('portal.log'), 'a');
  const child = spawn('/usr/bin/python3', [
    path.join(sourceDir, 'tests/peers/portal.py'), '--address', address, '--port', '443',
    '--cert', file('portal.pem'), '--key', file('portal.key'), '--script', file('script.json'),
    '--record', file('requests.jsonl'), '--ready', file('ready'),
  ], { stdio: ['ignore', out, out] });
  fs.closeSync(out);
  let running = true;
  const exited = new Promise((resolve) => child.once('exit', () => { running = false; resolve(); }));
  const notStarted = () => 'the portal did not start:\n' + fs.readFileSync(file('portal.log'), 'utf8');
  await until(() => !running || fs.existsSync(file('ready')), notStarted);
  if (!running) throw new Error(notStarted());
  return {
    address,
    env: {
      QOR_BANK_HOSTS: [address, 'h2.invalid', 'h3.invalid', 'h4.invalid', 'h5.invalid'].join(','),
      SSL_CERT_FILE: file('ca.pem'),
    },
    requests: () => fs.readFileSync(file('requests.jsonl'), 'utf8').split('\n').filter(Boolean).map(JSON.parse),
    async stop() {
      if (running) await endProcess(child, exited);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
