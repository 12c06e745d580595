#!/usr/bin/python3
"""An SFTP server whose folder listings carry crafted names, for qor's tests.

Run with /usr/bin/python3 (Debian's interpreter with python3-asyncssh). It
accepts one user and password, serves ROOT chrooted, and adds to the listing
of every folder the entries "../escape.txt", "sub/inner.txt", "..", "." and
"" next to the real files, each with the attributes of a regular 7-byte file.
It writes READY into DIR once it accepts connections.
"""

import argparse
import asyncio
import hmac
import os
import sys
import warnings

warnings.filterwarnings("ignore")

CRAFTED = [b"../escape.txt", b"sub/inner.txt", b"..", b".", b""]


def main_args():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--root", required=True)
    return p.parse_args()


async def main():
    import asyncssh

    args = main_args()
    key_path = os.path.join(args.dir, "crafted_host_key")
    if not os.path.exists(key_path):
        asyncssh.generate_private_key("ssh-ed25519").write_private_key(key_path)

    class Server(asyncssh.SSHServer):
        def begin_auth(self, username):
            return True

        def password_auth_supported(self):
            return True

        def validate_password(self, username, password):
            return username == args.user and hmac.compare_digest(password, args.password)

    class CraftedSFTPServer(asyncssh.SFTPServer):
        def listdir(self, path):
            names = list(super().listdir(path))
            attrs = asyncssh.SFTPAttrs(type=asyncssh.FILEXFER_TYPE_REGULAR, size=7,
                                       permissions=0o100644, atime=0, mtime=0)
            for name in CRAFTED:
                names.append(asyncssh.SFTPName(name, attrs=attrs))
            return names

    await asyncssh.create_server(
        Server, "127.0.0.1", args.port, server_host_keys=[key_path],
        sftp_factory=lambda chan: CraftedSFTPServer(chan, chroot=args.root), allow_scp=False)
    with open(os.path.join(args.dir, "READY"), "w") as f:
        f.write(str(os.getpid()))
    await asyncio.Event().wait()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
