#!/usr/bin/python3
"""Test SFTP server and scripted faulty servers for qor's tests.

Run by the test harness with /usr/bin/python3 (Debian's interpreter, which has
python3-asyncssh). It listens on ADDRESS:PORT (ADDRESS 127.0.0.1 unless given;
PORT 0 lets the system choose), writes the port into the file READY when it
accepts connections and appends one line per event to EVENTS:

  connect                    a client connected
  auth-publickey USER        the client offered a public key (always refused)
  auth-password USER ok|bad  the client offered a password (the password itself
                             is never written)
  fsync                      the client asked the SFTP server to sync a file
  close-wait                 slow-close: a close waits for CLOSE-GO

Modes:
  sftp          password authentication for one user; SFTP chrooted to ROOT
  crafted-names as sftp, and every folder listing also carries the entries
                "../escape.txt", "sub/inner.txt", "..", "." and "", each with
                the attributes of a regular 7-byte file
  short-reads   as sftp, and a read at an offset that is a multiple of 64 KiB
                returns at most 1000 bytes (a legal short reply)
  growing       as sftp, and every read of a file first appends 64 KiB to it
                (a file that grows while it is read)
  lying-size    as sftp, and every regular file is given as 100000 bytes long
                in listings and by stat and fstat, whatever it holds
  endless-reads as sftp, and every regular file is given as 10 bytes long and
                answers every read, at any offset, with data (no end)
  deep-tree     every folder holds one folder "d" and nothing else, so the
                tree never ends
  long-listing  as sftp, and every folder listing also carries 150000 regular
                files "f000000" ... (more than any client takes)
  long-name     as sftp, and every folder listing also carries a regular
                7-byte file whose name is 5000 bytes "n"
  drip          as sftp, and every folder listing also carries 10000 regular
                files "d00000" ..., sent one entry per reply, one reply a
                second (a server that answers steadily but never finishes)
  slow-writes   as sftp, and every write request waits 0.1 s before it is
                served
  slow-reads    as sftp, and every read request waits 0.1 s before it is
                served
  failing-close as sftp, and the close of a file opened for writing answers
                an error (the file itself is closed, holding what was written)
  slow-close    as sftp, and the close of a file opened for writing waits:
                it records "close-wait" and answers once the file CLOSE-GO
                exists in the state folder (60 s at most)
  keep-nothing  as sftp, and every write is answered OK and dropped
  keep-64k      as sftp, and of every write only what lies below 64 KiB is
                kept (all of it answered OK)
  replace-after-read
                as sftp, and the close of a file opened for reading first
                replaces that file, by rename, with a new one that holds
                "replaced" after the old content
  append-after-read
                as sftp, and the close of a file opened for reading first
                appends 1300 bytes to that file
  failing-fsync as sftp, and every fsync answers a failure whose message is
                "fsync: disk array degraded"
  huge-packet   as sftp, and every reply that carries names, attributes or
                data (listings, stat, read) is announced as a 256 MiB packet,
                followed by filler for as long as the client reads it
  bad-reply-id  as sftp, and every reply that carries names (listings) goes
                out under another request id than the request's
  huge-name-count as sftp, and every reply that carries names says it holds
                4294967295 of them
  close         closes every connection at once
  banner-close  sends an identification line, then closes
  long-banner   sends an identification line far over any client's limit
  silent        accepts and never sends a byte
  lines-before-banner sends short text lines, ten a second, and never an
                identification line
"""

import argparse
import asyncio
import hmac
import os
import sys
import warnings

warnings.filterwarnings("ignore")

# Names that are no plain file names, for the crafted-names mode.
CRAFTED_NAMES = [b"../escape.txt", b"sub/inner.txt", b"..", b".", b""]

LYING_SIZE = 100000
LONG_LISTING = 150000
LONG_NAME = b"n" * 5000
DRIP_ENTRIES = 10000
DRIP_PAUSE = 1.0
KEPT_BYTES = 65536
APPENDED = b"a" * 1300


SFTP_MODES = ["sftp", "crafted-names", "short-reads", "slow-writes", "slow-reads", "failing-close", "slow-close", "keep-nothing",
              "keep-64k", "replace-after-read", "append-after-read", "growing", "lying-size", "endless-reads",
              "deep-tree", "long-listing", "long-name", "drip",
              "failing-fsync", "huge-packet", "bad-reply-id", "huge-name-count"]
HUGE_PACKET = 256 << 20
FSYNC_FAILURE = "fsync: disk array degraded"


def record(path, line):
    with open(path, "a", encoding="utf-8") as f:
        f.write(line + "\n")


def write_ready(path, port):
    """Writes the port listened on into path, whole: a reader that finds
    the file finds the port."""
    with open(path + ".new", "w", encoding="utf-8") as f:
        f.write("%d\n" % port)
    os.rename(path + ".new", path)


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--address", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--mode", required=True,
                   choices=SFTP_MODES + ["close", "banner-close", "long-banner", "silent", "lines-before-banner"])
    p.add_argument("--dir", required=True, help="state folder: host key, READY, EVENTS")
    p.add_argument("--user", default="")
    p.add_argument("--password-file", default="",
                   help="file whose whole content is the accepted password")
    p.add_argument("--root", default="", help="chroot folder of the SFTP subsystem")
    return p.parse_args()


def host_key(asyncssh, folder):
    """The server's host key file, made on the first start. The private key
    is readable by its owner only (ssh-keygen and sshd refuse it otherwise);
    its public half is written next to it as "<file>.pub"."""
    key_path = os.path.join(folder, "asyncssh_host_key")
    if not os.path.exists(key_path + ".pub"):
        key = asyncssh.generate_private_key("ssh-ed25519")
        key.write_private_key(key_path)
        os.chmod(key_path, 0o600)
        key.write_public_key(key_path + ".pub")
    return key_path


async def run_sftp(args, events):
    import asyncssh

    key_path = host_key(asyncssh, args.dir)
    with open(args.password_file, "rb") as f:
        expected = f.read()

    class Server(asyncssh.SSHServer):
        def connection_made(self, conn):
            record(events, "connect")

        def begin_auth(self, username):
            return True

        def public_key_auth_supported(self):
            return True

        def validate_public_key(self, username, key):
            record(events, "auth-publickey " + username)
            return False

        def password_auth_supported(self):
            return True

        def validate_password(self, username, password):
            ok = username == args.user and hmac.compare_digest(password.encode(), expected)
            record(events, "auth-password %s %s" % (username, "ok" if ok else "bad"))
            return ok

    class RecordingSFTPServer(asyncssh.SFTPServer):
        def fsync(self, file_obj):
            record(events, "fsync")
            return super().fsync(file_obj)

    class CraftedSFTPServer(RecordingSFTPServer):
        def listdir(self, path):
            names = list(super().listdir(path))
            attrs = asyncssh.SFTPAttrs(type=asyncssh.FILEXFER_TYPE_REGULAR, size=7,
                                       permissions=0o100644, atime=0, mtime=0)
            for name in CRAFTED_NAMES:
                names.append(asyncssh.SFTPName(name, attrs=attrs))
            return names

    class ShortReadsSFTPServer(RecordingSFTPServer):
        def read(self, file_obj, offset, size):
            file_obj.seek(offset)
            return file_obj.read(min(size, 1000) if offset % 65536 == 0 else size)

    class SlowWritesSFTPServer(RecordingSFTPServer):
        # Requests are served one after the other: each write holds the
        # next ones back, so an upload takes its time.
        async def write(self, file_obj, offset, data):
            await asyncio.sleep(0.1)
            return super().write(file_obj, offset, data)

    class SlowReadsSFTPServer(RecordingSFTPServer):
        async def read(self, file_obj, offset, size):
            await asyncio.sleep(0.1)
            return super().read(file_obj, offset, size)

    class FailingCloseSFTPServer(RecordingSFTPServer):
        def __init__(self, chan, chroot=None):
            super().__init__(chan, chroot=chroot)
            self.writing = set()  # ids of the open files opened for writing

        def open(self, path, pflags, attrs):
            file_obj = super().open(path, pflags, attrs)
            if pflags & asyncssh.FXF_WRITE:
                self.writing.add(id(file_obj))
            return file_obj

        def close(self, file_obj):
            super().close(file_obj)
            if id(file_obj) in self.writing:
                self.writing.discard(id(file_obj))
                raise asyncssh.SFTPFailure("close failed")

    class ByOpenModeSFTPServer(RecordingSFTPServer):
        """Calls after_close(file_obj, path, writing) once a file is closed."""

        def __init__(self, chan, chroot=None):
            super().__init__(chan, chroot=chroot)
            self.opened = {}  # id of the open file -> (local path, opened for writing)

        def open(self, path, pflags, attrs):
            file_obj = super().open(path, pflags, attrs)
            self.opened[id(file_obj)] = (os.fsencode(file_obj.name), bool(pflags & asyncssh.FXF_WRITE))
            return file_obj

        def close(self, file_obj):
            path, writing = self.opened.pop(id(file_obj), (None, False))
            return self.after_close(file_obj, path, writing)

        def after_close(self, file_obj, path, writing):
            RecordingSFTPServer.close(self, file_obj)

    class SlowCloseSFTPServer(ByOpenModeSFTPServer):
        async def after_close(self, file_obj, path, writing):
            if writing:
                record(events, "close-wait")
                go = os.path.join(args.dir, "CLOSE-GO")
                for _ in range(1200):
                    if os.path.exists(go):
                        break
                    await asyncio.sleep(0.05)
            super().after_close(file_obj, path, writing)

    class KeepNothingSFTPServer(RecordingSFTPServer):
        def write(self, file_obj, offset, data):
            pass

    class Keep64kSFTPServer(RecordingSFTPServer):
        def write(self, file_obj, offset, data):
            data = data[:max(0, KEPT_BYTES - offset)]
            if data:
                super().write(file_obj, offset, data)

    class ReplaceAfterReadSFTPServer(ByOpenModeSFTPServer):
        def after_close(self, file_obj, path, writing):
            if not writing and path is not None:
                with open(path, "rb") as f:
                    content = f.read()
                with open(path + b".new", "wb") as f:
                    f.write(content + b"replaced")
                os.replace(path + b".new", path)
            super().after_close(file_obj, path, writing)

    class AppendAfterReadSFTPServer(ByOpenModeSFTPServer):
        def after_close(self, file_obj, path, writing):
            if not writing and path is not None:
                with open(path, "ab") as f:
                    f.write(APPENDED)
            super().after_close(file_obj, path, writing)

    def regular_attrs(size):
        return asyncssh.SFTPAttrs(type=asyncssh.FILEXFER_TYPE_REGULAR, size=size,
                                  permissions=0o100644, atime=0, mtime=0)

    class GrowingSFTPServer(RecordingSFTPServer):
        def read(self, file_obj, offset, size):
            with open(file_obj.name, "ab") as f:
                f.write(b"g" * 65536)
            file_obj.seek(offset)
            return file_obj.read(size)

    class SizedSFTPServer(RecordingSFTPServer):
        """Gives every regular file as self.size bytes long."""
        size = 0

        def sized(self, st):
            attrs = asyncssh.SFTPAttrs.from_local(st)
            if attrs.type == asyncssh.FILEXFER_TYPE_REGULAR:
                attrs.size = self.size
            return attrs

        def stat(self, path):
            return self.sized(super().stat(path))

        def lstat(self, path):
            return self.sized(super().lstat(path))

        def fstat(self, file_obj):
            return self.sized(super().fstat(file_obj))

    class LyingSizeSFTPServer(SizedSFTPServer):
        size = LYING_SIZE

    class EndlessReadsSFTPServer(SizedSFTPServer):
        size = 10

        def read(self, file_obj, offset, size):
            return b"e" * size

    class DeepTreeSFTPServer(RecordingSFTPServer):
        def listdir(self, path):
            attrs = asyncssh.SFTPAttrs(type=asyncssh.FILEXFER_TYPE_DIRECTORY, size=0,
                                       permissions=0o040755, atime=0, mtime=0)
            return [asyncssh.SFTPName(b"d", longname=b"drwxr-xr-x d", attrs=attrs)]

    class PaddedSFTPServer(RecordingSFTPServer):
        """Adds self.extra regular 7-byte files named self.pattern % i to
        every folder listing."""
        extra = 0
        pattern = b""

        def listdir(self, path):
            names = list(super().listdir(path))
            attrs = regular_attrs(7)
            for i in range(self.extra):
                name = self.pattern % i
                names.append(asyncssh.SFTPName(name, longname=name, attrs=attrs))
            return names

    class LongListingSFTPServer(PaddedSFTPServer):
        extra = LONG_LISTING
        pattern = b"f%06d"

    class LongNameSFTPServer(RecordingSFTPServer):
        def listdir(self, path):
            names = list(super().listdir(path))
            names.append(asyncssh.SFTPName(LONG_NAME, attrs=regular_attrs(7)))
            return names

    class DripSFTPServer(PaddedSFTPServer):
        extra = DRIP_ENTRIES
        pattern = b"d%05d"

    if args.mode == "drip":
        # Listings go out one entry per reply, each reply a pause after the
        # request: the handler of every SFTP session of this server.
        sftp_module = asyncssh.sftp
        sftp_module._MAX_READDIR_NAMES = 1
        plain_readdir = sftp_module.SFTPServerHandler._process_readdir

        async def drip_readdir(handler, packet):
            await asyncio.sleep(DRIP_PAUSE)
            return await plain_readdir(handler, packet)

        sftp_module.SFTPServerHandler._packet_handlers[sftp_module.FXP_READDIR] = drip_readdir

    class FailingFsyncSFTPServer(RecordingSFTPServer):
        def fsync(self, file_obj):
            record(events, "fsync")
            raise asyncssh.SFTPFailure(FSYNC_FAILURE)

    server_class = {"crafted-names": CraftedSFTPServer,
                    "short-reads": ShortReadsSFTPServer,
                    "slow-writes": SlowWritesSFTPServer,
                    "slow-reads": SlowReadsSFTPServer,
                    "failing-close": FailingCloseSFTPServer,
                    "slow-close": SlowCloseSFTPServer,
                    "keep-nothing": KeepNothingSFTPServer,
                    "keep-64k": Keep64kSFTPServer,
                    "replace-after-read": ReplaceAfterReadSFTPServer,
                    "append-after-read": AppendAfterReadSFTPServer,
                    "growing": GrowingSFTPServer,
                    "lying-size": LyingSizeSFTPServer,
                    "endless-reads": EndlessReadsSFTPServer,
                    "deep-tree": DeepTreeSFTPServer,
                    "long-listing": LongListingSFTPServer,
                    "long-name": LongNameSFTPServer,
                    "drip": DripSFTPServer,
                    "failing-fsync": FailingFsyncSFTPServer}.get(args.mode, RecordingSFTPServer)
    if args.mode in ("huge-packet", "bad-reply-id", "huge-name-count"):
        rewrite_replies(args.mode)

    def sftp_factory(chan):
        return server_class(chan, chroot=args.root)

    server = await asyncssh.create_server(
        Server, args.address, args.port, server_host_keys=[key_path],
        sftp_factory=sftp_factory, allow_scp=False)
    return server


def rewrite_replies(mode):
    """Changes the server's replies on their way out, for the modes that
    send what no honest server sends."""
    import struct
    from asyncssh.sftp import SFTPServerHandler
    from asyncssh.constants import FXP_ATTRS, FXP_DATA, FXP_NAME

    send_packet = SFTPServerHandler.send_packet

    async def flood(writer, pkttype, pktid):
        # The announced length, then filler at the pace the client reads.
        writer.write(struct.pack(">IBI", HUGE_PACKET, pkttype, pktid))
        left = HUGE_PACKET - 5
        chunk = bytes(65536)
        try:
            while left > 0:
                writer.write(chunk[:min(left, len(chunk))])
                left -= min(left, len(chunk))
                await writer.drain()
        except Exception:
            pass  # the client gave up

    def rewritten(self, pkttype, pktid, *parts):
        if pkttype == FXP_NAME and mode == "bad-reply-id":
            parts = (struct.pack(">I", (pktid + 1000) & 0xffffffff),) + parts[1:]
        elif pkttype == FXP_NAME and mode == "huge-name-count":
            parts = (parts[0], b"\xff\xff\xff\xff" + parts[1][4:]) + parts[2:]
        elif pkttype in (FXP_ATTRS, FXP_DATA, FXP_NAME) and mode == "huge-packet":
            asyncio.ensure_future(flood(self._writer, pkttype, pktid))
            return
        send_packet(self, pkttype, pktid, *parts)

    SFTPServerHandler.send_packet = rewritten


async def run_fault(args, events):
    async def handle(reader, writer):
        record(events, "connect")
        try:
            if args.mode == "close":
                pass
            elif args.mode == "banner-close":
                writer.write(b"SSH-2.0-FaultyServer\r\n")
                await writer.drain()
                await asyncio.sleep(0.05)
            elif args.mode == "long-banner":
                writer.write(b"SSH-2.0-" + b"x" * 4000 + b"\r\n")
                await writer.drain()
                await reader.read()  # until the client gives up
            elif args.mode == "silent":
                await reader.read()
            elif args.mode == "lines-before-banner":
                for i in range(1000000):
                    writer.write(b"not yet %d\r\n" % i)
                    await writer.drain()
                    await asyncio.sleep(0.1)
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    return await asyncio.start_server(handle, args.address, args.port)


async def main():
    args = parse_args()
    events = os.path.join(args.dir, "EVENTS")
    if args.mode in SFTP_MODES:
        server = await run_sftp(args, events)
    else:
        server = await run_fault(args, events)
    write_ready(os.path.join(args.dir, "READY"), server.sockets[0].getsockname()[1])
    # The server stays open while main() waits; SIGTERM ends the process.
    await asyncio.Event().wait()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
