#!/usr/bin/env python3
"""The table of HTTP heads that HttpHeadParserTest runs, and the source of its expected fields.

Each case is the bytes handed to phr_parse_response ("response") or phr_parse_headers ("headers"),
the expected result ("ok", -1 unacceptable, -2 incomplete) and, for responses, the status line's
parts. For every accepted case the expected header fields are not written by hand: they are what
Python's http.client.parse_headers gives on the same field bytes, so the parser is held to an
independent reading. Two documented differences are settled before the comparison, on both sides:
values lose their trailing spaces and tabs (the parser trims them, Python keeps them), and a field
followed by continuation lines compares as the text from its value to the end of its last
continuation line (Python folds those lines into the value, the parser returns them as fields
without a name).

    tests/src/shared/transport/http_head_cases.py           writes data/http_heads.json
    tests/src/shared/transport/http_head_cases.py --check   fails when the file is out of date

The JSON file is committed; the test needs no Python. Byte strings are stored as Latin-1 text, so
bytes from 0x80 up travel as \\u0080..\\u00ff escapes.
"""

import http.client
import io
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "data", "http_heads.json")

OK = "ok"

# (name, kind, bytes, result, minor version, status, reason); the last three for accepted responses.
CASES = [
    # Accepted responses.
    ("CR LF head", "response",
     b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n", OK, 1, 200, b"OK"),
    ("two spaces before the status code", "response",
     b"HTTP/1.0  404 Not Found\r\nServer: t\r\n\r\n", OK, 0, 404, b"Not Found"),
    ("reason with leading spaces, no fields", "response",
     b"HTTP/1.1 503    Try  later \r\n\r\n", OK, 1, 503, b"Try  later "),
    ("no reason phrase", "response",
     b"HTTP/1.1 204\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\n\r\n", OK, 1, 204, b""),
    ("trailing blanks trimmed, empty values", "response",
     b"HTTP/1.1 200 OK\r\nA: x  \r\nB:\ty\t \r\nC:   \r\nD:\r\n\r\n", OK, 1, 200, b"OK"),
    ("bytes from 0x80 up in reason and value", "response",
     b"HTTP/1.1 200 Gr\xfc\xdf\r\nX-Name: caf\xc3\xa9 \xff\x80\r\n\r\n", OK, 1, 200, b"Gr\xfc\xdf"),
    ("bare LF line ends", "response",
     b"HTTP/1.1 200 OK\nA: 1\nB: 2\n\n", OK, 1, 200, b"OK"),
    ("mixed line ends", "response",
     b"HTTP/1.1 200 OK\r\nA: 1\nB: 2\r\n\n", OK, 1, 200, b"OK"),
    ("continuation lines", "response",
     b"HTTP/1.1 200 OK\r\nA: x\r\n\tmore  \r\n  and more\r\nB: z\r\n\r\n", OK, 1, 200, b"OK"),
    ("every token character in a name", "response",
     b"HTTP/1.1 200 OK\r\n!#$%&'*+-.^_`|~09azAZ: v\r\n\r\n", OK, 1, 200, b"OK"),
    ("tab and colon inside a value", "response",
     b"HTTP/1.1 200 OK\r\nLocation: http://h:8080/a\tb\r\n\r\n", OK, 1, 200, b"OK"),
    ("lower-case content-length", "response",
     b"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n", OK, 1, 200, b"OK"),

    # Refused responses.
    ("no space before the status code", "response", b"HTTP/1.1200 OK\r\n\r\n", -1),
    ("tab before the status code", "response", b"HTTP/1.1\t200 OK\r\n\r\n", -1),
    ("HTTP/2", "response", b"HTTP/2.0 200 OK\r\n\r\n", -1),
    ("lower-case protocol name", "response", b"http/1.1 200 OK\r\n\r\n", -1),
    ("minor version not a digit", "response", b"HTTP/1.x 200 OK\r\n\r\n", -1),
    ("letter in the status code", "response", b"HTTP/1.1 2x0 OK\r\n\r\n", -1),
    ("four-digit status code", "response", b"HTTP/1.1 2000 OK\r\n\r\n", -1),
    ("status code run into the reason", "response", b"HTTP/1.1 200OK\r\n\r\n", -1),
    ("control byte in the reason", "response", b"HTTP/1.1 200 O\x01K\r\n\r\n", -1),
    ("CR not followed by LF in the status line", "response", b"HTTP/1.1 200 OK\rX\r\n\r\n", -1),
    ("field line without a colon", "response", b"HTTP/1.1 200 OK\r\nNoColonHere\r\n\r\n", -1),
    ("name holding a space", "response", b"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", -1),
    ("space before the colon", "response", b"HTTP/1.1 200 OK\r\nName : x\r\n\r\n", -1),
    ("empty name", "response", b"HTTP/1.1 200 OK\r\n: x\r\n\r\n", -1),
    ("byte from 0x80 up in a name", "response", b"HTTP/1.1 200 OK\r\nN\xe9: x\r\n\r\n", -1),
    ("first field line starts with a blank", "response", b"HTTP/1.1 200 OK\r\n A: x\r\n\r\n", -1),
    ("NUL in a value", "response", b"HTTP/1.1 200 OK\r\nA: x\x00y\r\n\r\n", -1),
    ("DEL in a value", "response", b"HTTP/1.1 200 OK\r\nA: x\x7fy\r\n\r\n", -1),
    ("bare CR in a value", "response", b"HTTP/1.1 200 OK\r\nA: x\ry\r\n\r\n", -1),
    ("CR then junk where the empty line goes", "response", b"HTTP/1.1 200 OK\r\nA: 1\r\n\rX\r\n", -1),

    # Incomplete responses.
    ("fewer than nine bytes", "response", b"HTTP/1.", -2),
    ("fewer than nine bytes of junk", "response", b"XYZ\r\n\r\n", -2),
    ("status code cut", "response", b"HTTP/1.1 20", -2),
    ("status line only", "response", b"HTTP/1.1 200 OK\r\n", -2),
    ("cut inside a name", "response", b"HTTP/1.1 200 OK\r\nConte", -2),
    ("cut after the colon", "response", b"HTTP/1.1 200 OK\r\nA:  ", -2),
    ("CR at the very end", "response", b"HTTP/1.1 200 OK\r\nA: 1\r\n\r", -2),

    # Bare field blocks.
    ("empty block", "headers", b"\r\n", OK),
    ("empty block, bare LF", "headers", b"\n", OK),
    ("SSDP NOTIFY fields", "headers",
     b"HOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\nLOCATION: http://10.0.0.1:80/d.xml\r\n"
     b"NT: upnp:rootdevice\r\nNTS: ssdp:alive\r\nUSN: uuid:1::upnp:rootdevice\r\n\r\n", OK),
    ("continuation in a block", "headers", b"A: 1\r\n 2\r\nB: 3\r\n\r\n", OK),
    ("block starting with a blank", "headers", b" A: 1\r\n\r\n", -1),
    ("block without its empty line", "headers", b"A: 1\r\nB: 2\r\n", -2),
]


def field_bytes(kind, data):
    if kind == "headers":
        return data
    return data[data.index(b"\n") + 1:]


def python_fields(kind, data):
    message = http.client.parse_headers(io.BytesIO(field_bytes(kind, data)))
    fields = []
    for name, value in message.items():
        # parse_headers decodes Latin-1; encoding back gives the bytes on the wire.
        fields.append([name, value.encode("latin-1").rstrip(b" \t").decode("latin-1")])
    return fields


def build():
    rows = []
    for case in CASES:
        name, kind, data, result = case[:4]
        row = {"name": name, "kind": kind, "bytes": data.decode("latin-1"), "result": result}
        if result == OK:
            if kind == "response":
                row["minor"], row["status"], row["reason"] = case[4], case[5], case[6].decode("latin-1")
            row["fields"] = python_fields(kind, data)
        rows.append(row)
    return json.dumps(rows, indent=1, ensure_ascii=True) + "\n"


def main():
    text = build()
    if "--check" in sys.argv[1:]:
        with open(OUT, encoding="ascii") as f:
            if f.read() != text:
                print(f"{OUT} is out of date: run {sys.argv[0]}", file=sys.stderr)
                return 1
        return 0
    with open(OUT, "w", encoding="ascii") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
