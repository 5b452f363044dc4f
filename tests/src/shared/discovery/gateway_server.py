#!/usr/bin/env python3
"""A gateway's configuration server for tests: HTTPS that requires a client certificate (or plain
HTTP), serving documents by path on one or more addresses, standard library only.

  gateway_server.py CONFIG.json

CONFIG:
  {"cert": "server.pem", "key": "server.key",      # the server's certificate and key (PEM files)
   "ca": "ca.pem",                                  # clients must present a certificate from this CA
   "log": "server.log",                             # one line per event, flushed at once
   "sites": [{"address": "127.0.0.1", "port": 443, "tls": true,  # port 0: one the system picks
              "cert": "other.pem", "key": "other.key",   # optional: this site's own certificate
              "paths": {"/cfg": {"file": "doc.json"}, # or "body": "text"
                        "/slow": {"body": "x", "delay": 2.5},
                        "/late": {"body": "y", "after": "/cfg"},   # answered once /cfg has been
                        "/broken": {"status": 500}}}]}

Log lines:
  listening ADDRESS:PORT                  one per site, with the port it listens on, before "ready"
  ready                                   every site listens
  request ADDRESS:PORT PATH subject=SUBJECT   one per request ("subject=" is empty in plain HTTP)
  answered ADDRESS:PORT PATH STATUS       once the answer to a known path is written
  handshake-failed ADDRESS:PORT REASON    a TLS client that did not get through
Unknown paths answer 404. A delayed path waits before it answers; the connection stays open. A
path with "after" waits (at most 30 s) until the site has answered that other path once more than
it has answered this one, so its answer comes second however the requests arrive.
"""
import http.server
import json
import socketserver
import ssl
import sys
import threading
import time

LOG_LOCK = threading.Lock()


def log_line(path, text):
    with LOG_LOCK:
        with open(path, "a") as f:
            f.write(text + "\n")


def subject_text(cert):
    if not cert:
        return ""
    return ",".join("{}={}".format(k, v) for rdn in cert.get("subject", ()) for (k, v) in rdn)


def make_handler(site, log_path):
    paths = site.get("paths", {})
    answers = {p: 0 for p in paths}
    answered = threading.Condition()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            where = self.server.where
            cert = None
            if hasattr(self.connection, "getpeercert"):
                cert = self.connection.getpeercert()
            log_line(log_path, "request {} {} subject={}".format(where, self.path, subject_text(cert)))
            rule = paths.get(self.path)
            if rule is None:
                self.send_error(404)
                return
            if rule.get("delay"):
                time.sleep(float(rule["delay"]))
            if rule.get("after"):
                with answered:
                    answered.wait_for(lambda: answers[rule["after"]] > answers[self.path], timeout=30)
            if "file" in rule:
                with open(rule["file"], "rb") as f:
                    body = f.read()
            else:
                body = rule.get("body", "").encode()
            self.send_response(int(rule.get("status", 200)))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            log_line(log_path, "answered {} {} {}".format(where, self.path, rule.get("status", 200)))
            with answered:
                answers[self.path] += 1
                answered.notify_all()

        def log_message(self, *args):
            pass

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, site, handler, context, log_path):
        self.site_context = context
        self.log_path = log_path
        super().__init__((site["address"], int(site["port"])), handler)
        self.where = "{}:{}".format(site["address"], self.server_address[1])

    def finish_request(self, request, client_address):
        # The handshake runs on the request's own thread, so a client that stalls it holds up nobody.
        if self.site_context is not None:
            try:
                request = self.site_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                log_line(self.log_path, "handshake-failed {} {}".format(self.where, e))
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def main(argv):
    with open(argv[1]) as f:
        cfg = json.load(f)
    servers = []
    for site in cfg["sites"]:
        context = None
        if site.get("tls", True):
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(site.get("cert", cfg["cert"]), site.get("key", cfg["key"]))
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(cfg["ca"])
        servers.append(Server(site, make_handler(site, cfg["log"]), context, cfg["log"]))
    for s in servers:
        log_line(cfg["log"], "listening " + s.where)
        threading.Thread(target=s.serve_forever, daemon=True).start()
    log_line(cfg["log"], "ready")
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
