#!/usr/bin/python3
"""A scripted server for connection probes, on 127.0.0.1:PORT (0: a port of
the system's choice, written into DIR/READY once it listens).

Each accepted connection is noted as a line "connect" in DIR/EVENTS. With
--cert/--key the connection is TLS. With --read-request the server first
reads one HTTP request head (up to the empty line) and stores it in
DIR/request.N. Then it sends the bytes of DIR/reply and closes, or with
--hold keeps the connection open until the client closes it.
"""

import argparse
import os
import socket
import ssl
import threading

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--dir", required=True)
parser.add_argument("--read-request", action="store_true")
parser.add_argument("--hold", action="store_true")
parser.add_argument("--cert")
parser.add_argument("--key")
args = parser.parse_args()

with open(os.path.join(args.dir, "reply"), "rb") as f:
    reply = f.read()

context = None
if args.cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)

lock = threading.Lock()
count = 0


def serve(conn):
    global count
    with lock:
        count += 1
        number = count
        with open(os.path.join(args.dir, "EVENTS"), "a") as f:
            f.write("connect\n")
    try:
        if context is not None:
            conn = context.wrap_socket(conn, server_side=True)
        if args.read_request:
            head = b""
            while b"\r\n\r\n" not in head:
                data = conn.recv(4096)
                if not data:
                    break
                head += data
            with open(os.path.join(args.dir, "request.%d" % number), "wb") as f:
                f.write(head)
        if reply:
            conn.sendall(reply)
        if args.hold:
            while conn.recv(4096):
                pass
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", args.port))
server.listen(16)
# The port listened on, whole: a reader that finds READY finds the port.
ready = os.path.join(args.dir, "READY")
with open(ready + ".new", "w") as f:
    f.write("%d\n" % server.getsockname()[1])
os.rename(ready + ".new", ready)
while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
