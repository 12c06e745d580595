#!/usr/bin/python3
"""Transfer benchmark: qor against OpenSSH's sftp client, on one local sshd.

Starts its own OpenSSH sshd on 127.0.0.1 (own configuration, host keys,
internal-sftp, default algorithms) and measures, with the median of several
runs, qor against two settings of `sftp -B 32768 -R 128` in the same run:
sftp on its defaults, and `sftp -c aes128-gcm@openssh.com` (the fastest
cipher on processors with AES instructions):

  1. one large file downloaded and uploaded: `qor start` with one mailbox
     against one sftp get / put;
  2. parallel mailboxes: 1, 2 and 4 mailboxes with one large file each,
     `qor start` with "managers" 4 against as many sftp processes started at
     once (total throughput);
  3. many small files sent and received: `qor start` with "sessions" 4
     against one sftp session running a batch of puts / gets;
  4. `qor version`: wall time and peak resident memory (start-up builds the
     managers and the agent pool);
  5. `qor start -daemon`: peak resident memory after two idle cycles;
  6. `qor start -daemon`: resident memory of the idle service before and
     after one job that sends many tiny files (100,000 by default).

The four-way download of case 2 is also compared by CPU time (user plus
system of the client processes, sftp's ssh included) per MiB.

The ciphers that each client negotiated (read from sshd's log) end the
report.

Every transferred file is compared byte for byte with its source before a
figure is reported; a mismatch, a failed run or an error line in qor's
output ends the benchmark with status 1.

  bench/transfer_bench.py                 # full run (builds build-bench, Release)
  bench/transfer_bench.py --size 256M     # smaller large file
  bench/transfer_bench.py --smoke --qor build-test/qor   # CI: tiny sizes, one run

Only Debian's python3 standard library is used.
"""

import argparse
import json
import os
import pwd
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MiB = 1024 * 1024

# The clients compared with qor: a name, the cipher given with -c (None: the
# defaults) and the report's heading.
OPPONENTS = (
    ("sftp", None, "sftp"),
    ("sftp-gcm", "aes128-gcm@openssh.com", "sftp -c aes128-gcm"),
)
CLIENTS = ("qor",) + tuple(o[0] for o in OPPONENTS)

# Targets: ratios are qor / sftp (throughput or files per second), met when
# reached against every opponent.
TARGET_LARGE = 1.2
TARGET_PARALLEL = {4: 1.2}  # by number of mailboxes
# The four-way download's MiB per CPU second (user plus system of the client
# processes), qor / sftp: at most the peer's CPU per MiB.
TARGET_CPU = 1.0
TARGET_SMALL_FILES = 1.5
TARGET_VERSION_MS = 20.0
TARGET_DAEMON_MIB = 30.0
TARGET_MEMORY_MIB = 20.0  # idle daemon's growth after a large job


class BenchError(Exception):
    pass


def log(text):
    print(text, file=sys.stderr, flush=True)


def parse_size(text):
    units = {"": 1, "K": 1024, "M": MiB, "G": 1024 * MiB}
    t = text.strip().upper().removesuffix("IB").removesuffix("B")
    unit = t[-1:] if t[-1:] in units and t[-1:] != "" else ""
    number = t[: len(t) - len(unit)]
    try:
        value = int(float(number) * units[unit])
    except (ValueError, OverflowError):
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (examples: 1G, 64M, 4K, 4096)")
    if value < 1:
        raise argparse.ArgumentTypeError(f"a size of at least 1 byte, not {text!r}")
    return value


def human_size(n):
    for unit, size in (("GiB", 1024 * MiB), ("MiB", MiB), ("KiB", 1024)):
        if n >= size:
            value = n / size
            return f"{value:g} {unit}" if value == int(value) else f"{value:.2f} {unit}"
    return f"{n} B"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_checked(argv, what):
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if r.returncode != 0:
        raise BenchError(f"{what} failed (status {r.returncode}):\n{r.stdout}{r.stderr}")
    return r.stdout


class Measured:
    """Outcome of one timed child run."""

    def __init__(self, status, seconds, cpu):
        self.status = status
        self.seconds = seconds
        self.cpu = cpu


def children_cpu():
    """User plus system time of every child reaped so far (their own reaped
    children included: sftp's ssh counts for sftp)."""
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def timed_group(argvs, out_paths, timeout=1800):
    """Starts every argv at once, each with stdout and stderr appended to its
    out_path; returns their exit statuses, the wall time until the last one
    ended and their CPU time (user plus system, children included). Children
    still running after timeout seconds are killed and are an error."""
    cpu_before = children_cpu()
    start = time.perf_counter()
    children = []
    for argv, out_path in zip(argvs, out_paths):
        with open(out_path, "ab") as out:
            children.append(subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                             stderr=out, start_new_session=True))
    timed_out = threading.Event()

    def kill():
        timed_out.set()
        for child in children:
            try:
                os.killpg(child.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    timer = threading.Timer(timeout, kill)
    timer.start()
    # Wait for each end without reaping: no child's id can be reused until
    # the timer is stopped, so the timer never signals a stranger. (A wait
    # with a time-out would poll, and round the times up to 50 ms steps.)
    for child in children:
        os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
    seconds = time.perf_counter() - start
    timer.cancel()
    timer.join()
    for child in children:
        child.wait()
    cpu = children_cpu() - cpu_before
    if timed_out.is_set():
        raise BenchError(f"{argvs[0][0]} did not end within {timeout} s "
                         f"(output in {', '.join(out_paths)})")
    return [c.returncode for c in children], seconds, cpu


def timed_run(argv, out_path, timeout=1800):
    """Runs argv with stdout and stderr appended to out_path; returns its exit
    status and wall time. A child still running after timeout seconds is
    killed and is an error."""
    statuses, seconds, cpu = timed_group([argv], [out_path], timeout)
    return Measured(statuses[0], seconds, cpu)


def peak_rss_mib(argv, out_path):
    """Peak resident size of argv, measured by GNU time. A child forked from
    this (large) Python process would start its peak from Python's resident
    size, which the kernel keeps across exec; GNU time is small."""
    rss_path = out_path + ".rss"
    m = timed_run(["/usr/bin/time", "-q", "-o", rss_path, "-f", "%M", *argv], out_path, timeout=120)
    with open(rss_path) as f:
        text = f.read().split()
    if m.status != 0 or not text:
        raise BenchError(f"{' '.join(argv)} under /usr/bin/time failed with status {m.status}")
    return int(text[-1]) / 1024


def files_equal(a, b):
    """Byte-for-byte comparison of two files."""
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            ca = fa.read(4 * MiB)
            cb = fb.read(4 * MiB)
            if ca != cb:
                return False
            if not ca:
                return True


def check_tree(source_dir, dest_dir, what):
    """Every file of source_dir is in dest_dir with the same bytes, and
    dest_dir holds nothing else."""
    want = sorted(os.listdir(source_dir))
    got = sorted(os.listdir(dest_dir))
    if want != got:
        missing = sorted(set(want) - set(got))
        extra = sorted(set(got) - set(want))
        raise BenchError(f"{what}: {len(missing)} files missing {missing[:5]}, "
                         f"{len(extra)} unexpected {extra[:5]} in {dest_dir}")
    for name in want:
        if not files_equal(os.path.join(source_dir, name), os.path.join(dest_dir, name)):
            raise BenchError(f"{what}: {os.path.join(dest_dir, name)} differs from its source")


def empty_dir(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    os.makedirs(path)


def write_random_file(path, size):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 8 * MiB)
            f.write(os.urandom(n))
            left -= n


class Sshd:
    """A throwaway OpenSSH sshd on 127.0.0.1 that accepts one client key for
    the current user and serves the real file system through internal-sftp."""

    def __init__(self, folder, client_public_line):
        self.folder = folder
        self.user = pwd.getpwuid(os.geteuid()).pw_name
        self.process = None
        os.makedirs(folder, exist_ok=True)
        # Privilege separation needs this folder; only root can make it.
        if os.geteuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.host_keys = []
        for kind in ("rsa", "ed25519"):
            path = os.path.join(folder, f"ssh_host_{kind}_key")
            run_checked(["ssh-keygen", "-q", "-t", kind, "-N", "", "-C", "bench-host", "-f", path],
                        "ssh-keygen (host key)")
            self.host_keys.append(path)
        with open(os.path.join(folder, "authorized_keys"), "w") as f:
            f.write(client_public_line + "\n")
        self.log_path = os.path.join(folder, "sshd.log")

    def public_host_keys(self):
        lines = []
        for path in self.host_keys:
            with open(path + ".pub") as f:
                kind, data = f.read().split()[:2]
            lines.append((kind, data))
        return lines

    def start(self):
        for _ in range(3):
            self.port = free_port()
            config = os.path.join(self.folder, "sshd_config")
            with open(config, "w") as f:
                f.write(f"Port {self.port}\n"
                        "ListenAddress 127.0.0.1\n"
                        + "".join(f"HostKey {k}\n" for k in self.host_keys)
                        + f"PidFile {self.folder}/sshd.pid\n"
                        f"AuthorizedKeysFile {self.folder}/authorized_keys\n"
                        "UsePAM no\n"
                        "StrictModes no\n"
                        "PasswordAuthentication no\n"
                        "KbdInteractiveAuthentication no\n"
                        "PermitRootLogin prohibit-password\n"
                        "Subsystem sftp internal-sftp\n"
                        # DEBUG1 logs the negotiated algorithms.
                        "LogLevel DEBUG1\n")
            log_file = open(self.log_path, "ab")
            # sshd re-executes itself: the configuration path must be absolute.
            self.process = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config],
                                            stdin=subprocess.DEVNULL, stdout=log_file,
                                            stderr=log_file, start_new_session=True)
            log_file.close()
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline and self.process.poll() is None:
                try:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                        return
                except OSError:
                    time.sleep(0.02)
            self.stop()
        with open(self.log_path, errors="replace") as f:
            raise BenchError("sshd did not start listening; its log:\n" + f.read())

    def log_size(self):
        return os.path.getsize(self.log_path)

    def ciphers_since(self, offset):
        """The ciphers of the connections logged after offset."""
        with open(self.log_path, "rb") as f:
            f.seek(offset)
            text = f.read().decode(errors="replace")
        return set(re.findall(r"kex: client->server cipher: (\S+)", text))

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            # Its own process group: the per-connection children go too.
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.process = None


class Bench:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.results = []  # rows for the report
        self.smoke = args.smoke
        self.ciphers = {c: set() for c in CLIENTS}  # negotiated, from sshd's log

    # ----- set-up -----

    def setup(self):
        w = self.work
        self.client_dir = os.path.join(w, "client")
        os.makedirs(self.client_dir)
        # A legacy PEM RSA key, the form that qor's own key creation writes;
        # both clients log in with it.
        self.key = os.path.join(self.client_dir, "id_rsa")
        run_checked(["ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-C",
                     "bench", "-f", self.key], "ssh-keygen (client key)")
        with open(self.key + ".pub") as f:
            public_line = " ".join(f.read().split()[:2])
        self.sshd = Sshd(os.path.join(w, "sshd"), public_line)
        self.sshd.start()
        # qor checks the server's key against its known-hosts list.
        self.known_hosts = os.path.join(self.client_dir, "known_hosts")
        with open(self.known_hosts, "w") as f:
            for kind, data in self.sshd.public_host_keys():
                f.write(f"127.0.0.1:{self.sshd.port} {kind} {data}\n")
        self.app = os.path.join(w, "app")
        os.makedirs(self.app)
        self.qor = os.path.join(self.app, "qor")
        # The application folder is the folder of the program as invoked.
        os.symlink(self.args.qor, self.qor)
        # The daemon's configurator needs the templates that the build lays
        # next to the program.
        os.symlink(os.path.join(os.path.dirname(os.path.abspath(self.args.qor)), "root"),
                   os.path.join(self.app, "root"))
        self.http_port = free_port()
        self.out_dir = os.path.join(w, "out")
        os.makedirs(self.out_dir)
        self.run_number = 0

    def mailbox(self, sessions, send=None, receive=None):
        mb = {
            "address": "127.0.0.1",
            "port": self.sshd.port,
            "user": self.sshd.user,
            "validate_host_key": True,
            "publickey_authentication": True,
            "connection_interval": 0,
            "sessions": sessions,
            "protocol": "SFTP",
        }
        if send:
            mb["send_folders"] = [{"local": send[0], "remote": send[1]}]
        if receive:
            mb["receive_folders"] = [{"local": receive[0], "remote": receive[1]}]
        return mb

    def write_config(self, mailboxes, managers=10):
        config = {
            "first_execution": False,
            "private_key": self.key,
            "authorized_keys": self.known_hosts,
            "logs_folder": "$Path/Logs",
            "temporary_folder": "$Path/Temp",
            "keys_folder": "$Path/Keys",
            "managers": managers,
            "transfer_agents": 100,
            "http_config_address": "127.0.0.1",
            "http_config_port": self.http_port,
            # The update check would reach out to the bank's servers.
            "disable_autoupdate": True,
            "language": "en-US",
            "mailboxes": mailboxes,
        }
        with open(os.path.join(self.app, "config.json"), "w") as f:
            json.dump(config, f, indent=2)

    def out_path(self, label):
        self.run_number += 1
        return os.path.join(self.out_dir, f"{self.run_number:03d}-{label}.txt")

    # ----- the clients -----

    def run_qor(self, names, mailboxes, label, managers=10):
        """`qor start` for the mailboxes named (a list); its wall time (its
        CPU time goes to self.last_cpu)."""
        self.write_config(mailboxes, managers)
        out = self.out_path(f"qor-{label}")
        os.sync()
        offset = self.sshd.log_size()
        m = timed_run([self.qor, "start", "-mailbox", ";".join(names)], out)
        self.last_cpu = m.cpu
        self.ciphers["qor"] |= self.sshd.ciphers_since(offset)
        with open(out, errors="replace") as f:
            text = f.read()
        if m.status != 0 or "\tError\t" in text:
            raise BenchError(f"qor start ({label}) failed with status {m.status}; "
                             f"its output ({out}):\n{tail(text)}")
        return m.seconds

    def run_sftp(self, client, batches, label):
        """One sftp process per batch (a list of commands), all started at
        once; the wall time until the last one ended (their CPU time, ssh
        included, goes to self.last_cpu)."""
        cipher = dict((o[0], o[1]) for o in OPPONENTS)[client]
        argvs, outs = [], []
        for i, commands in enumerate(batches):
            batch = os.path.join(self.client_dir, f"batch-{label}-{i}")
            with open(batch, "w") as f:
                f.write("".join(c + "\n" for c in commands))
            outs.append(self.out_path(f"{client}-{label}"))
            argvs.append(["sftp", "-B", "32768", "-R", "128", "-b", batch, "-F", "/dev/null",
                          *(["-c", cipher] if cipher else []),
                          "-i", self.key, "-o", "IdentitiesOnly=yes",
                          "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                          "-P", str(self.sshd.port), f"{self.sshd.user}@127.0.0.1"])
        os.sync()
        offset = self.sshd.log_size()
        statuses, seconds, self.last_cpu = timed_group(argvs, outs)
        self.ciphers[client] |= self.sshd.ciphers_since(offset)
        for status, out in zip(statuses, outs):
            if status != 0:
                with open(out, errors="replace") as f:
                    raise BenchError(f"{client} ({label}) failed with status {status}:\n"
                                     f"{tail(f.read())}")
        return seconds

    def compare(self, run, label, transfer):
        """One run of every client, each starting first in turn so that none
        always meets a warm cache: transfer(client) returns its time."""
        times = {}
        k = run % len(CLIENTS)
        for client in CLIENTS[k:] + CLIENTS[:k]:
            times[client] = transfer(client)
            log(f"  {label} run {run + 1} {client}: {times[client]:.3f} s")
        return times

    # ----- cases -----

    def case_large(self):
        size = self.args.size
        w = self.work
        src_dir = os.path.join(w, "large", "source")      # qor's send folder
        remote_src = os.path.join(w, "large", "remote-source")  # served for downloads
        os.makedirs(src_dir)
        os.makedirs(remote_src)
        src = os.path.join(src_dir, "large.bin")
        log(f"writing a {human_size(size)} file of random bytes")
        write_random_file(src, size)
        # Same bytes for the download, without a second copy on disk.
        os.link(src, os.path.join(remote_src, "large.bin"))
        down = {c: os.path.join(w, "large", f"down-{c}") for c in CLIENTS}
        up = {c: os.path.join(w, "large", f"up-{c}") for c in CLIENTS}
        mailboxes = {
            "large-down": self.mailbox(1, receive=(down["qor"], remote_src)),
            "large-up": self.mailbox(1, send=(src_dir, up["qor"])),
        }

        def download(client):
            empty_dir(down[client])
            if client == "qor":
                t = self.run_qor(["large-down"], mailboxes, "large-down")
            else:
                t = self.run_sftp(client, [[f"get {remote_src}/large.bin {down[client]}/large.bin"]],
                                  "large-down")
            check_tree(remote_src, down[client], f"large download by {client}")
            empty_dir(down[client])
            return t

        def upload(client):
            empty_dir(up[client])
            if client == "qor":
                t = self.run_qor(["large-up"], mailboxes, "large-up")
            else:
                t = self.run_sftp(client, [[f"put {src} {up[client]}/large.bin"]], "large-up")
            check_tree(src_dir, up[client], f"large upload by {client}")
            empty_dir(up[client])
            return t

        runs = {"download": [], "upload": []}
        for run in range(self.args.runs):
            runs["download"].append(self.compare(run, "large download", download))
            runs["upload"].append(self.compare(run, "large upload", upload))
        for name in ("download", "upload"):
            self.add_ratio(f"large {name}, {human_size(size)}", size / MiB, "MiB/s", runs[name],
                           TARGET_LARGE)
        shutil.rmtree(os.path.join(w, "large"))

    def case_parallel(self):
        size = self.args.size
        counts = (4,) if self.smoke else (1, 2, 4)
        most = max(counts)
        base = os.path.join(self.work, "parallel")
        src = os.path.join(base, "large.bin")
        os.makedirs(base)
        log(f"writing a {human_size(size)} file of random bytes")
        write_random_file(src, size)
        # Mailbox i sends send-i and receives remote-i, each holding the
        # file (links, not copies); sftp process i does the same.
        send = [os.path.join(base, f"send-{i}") for i in range(most)]
        remote = [os.path.join(base, f"remote-{i}") for i in range(most)]
        for d in send + remote:
            os.makedirs(d)
            os.link(src, os.path.join(d, "large.bin"))
        down = {c: [os.path.join(base, f"down-{c}-{i}") for i in range(most)] for c in CLIENTS}
        up = {c: [os.path.join(base, f"up-{c}-{i}") for i in range(most)] for c in CLIENTS}
        mailboxes = {}
        for i in range(most):
            mailboxes[f"down-{i}"] = self.mailbox(1, receive=(down["qor"][i], remote[i]))
            mailboxes[f"up-{i}"] = self.mailbox(1, send=(send[i], up["qor"][i]))
        managers = 4

        # CPU time (user plus system) by case, one {client: seconds} per run:
        # the four-way download is compared per MiB as well.
        cpu = {}

        def transfer(n, direction):
            """The transfer of one run (see compare)."""
            sources, dests = (remote, down) if direction == "down" else (send, up)
            cpu_run = {}
            cpu.setdefault((n, direction), []).append(cpu_run)

            def run(client):
                for d in dests[client][:n]:
                    empty_dir(d)
                label = f"parallel-{n}-{direction}"
                if client == "qor":
                    t = self.run_qor([f"{direction}-{i}" for i in range(n)], mailboxes, label,
                                     managers)
                else:
                    verb = "get" if direction == "down" else "put"
                    t = self.run_sftp(client, [[f"{verb} {sources[i]}/large.bin "
                                                f"{dests[client][i]}/large.bin"]
                                               for i in range(n)], label)
                cpu_run[client] = self.last_cpu
                for i in range(n):
                    check_tree(sources[i], dests[client][i],
                               f"{label} by {client}, file {i + 1}")
                    empty_dir(dests[client][i])
                return t
            return run

        for n in counts:
            for direction, name in (("down", "download"), ("up", "upload")):
                runs = [self.compare(r, f"parallel {name} x{n}", transfer(n, direction))
                        for r in range(self.args.runs)]
                self.add_ratio(f"parallel {name}, {n} x {human_size(size)}", n * size / MiB,
                               "MiB/s", runs, TARGET_PARALLEL.get(n),
                               f"qor {n} mailboxes, managers {managers}; "
                               f"{n} sftp processes at once")
                if n == most and direction == "down":
                    # Work done per CPU second (user plus system of the
                    # client processes): a ratio of 1 is the same CPU per MiB.
                    cpu_runs = cpu[(n, direction)]
                    per_mib = {c: statistics.median(r[c] for r in cpu_runs) * 1000 / (n * size / MiB)
                               for c in CLIENTS}
                    self.add_ratio(f"parallel {name}, {n} x {human_size(size)}, CPU",
                                   n * size / MiB, "MiB/CPU s", cpu_runs, TARGET_CPU,
                                   "CPU per MiB (median) " + ", ".join(
                                       f"{c} {per_mib[c]:.2f} ms" for c in CLIENTS)
                                   + "; every run " + "; ".join(
                                       ", ".join(f"{c} {r[c]:.2f} s" for c in CLIENTS)
                                       for r in cpu_runs))
        shutil.rmtree(base)

    def case_small(self):
        count, size = self.args.files, self.args.file_size
        w = self.work
        base = os.path.join(w, "small")
        src_dir = os.path.join(base, "source")
        remote_src = os.path.join(base, "remote-source")
        os.makedirs(src_dir)
        os.makedirs(remote_src)
        log(f"writing {count} files of {human_size(size)}")
        names = [f"file-{i:05d}.dat" for i in range(count)]
        for name in names:
            path = os.path.join(src_dir, name)
            write_random_file(path, size)
            os.link(path, os.path.join(remote_src, name))
        down = {c: os.path.join(base, f"down-{c}") for c in CLIENTS}
        up = {c: os.path.join(base, f"up-{c}") for c in CLIENTS}
        sessions = 4
        mailboxes = {
            "small-down": self.mailbox(sessions, receive=(down["qor"], remote_src)),
            "small-up": self.mailbox(sessions, send=(src_dir, up["qor"])),
        }

        def send(client):
            empty_dir(up[client])
            if client == "qor":
                t = self.run_qor(["small-up"], mailboxes, "small-up")
            else:
                t = self.run_sftp(client, [[f"put {src_dir}/{n} {up[client]}/{n}" for n in names]],
                                  "small-up")
            check_tree(src_dir, up[client], f"small files sent by {client}")
            return t

        def receive(client):
            empty_dir(down[client])
            if client == "qor":
                t = self.run_qor(["small-down"], mailboxes, "small-down")
            else:
                t = self.run_sftp(client, [[f"get {remote_src}/{n} {down[client]}/{n}"
                                            for n in names]], "small-down")
            check_tree(remote_src, down[client], f"small files received by {client}")
            return t

        runs = {"sent": [], "received": []}
        for run in range(self.args.runs):
            runs["sent"].append(self.compare(run, "small files sent", send))
            runs["received"].append(self.compare(run, "small files received", receive))
        label = f"{count} x {human_size(size)}"
        for name in ("sent", "received"):
            self.add_ratio(f"small files {name}, {label}", count, "files/s", runs[name],
                           TARGET_SMALL_FILES, f"qor sessions {sessions}, sftp one session")
        shutil.rmtree(base)

    def case_version(self):
        # A configuration with a mailbox (no first execution); start-up
        # builds 10 managers and 100 agents.
        self.write_config({"idle": self.mailbox(1, receive=(os.path.join(self.work, "idle"), "/"))})
        runs = max(self.args.runs, 1 if self.smoke else 20)
        walls, rss = [], []
        for _ in range(runs):
            out = self.out_path("qor-version")
            m = timed_run([self.qor, "version"], out, timeout=120)
            with open(out, errors="replace") as f:
                text = f.read()
            if m.status != 0 or "qor-" not in text:
                raise BenchError(f"qor version failed with status {m.status}:\n{tail(text)}")
            walls.append(m.seconds * 1000)
            rss.append(peak_rss_mib([self.qor, "version"], out))
        ms = statistics.median(walls)
        self.add_limit("qor version, wall time", ms, "ms", TARGET_VERSION_MS, f"{runs} runs")
        self.add_limit("qor version, peak resident", statistics.median(rss), "MiB", None,
                       f"{runs} runs")

    # ----- the service -----

    def start_daemon(self, label):
        """`qor start -daemon` on the configuration written last; the child
        and its output file."""
        out = self.out_path(label)
        with open(out, "wb") as f:
            child = subprocess.Popen([self.qor, "start", "-daemon"], stdin=subprocess.DEVNULL,
                                     stdout=f, stderr=f, start_new_session=True)
        return child, out

    @staticmethod
    def wait_listed(child, out, marker, times, limit, what):
        """Waits until the service's output holds marker times times."""
        deadline = time.monotonic() + limit
        while True:
            with open(out, errors="replace") as f:
                text = f.read()
            if child.poll() is not None:
                raise BenchError(f"qor start -daemon ended with status {child.returncode}:\n"
                                 f"{tail(text)}")
            if text.count(marker) >= times:
                return text.count(marker)
            if time.monotonic() > deadline:
                raise BenchError(f"qor start -daemon: {what} not within {limit} s; "
                                 f"its output:\n{tail(text)}")
            time.sleep(0.05)

    @staticmethod
    def end_daemon(child, out):
        """Kills the service (it runs until killed); fails when its output
        holds an error line."""
        if child.poll() is None:
            child.kill()
        child.wait()
        with open(out, errors="replace") as f:
            text = f.read()
        if "\tError\t" in text:
            raise BenchError(f"qor start -daemon logged an error:\n{tail(text)}")

    def case_daemon(self):
        base = os.path.join(self.work, "daemon")
        local_send = os.path.join(base, "send")
        local_recv = os.path.join(base, "receive")
        remote_in = os.path.join(base, "remote-in")
        remote_out = os.path.join(base, "remote-out")
        for d in (local_send, local_recv, remote_in, remote_out):
            os.makedirs(d)
        # An idle mailbox: both folders empty, due at every cycle.
        self.write_config({"idle": self.mailbox(1, send=(local_send, remote_in),
                                                receive=(local_recv, remote_out))})
        child, out = self.start_daemon("qor-daemon")
        try:
            # Two cycles have ended once the third one lists its folder.
            self.wait_listed(child, out, f"Listing files from remote folder {{{remote_out}}}", 3,
                             120, "two cycles")
            status = read_proc_status(child.pid)
        finally:
            self.end_daemon(child, out)
        self.add_limit("qor start -daemon, peak resident after 2 idle cycles",
                       status["VmHWM"] / 1024, "MiB", TARGET_DAEMON_MIB,
                       f"now {status['VmRSS'] / 1024:.1f} MiB, {status.get('Threads', '?')} threads")

    def case_memory(self):
        count = self.args.memory_files
        base = os.path.join(self.work, "memory")
        empty = os.path.join(base, "empty")
        full = os.path.join(base, "full")
        send = os.path.join(base, "send")  # a link to empty, then to full
        sent = os.path.join(base, "sent")
        remote_in = os.path.join(base, "remote-in")
        for d in (empty, full, sent, remote_in):
            os.makedirs(d)
        os.symlink(empty, send)
        log(f"writing {count} files of 16 bytes")
        for i in range(count):
            with open(os.path.join(full, f"m-{i:06d}.txt"), "wb") as f:
                f.write(b"%016d" % i)
        self.write_config({"memory": {**self.mailbox(4), "send_folders": [
            {"local": send, "remote": remote_in, "backup": sent}]}})
        marker = f"Listing files from local folder {{{send}}}"
        child, out = self.start_daemon("qor-memory")
        try:
            listed = self.wait_listed(child, out, marker, 3, 120, "three idle cycles")
            before = read_proc_status(child.pid)["VmRSS"] / 1024
            # All files appear at once: one job takes them all.
            os.symlink(full, send + ".new")
            os.replace(send + ".new", send)
            start = time.monotonic()
            deadline = start + 3600
            while len(os.listdir(sent)) < count:
                if child.poll() is not None or time.monotonic() > deadline:
                    raise BenchError(f"qor start -daemon did not send {count} files ({out})")
                time.sleep(0.5)
            seconds = time.monotonic() - start
            # The job has ended once two idle cycles followed; the memory
            # goes back within a pass of the service loop.
            listed = self.wait_listed(child, out, marker, listed + 3, 600,
                                      "two idle cycles after the job")
            time.sleep(2)
            status = read_proc_status(child.pid)
        finally:
            self.end_daemon(child, out)
        check_tree(sent, remote_in, "files sent by the daemon")
        after = status["VmRSS"] / 1024
        log(f"  resident {before:.1f} MiB idle before, {after:.1f} MiB idle after the job")
        self.add_limit(f"qor start -daemon, resident growth after a {count}-file job", after - before,
                       "MiB", TARGET_MEMORY_MIB,
                       f"idle {before:.1f} MiB before, {after:.1f} MiB after, peak "
                       f"{status['VmHWM'] / 1024:.1f} MiB; job {seconds:.1f} s")
        shutil.rmtree(base)

    # ----- report -----

    def add_ratio(self, name, amount, unit, runs, target, note=""):
        """runs: one {client: seconds} per run. Each client's figure is amount
        over its median time; the ratios are qor's figure over each
        opponent's."""
        median = {c: statistics.median(r[c] for r in runs) for c in CLIENTS}
        value = {c: amount / median[c] for c in CLIENTS}
        ratios = [value["qor"] / value[o[0]] for o in OPPONENTS]
        row = {"case": name, "qor": f"{value['qor']:.1f} {unit}",
               "target": f">= {target}" if target is not None else "-",
               "met": None if target is None else min(ratios) >= target,
               "note": "median " + ", ".join(f"{c} {median[c]:.3f} s" for c in CLIENTS)
                       + (f"; {note}" if note else "")}
        for (client, _, _), ratio in zip(OPPONENTS, ratios):
            row[client] = f"{value[client]:.1f} {unit}"
            row[client + " ratio"] = f"{ratio:.2f}"
        self.results.append(row)

    def add_limit(self, name, value, unit, target, note=""):
        self.results.append({
            "case": name, "qor": f"{value:.1f} {unit}",
            "target": f"<= {target:g} {unit}" if target is not None else "-",
            "met": None if target is None else value <= target, "note": note,
        })

    def report(self):
        heads = ["case", "qor"]
        for _, _, heading in OPPONENTS:
            heads += [heading, "ratio"]
        heads += ["target", ""]
        rows = []
        for r in self.results:
            verdict = "" if self.smoke or r["met"] is None else ("met" if r["met"] else "MISSED")
            row = [r["case"], r["qor"]]
            for client, _, _ in OPPONENTS:
                row += [r.get(client, "-"), r.get(client + " ratio", "-")]
            rows.append(row + [r["target"], verdict])
        widths = [max(len(str(x)) for x in col) for col in zip(heads, *rows)]
        line = lambda cells: "  ".join(str(c).ljust(w) for c, w in zip(cells, widths)).rstrip()
        print(line(heads))
        print(line(["-" * w for w in widths]))
        for row in rows:
            print(line(row))
        print()
        for r in self.results:
            if r["note"]:
                print(f"{r['case']}: {r['note']}")
        headings = {"qor": "qor", **{o[0]: o[2] for o in OPPONENTS}}
        print("negotiated ciphers: " + "; ".join(
            f"{headings[c]} {', '.join(sorted(self.ciphers[c])) or '(none seen)'}"
            for c in CLIENTS))
        print(f"load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())} "
              f"({os.cpu_count()} CPUs)")
        if self.smoke:
            print("smoke run: every transfer checked byte for byte; figures are not meaningful")


def read_proc_status(pid):
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            parts = rest.split()
            if parts and parts[0].isdigit():
                values[key] = int(parts[0])
    return values


def tail(text, lines=30):
    return "\n".join(text.splitlines()[-lines:])


def build_release():
    build = os.path.join(ROOT, "build-bench")
    log(f"building qor (Release) in {build}")
    run_checked(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                 "-DQOR_TESTS=OFF"], "cmake configure")
    run_checked(["cmake", "--build", build, "--target", "qor"], "cmake build")
    return os.path.join(build, "qor")


CASES = ("large", "parallel", "small", "version", "daemon", "memory")


def main():
    p = argparse.ArgumentParser(description="qor against OpenSSH sftp on a local sshd")
    p.add_argument("--size", type=parse_size, default=parse_size("1G"),
                   help="size of the large file (default 1G)")
    p.add_argument("--files", type=int, default=2000, help="number of small files (default 2000)")
    p.add_argument("--file-size", type=parse_size, default=parse_size("4K"),
                   help="size of each small file (default 4K)")
    p.add_argument("--memory-files", type=int, default=100000,
                   help="files of the daemon's large job in the memory case (default 100000)")
    p.add_argument("--runs", type=int, default=3, help="runs per case, median reported (default 3)")
    p.add_argument("--cases", default=",".join(CASES),
                   help=f"comma-separated subset of {','.join(CASES)}")
    p.add_argument("--qor", help="qor binary to measure (default: build build-bench in Release)")
    p.add_argument("--work", help="working folder (default: a new folder under $TMPDIR)")
    p.add_argument("--keep", action="store_true", help="keep the working folder")
    p.add_argument("--smoke", action="store_true",
                   help="tiny sizes and one run: checks that the benchmark works, not speed")
    args = p.parse_args()
    if args.smoke:
        args.size, args.files, args.file_size, args.runs = 1 * MiB + 123, 20, 4096, 1
        args.memory_files = 200
    if args.runs < 1 or args.files < 1 or args.memory_files < 1:
        p.error("--runs, --files and --memory-files must be at least 1")
    cases = [c.strip() for c in args.cases.split(",") if c.strip()]
    unknown = set(cases) - set(CASES)
    if unknown:
        p.error(f"unknown cases: {', '.join(sorted(unknown))}")
    for tool in ("/usr/sbin/sshd", "/usr/bin/sftp", "/usr/bin/ssh-keygen", "/usr/bin/time"):
        if not os.path.exists(tool):
            p.error(f"{tool} is missing (scripts/setup.sh --tests installs it)")

    try:
        args.qor = os.path.abspath(args.qor) if args.qor else build_release()
        if not os.access(args.qor, os.X_OK):
            raise BenchError(f"no qor binary at {args.qor}")
    except BenchError as e:
        log(f"benchmark failed: {e}")
        return 1

    if args.work:
        os.makedirs(args.work, exist_ok=True)
        work = tempfile.mkdtemp(prefix="qor-bench-", dir=os.path.abspath(args.work))
    else:
        work = tempfile.mkdtemp(prefix="qor-bench-")
    bench = Bench(args, work)
    try:
        bench.setup()
        log(f"sshd on 127.0.0.1:{bench.sshd.port}, working folder {work}, load average "
            f"{' '.join(f'{x:.2f}' for x in os.getloadavg())} ({os.cpu_count()} CPUs)")
        for case in cases:
            log(f"== {case}")
            getattr(bench, f"case_{case}")()
        bench.report()
        return 0
    except BenchError as e:
        log(f"benchmark failed: {e}")
        log(f"working folder kept for inspection: {work}")
        args.keep = True
        return 1
    finally:
        if getattr(bench, "sshd", None):
            bench.sshd.stop()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
