#!/usr/bin/env python3
"""A scripted HTTPS server for tests, on loopback only.

  https_stub.py --cert CERT --key KEY --responses FILE [--host 127.0.0.1]
                [--port 0] [--log FILE]

Once it listens it prints the port number and a newline on standard output.
It runs until it is killed. Every request line it receives ("GET /x HTTP/1.1")
is appended to the log file, one per line.

FILE is a JSON object whose keys pick a response for a request: the request
target with its query first ("/ip/geo/v1/district?ip=1.2.3.4"), then the path
alone, then "*". A request that matches nothing gets 404. A response is an
object; every member is optional:

  status          status code (200)
  reason          reason phrase (the usual one for the code)
  headers         object or list of [name, value] pairs, sent in order
  body            body text, sent as UTF-8
  body_hex        body bytes in hexadecimal, instead of "body"
  body_repeat     how many times the body is sent in a row (1)
  content_length  the Content-Length to announce (the length of the body
                  sent); with null no Content-Length is sent and the
                  connection closes after the body
  head_delay      seconds to wait before sending anything
  stall           seconds to wait after sending head and body, then the
                  connection is closed without finishing
  head_cut        the number of bytes left off the end of the head (its
                  closing blank line is the last 2), which is sent alone
                  before the connection closes
"""

import argparse
import http.server
import json
import socket
import ssl
import sys
import threading
import time

_NO_BODY_CODES = {204, 304}


def _load_responses(path):
    with open(path, "rb") as f:
        table = json.load(f)
    if not isinstance(table, dict):
        raise SystemExit("https_stub: the responses file must hold a JSON object")
    return table


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "stub"
    sys_version = ""

    def log_message(self, format, *args):
        pass

    def _record(self):
        if self.server.log_path:
            with self.server.log_lock, open(self.server.log_path, "a", encoding="utf-8",
                                            errors="backslashreplace") as f:
                f.write(self.requestline + "\n")

    def _pick(self):
        table = self.server.responses
        path = self.path.split("?", 1)[0]
        for key in (self.path, path, "*"):
            if key in table:
                return table[key]
        return {"status": 404, "body": "no scripted response\n"}

    def _answer(self):
        self._record()
        spec = self._pick()
        status = int(spec.get("status", 200))
        if "body_hex" in spec:
            body = bytes.fromhex(spec["body_hex"])
        else:
            body = spec.get("body", "").encode("utf-8")
        if spec.get("head_delay"):
            time.sleep(float(spec["head_delay"]))

        headers = spec.get("headers", [])
        if isinstance(headers, dict):
            headers = list(headers.items())
        names = {name.lower() for name, _ in headers}
        repeat = int(spec.get("body_repeat", 1))
        length = spec["content_length"] if "content_length" in spec else len(body) * repeat
        close_after = False

        reason = spec.get("reason")
        if reason is None:
            reason = self.responses.get(status, ("",))[0]
        head = "HTTP/1.1 %d %s\r\n" % (status, reason)
        for name, value in headers:
            head += "%s: %s\r\n" % (name, value)
        if "content-length" not in names and status not in _NO_BODY_CODES and not 100 <= status < 200:
            if length is None:
                close_after = True
                head += "Connection: close\r\n"
            else:
                head += "Content-Length: %d\r\n" % length
        head += "\r\n"
        if spec.get("head_cut"):
            self.wfile.write(head.encode("utf-8")[:-int(spec["head_cut"])])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(head.encode("utf-8") + body)
        for _ in range(repeat - 1):
            self.wfile.write(body)
        self.wfile.flush()
        if spec.get("stall"):
            time.sleep(float(spec["stall"]))
            close_after = True
        if close_after:
            self.close_connection = True

    do_GET = _answer
    do_HEAD = _answer
    do_POST = _answer


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def finish_request(self, request, client_address):
        # The handshake runs here, in the connection's own thread, so that a
        # client that stalls or rejects the certificate holds up nobody else.
        try:
            request = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            super().finish_request(request, client_address)
        finally:
            try:
                request.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass


def main():
    parser = argparse.ArgumentParser(description="scripted HTTPS server for tests")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert", required=True, help="server certificate chain (PEM)")
    parser.add_argument("--key", required=True, help="server private key (PEM)")
    parser.add_argument("--responses", required=True, help="JSON file of scripted responses")
    parser.add_argument("--log", default="", help="file that receives each request line")
    args = parser.parse_args()

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)

    server = _Server((args.host, args.port), _Handler)
    server.tls = tls
    server.responses = _load_responses(args.responses)
    server.log_path = args.log
    server.log_lock = threading.Lock()

    sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
