#!/usr/bin/env python3
# Captures the WebSocket upgrade bytes that real HTTP software produces on loopback, for the
# handshake check tests. Run from this folder; rewrites the .http files.
#   curl_upgrade_request.http        curl with upgrade headers, as a plain HTTP/1.1 client
#   python_upgrade_request.http      http.client with "Connection: keep-alive, Upgrade"
#   python_upgrade_response.http     http.server answering a 101 for the RFC 6455 sample key
import base64, hashlib, http.client, http.server, socket, subprocess, threading

KEY = "dGhlIHNhbXBsZSBub25jZQ=="
GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def capture_request(send):
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    port = srv.getsockname()[1]
    got = {}

    def serve():
        c, _ = srv.accept()
        data = b""
        while b"\r\n\r\n" not in data:
            data += c.recv(4096)
        got["data"] = data
        c.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        c.close()

    t = threading.Thread(target=serve)
    t.start()
    send(port)
    t.join()
    srv.close()
    return got["data"]


def curl(port):
    subprocess.run(["curl", "-s", "-o", "/dev/null", "--http1.1",
                    "-H", "Connection: Upgrade", "-H", "Upgrade: websocket",
                    "-H", "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: " + KEY,
                    "http://127.0.0.1:%d/ws" % port], check=False)


def pyclient(port):
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.putrequest("GET", "/kestrix")
    c.putheader("Connection", "keep-alive, Upgrade")
    c.putheader("Upgrade", "WebSocket")
    c.putheader("Sec-WebSocket-Version", "13")
    c.putheader("Sec-WebSocket-Key", KEY)
    c.endheaders()
    c.getresponse().read()
    c.close()


def capture_response():
    accept = base64.b64encode(hashlib.sha1((KEY + GUID).encode()).digest()).decode()

    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            self.send_response(101)
            self.send_header("Upgrade", "websocket")
            self.send_header("Connection", "Upgrade")
            self.send_header("Sec-WebSocket-Accept", accept)
            self.end_headers()
            self.close_connection = True

        def log_message(self, *a):
            pass

    srv = http.server.HTTPServer(("127.0.0.1", 0), H)
    t = threading.Thread(target=srv.handle_request)
    t.start()
    s = socket.create_connection(srv.server_address)
    s.sendall(("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % KEY).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(4096)
    s.close()
    t.join()
    srv.server_close()
    return data


open("curl_upgrade_request.http", "wb").write(capture_request(curl))
open("python_upgrade_request.http", "wb").write(capture_request(pyclient))
open("python_upgrade_response.http", "wb").write(capture_response())
