#!/usr/bin/env python3
"""HTTPS listeners for UrlRetrieverTest: http.server behind ssl, client certificates required.

    https_test_server.py --dir DIR --listen NAME:CERT:KEY[:PORT] [--listen ...]

Every listener is on 127.0.0.1 (port 0: any free port), presents CERT/KEY and requires a client
certificate issued by DIR/clientca.pem. That CA is not the one that issued the server certificates,
so the server sends its certificate file as it is (OpenSSL would otherwise complete the chain from
the CAs it trusts). When all listen, DIR/ports-<pid>.json maps each NAME to its port.
Each request is appended to DIR/requests.jsonl as one JSON object (listener, path, Host header,
client certificate's common name, server name the client sent) before it is answered. The server
ends when its standard input closes, so it never outlives the test that started it.

The path picks the answer (a query string is ignored):
  /split        200, 20480 bytes of every byte value, head and body spread over several writes
  /lower        200, "content-length" written in lower case
  /chunked      200, chunked body over several writes (a size line cut in two, an extension, a trailer)
  /nolength     200 without Content-Length, then the connection closes
  /short        Content-Length 100, 10 bytes, then the connection closes
  /badlength    Content-Length "5x"
  /twolengths   two Content-Length fields that differ (5 and 6), six body bytes
  /samelengths  two Content-Length fields of 5, and one field holding the list "5, 5"
  /huge         Content-Length one byte above 1 MiB, no body
  /limit        exactly 1 MiB, byte i being i % 251
  /bigchunked   a chunk of one byte above 1 MiB announced
  /silent       never answers; holds the connection until the client goes
  /status/404   404 with a body
  anything else 200 with the body "path=<path>"
"""

import argparse
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

MIB = 1024 * 1024
PAUSE = 0.05

record_lock = threading.Lock()


def common_name(cert):
    for rdn in (cert or {}).get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        # The handshake runs here, on the connection's own thread, so one slow or refused client
        # holds up nobody else.
        self.request.do_handshake()
        super().setup()

    def log_message(self, fmt, *args):
        pass

    def record(self):
        entry = {
            "listener": self.server.name,
            "path": self.path,
            "host": self.headers.get("Host"),
            "client": common_name(self.request.getpeercert()),
            "sni": getattr(self.request, "sv_sni", None),
        }
        with record_lock:
            with open(os.path.join(self.server.dir, "requests.jsonl"), "a") as f:
                f.write(json.dumps(entry) + "\n")

    def send(self, *parts):
        for i, part in enumerate(parts):
            if i:
                time.sleep(PAUSE)
            self.wfile.write(part)
        self.wfile.flush()

    def do_GET(self):
        self.record()
        path = urllib.parse.urlsplit(self.path).path
        if path == "/split":
            body = bytes(range(256)) * 80
            self.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n",
                      b"Content-Length: %d\r\n\r\n" % len(body), body[:100], body[100:9000], body[9000:])
        elif path == "/lower":
            self.send(b"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nlower")
        elif path == "/chunked":
            self.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1",
                      b"0;part=one\r\nchunked body, p1\r\n",
                      b"5\r\nart 2\r\n" + b"BB8\r\n" + b"x" * 3000 + b"\r\n",
                      b"0\r\nX-Trailer: done\r\n\r\n")
        elif path == "/nolength":
            self.close_connection = True
            self.send(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nnot counted")
        elif path == "/short":
            self.close_connection = True
            self.send(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
        elif path == "/badlength":
            self.send(b"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello")
        elif path == "/twolengths":
            self.send(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!")
        elif path == "/samelengths":
            self.send(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 5, 5\r\nContent-Length: 5\r\n\r\nhello")
        elif path == "/huge":
            self.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (MIB + 1))
        elif path == "/limit":
            body = bytes(i % 251 for i in range(MIB))
            self.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % MIB, body)
        elif path == "/bigchunked":
            self.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n" % (MIB + 1))
        elif path == "/silent":
            self.close_connection = True
            self.request.settimeout(60)
            try:
                while self.request.recv(1024):
                    pass
            except OSError:
                pass
        elif path == "/status/404":
            self.send(b"HTTP/1.1 404 Not Found\r\nContent-Length: 8\r\n\r\nnot here")
        else:
            body = b"path=" + path.encode()
            self.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)


class Listener(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def __init__(self, name, port, context, directory):
        self.name = name
        self.dir = directory
        self.context = context
        super().__init__(("127.0.0.1", port), Handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        # Refused handshakes are what several tests are about; one line is enough.
        print(f"{self.name}: {sys.exc_info()[1]!r}", file=sys.stderr, flush=True)


def make_context(directory, cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(directory, cert), os.path.join(directory, key))
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.load_verify_locations(os.path.join(directory, "clientca.pem"))

    def remember_name(sock, name, _ctx):
        sock.sv_sni = name

    ctx.sni_callback = remember_name
    return ctx


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--listen", action="append", required=True)
    args = parser.parse_args()

    ports = {}
    for spec in args.listen:
        parts = spec.split(":")
        name, cert, key = parts[:3]
        port = int(parts[3]) if len(parts) > 3 else 0
        server = Listener(name, port, make_context(args.dir, cert, key), args.dir)
        ports[name] = server.server_address[1]
        threading.Thread(target=server.serve_forever, daemon=True).start()

    ready = os.path.join(args.dir, f"ports-{os.getpid()}.json")
    with open(ready + ".tmp", "w") as f:
        json.dump(ports, f)
    os.rename(ready + ".tmp", ready)

    sys.stdin.read()
    return 0


if __name__ == "__main__":
    sys.exit(main())
