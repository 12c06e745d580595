// A throwaway OpenSSH sshd for the browser tests, as the C++ tests start
// it (tests/peers/sshd_config.in): on a free 127.0.0.1 port, its own host
// key, key login of the current user with a client key made here, files
// under its root folder. Stopped by its process id.
//
//   const sshd = await startSshd();
//   ... mailbox at 127.0.0.1:sshd.port, user sshd.user, private key
//   sshd.clientKey, known host keys in sshd.authorizedKeys ...
//   await sshd.stop();
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { endProcess, freePort, listenerOf, sourceDir, until } from './harness.mjs';

function keygen(file, ...extra) {
  execFileSync('/usr/bin/ssh-keygen', ['-q', '-t', 'rsa', '-b', '2048', '-N', '', ...extra, '-f', file],
               { stdio: 'ignore' });
  return fs.readFileSync(file + '.pub', 'utf8').trim().split(/\s+/).slice(0, 2).join(' ');
}

// Returns { dir, port, user, root, clientKey, authorizedKeys, stop() }:
// root is an absolute folder for the test's remote files, clientKey a PEM
// private key that logs in, authorizedKeys a file with the server's host key
// in the program's "127.0.0.1:<port> type base64" form.
export async function startSshd() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qor-sshd-'));
  const file = (name) => path.join(dir, name);
  fs.mkdirSync('/run/sshd', { recursive: true });
  fs.mkdirSync(file('root'));
  const hostKey = keygen(file('ssh_host_rsa_key'));
  const clientKey = keygen(file('client'), '-m', 'PEM');
  fs.writeFileSync(file('authorized_keys'), clientKey + '\n');
  const template = fs.readFileSync(path.join(sourceDir, 'tests/peers/sshd_config.in'), 'utf8');

  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    fs.writeFileSync(file('sshd_config'), template.replaceAll('@PORT@', String(port)).replaceAll('@DIR@', dir)
      .replaceAll('@HOST_KEYS@', 'HostKey ' + file('ssh_host_rsa_key')));
    const out = fs.openSync(file('sshd.log'), 'a');
    const child = spawn('/usr/sbin/sshd', ['-D', '-e', '-f', file('sshd_config')], { stdio: ['ignore', out, out] });
    fs.closeSync(out);
    let running = true;
    const exited = new Promise((resolve) => child.once('exit', () => { running = false; resolve(); }));
    let listener = '';
    await until(() => !running || (listener = listenerOf(child.pid, port)) !== '',
                () => 'sshd did not start listening:\n' + fs.readFileSync(file('sshd.log'), 'utf8'));
    if (listener !== 'ours') {  // the port was taken meanwhile: try another
      if (running) await endProcess(child, exited);
      continue;
    }
    fs.writeFileSync(file('known_hosts'), `127.0.0.1:${port} ${hostKey}\n`);
    return {
      dir,
      port,
      user: os.userInfo().username,
      root: file('root'),
      clientKey: file('client'),
      authorizedKeys: file('known_hosts'),
      async stop() {
        if (running) await endProcess(child, exited);
        fs.rmSync(dir, { recursive: true, force: true });
      },
    };
  }
  throw new Error('sshd did not start listening:\n' + fs.readFileSync(file('sshd.log'), 'utf8'));
}
