#!/usr/bin/python3
"""A bank portal for tests: HTTPS on one address and port, answering POST /qor.

Once it listens, the ready file holds the port (the system's choice when
--port is 0).

Every request is appended as one JSON line to the record file: the Basic
credentials, the content type, the multipart field "data" and the fields of
its XML. The reply comes from the script file, read again for every request
so that a test can change it between requests:

  {"user": "u", "password": "p",        credentials accepted (others: 401)
   "folders": ["/u/REMESSA", ...],      PATH texts of a 200 "listfolder" reply
   "replies": {"importssh": {"status": 500, "body": "..."}},
   "drip": 0.5,                         when set, the whole reply (status
                                        line, headers, body) is sent one
                                        byte every that many seconds
   "delay": 2,                          when set, every reply waits that
                                        many seconds before it is sent
   "body_encoding": "latin-1",          the body's encoding (else UTF-8)
   "content_encoding": "gzip",          the body is sent gzip-compressed
   "endless_headers": "fields"}         the reply never ends its head:
                                        "fields": a status line and header
                                        lines without end; "interim":
                                        100 Continue replies without end;
                                        "trailers": a chunked body whose
                                        trailer lines never end;
                                        "chunk_line": a chunked body whose
                                        second chunk-size line never ends

While a reply drips, the record file's name with ".drip" appended holds
"SENT LENGTH": the bytes of that reply sent so far and its length.

A request without a "data" field or with data that is not a "qor" XML
document gets 400. A scripted reply wins over the credential check.
"""

import argparse
import base64
import gzip
import json
import os
import ssl
import sys
import threading
import time
import xml.etree.ElementTree as ET
from email import policy
from email.parser import BytesParser
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.sax.saxutils import escape

parser = argparse.ArgumentParser()
parser.add_argument("--address", required=True)
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--script", required=True)
parser.add_argument("--record", required=True)
parser.add_argument("--ready", required=True)
args = parser.parse_args()

record_lock = threading.Lock()


def folders_xml(paths):
    rows = "".join("<Row><PATH>%s</PATH></Row>" % escape(p) for p in paths)
    return "<Folders>%s</Folders>" % rows


def multipart_fields(content_type, body):
    message = BytesParser(policy=policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    fields = {}
    if not message.is_multipart():
        return fields
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        if name is not None:
            fields[name] = part.get_payload(decode=True).decode("utf-8")
    return fields


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        record = {"path": self.path, "content_type": self.headers.get("Content-Type", ""),
                  "user": None, "password": None, "data": None, "xml": None, "error": ""}
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Basic "):
            user, _, password = base64.b64decode(auth[6:]).decode("utf-8").partition(":")
            record["user"], record["password"] = user, password
        try:
            record["data"] = multipart_fields(record["content_type"], body).get("data")
            if record["data"] is None:
                record["error"] = "no data field"
            else:
                root = ET.fromstring(record["data"])
                record["xml"] = {"root": root.tag}
                for child in root:
                    record["xml"][child.tag] = child.text or ""
                if root.tag != "qor":
                    record["error"] = "root is not qor"
        except Exception as e:  # a test looks at the error text
            record["error"] = "%s: %s" % (type(e).__name__, e)
        with record_lock:
            with open(args.record, "a") as f:
                f.write(json.dumps(record) + "\n")

        with open(args.script) as f:
            script = json.load(f)
        op = (record["xml"] or {}).get("op", "")
        reply = script.get("replies", {}).get(op)
        if record["error"]:
            status, text = 400, "bad request"
        elif reply is not None:
            status = reply.get("status", 200)
            text = reply.get("body")
            if text is None:
                text = folders_xml(script.get("folders", [])) if op == "listfolder" else ""
        elif (record["user"], record["password"]) != (script.get("user"), script.get("password")):
            status, text = 401, "unauthorized"
        else:
            status = 200
            text = folders_xml(script.get("folders", [])) if op == "listfolder" else "ok"
        data = text.encode(script.get("body_encoding", "utf-8"))
        if script.get("delay"):
            time.sleep(script["delay"])
        if script.get("endless_headers"):
            self.endless_headers(script["endless_headers"])
            return
        if script.get("drip"):
            self.drip(script["drip"], status, data)
            return
        self.send_response(status)
        self.send_header("Content-Type", "text/xml")
        if script.get("content_encoding") == "gzip":
            data = gzip.compress(data)
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def drip(self, seconds, status, data):
        reply = ("HTTP/1.1 %d X\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n"
                 % (status, len(data))).encode("ascii") + data
        self.close_connection = True
        try:
            for i in range(len(reply)):
                self.wfile.write(reply[i:i + 1])
                self.wfile.flush()
                with open(args.record + ".drip", "w") as f:
                    f.write("%d %d\n" % (i + 1, len(reply)))
                time.sleep(seconds)
        except OSError:
            pass  # the client gave up

    def endless_headers(self, part):
        self.close_connection = True
        line = b"X-Filler: " + b"f" * 1000 + b"\r\n"
        start = b"HTTP/1.1 200 OK\r\n"
        if part == "interim":
            line = b"HTTP/1.1 100 Continue\r\n\r\n"
            start = b""
        elif part == "trailers":
            start += b"Content-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n"
        elif part == "chunk_line":
            start += b"Content-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n2;x="
            line = b"x" * 1000
        try:
            self.wfile.write(start)
            while True:
                self.wfile.write(line * 64)
        except OSError:
            pass  # the client gave up

    def log_message(self, format, *a):
        sys.stderr.write("portal: " + (format % a) + "\n")


server = ThreadingHTTPServer((args.address, args.port), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(args.cert, args.key)
server.socket = context.wrap_socket(server.socket, server_side=True)
# The port it listens on (the system's choice for port 0), written whole.
with open(args.ready + ".new", "w") as f:
    f.write("%d\n" % server.server_address[1])
os.rename(args.ready + ".new", args.ready)
server.serve_forever()
