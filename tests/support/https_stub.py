#!/usr/bin/env python3
"""A scripted HTTPS server for tests, on loopback only.

  https_stub.py --cert CERT --key KEY --responses FILE [--host 127.0.0.1]
                [--port 0] [--log FILE] [--h2]

Once it listens it prints the port number and a newline on standard output.
It runs until it is killed. Every request line it receives ("GET /x HTTP/1.1")
is appended to the log file, one per line.

With --h2 it offers HTTP/2 in the TLS handshake (ALPN "h2", then
"http/1.1") and answers a client that takes it over HTTP/2; such requests are
logged as "GET /x HTTP/2". HTTP/2 needs the h2 package (Debian: python3-h2),
which is imported only then.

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
                  connection closes after the body (over HTTP/2 the stream
                  ends instead)
  head_delay      seconds to wait before sending anything
  stall           seconds to wait after sending head and body, then the
                  connection is closed without finishing; over HTTP/2 the
                  stream is left open instead, whatever the number
  head_cut        the number of bytes left off the end of the head (its
                  closing blank line is the last 2), which is sent alone
                  before the connection closes; HTTP/1.1 only
  interim         a list of interim (1xx) heads sent before the response,
                  each an object with "status", "headers" and "head_frames"
                  as here
  head_frames     over HTTP/2, the number of frames that carry the head
                  (one HEADERS, the rest CONTINUATION), in pieces of equal
                  size; by default the head is cut only where the client's
                  largest frame ends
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


def _pick(table, target):
    path = target.split("?", 1)[0]
    for key in (target, path, "*"):
        if key in table:
            return table[key]
    return {"status": 404, "body": "no scripted response\n"}


def _header_list(headers):
    if isinstance(headers, dict):
        headers = list(headers.items())
    return [(name, value) for name, value in headers]


class _Answer:
    """What a scripted response sends, whatever the protocol."""

    def __init__(self, spec):
        self.spec = spec
        self.status = int(spec.get("status", 200))
        if "body_hex" in spec:
            self.body = bytes.fromhex(spec["body_hex"])
        else:
            self.body = spec.get("body", "").encode("utf-8")
        self.repeat = int(spec.get("body_repeat", 1))
        self.headers = _header_list(spec.get("headers", []))
        self.interim = [(int(h["status"]), _header_list(h.get("headers", [])), h.get("head_frames"))
                        for h in spec.get("interim", [])]
        # The length the stub announces itself, if any; "unended" when the end
        # of the body is to be told by closing instead.
        self.length = None
        self.unended = False
        names = {name.lower() for name, _ in self.headers}
        if ("content-length" not in names and self.status not in _NO_BODY_CODES
                and not 100 <= self.status < 200):
            self.length = spec["content_length"] if "content_length" in spec else len(self.body) * self.repeat
            self.unended = self.length is None

    def wait_before_head(self):
        if self.spec.get("head_delay"):
            time.sleep(float(self.spec["head_delay"]))

    def stall(self):
        if self.spec.get("stall"):
            time.sleep(float(self.spec["stall"]))
            return True
        return False


def _record(server, line):
    if server.log_path:
        with server.log_lock, open(server.log_path, "a", encoding="utf-8",
                                   errors="backslashreplace") as f:
            f.write(line + "\n")


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "stub"
    sys_version = ""

    def log_message(self, format, *args):
        pass

    def _status_head(self, status, reason, headers):
        if reason is None:
            reason = self.responses.get(status, ("",))[0]
        head = "HTTP/1.1 %d %s\r\n" % (status, reason)
        for name, value in headers:
            head += "%s: %s\r\n" % (name, value)
        return head

    def _answer(self):
        _record(self.server, self.requestline)
        answer = _Answer(_pick(self.server.responses, self.path))
        answer.wait_before_head()
        close_after = False

        for status, headers, _ in answer.interim:
            self.wfile.write(self._status_head(status, None, headers).encode("utf-8") + b"\r\n")
        head = self._status_head(answer.status, answer.spec.get("reason"), answer.headers)
        if answer.unended:
            close_after = True
            head += "Connection: close\r\n"
        elif answer.length is not None:
            head += "Content-Length: %d\r\n" % answer.length
        head += "\r\n"
        if answer.spec.get("head_cut"):
            self.wfile.write(head.encode("utf-8")[:-int(answer.spec["head_cut"])])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(head.encode("utf-8") + answer.body)
        for _ in range(answer.repeat - 1):
            self.wfile.write(answer.body)
        self.wfile.flush()
        if answer.stall():
            close_after = True
        if close_after:
            self.close_connection = True

    do_GET = _answer
    do_HEAD = _answer
    do_POST = _answer


class _H2Connection:
    """One HTTP/2 connection, its requests answered one after the other."""

    def __init__(self, server, sock):
        import h2.config
        import h2.connection
        import h2.events
        self.events = h2.events
        self.server = server
        self.sock = sock
        config = h2.config.H2Configuration(client_side=False, header_encoding="utf-8",
                                           validate_outbound_headers=False,
                                           normalize_outbound_headers=False)
        self.conn = h2.connection.H2Connection(config=config)
        # Fields go out without Huffman coding: coding a large head in Python
        # takes most of a second, which would hide the client's own time.
        encode = self.conn.encoder.encode
        # A head to be carried in a given number of frames: (stream, count).
        self.head_frames = None

        def encode_plain(headers, huffman=True):
            block = encode(headers, huffman=False)
            if self.head_frames:
                stream, count = self.head_frames
                stream.max_outbound_frame_size = max(1, -(-len(block) // count))
            return block
        self.conn.encoder.encode = encode_plain

    def _flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    # Returns False once the client has gone.
    def _receive(self, on_request):
        data = self.sock.recv(65536)
        if not data:
            return False
        for event in self.conn.receive_data(data):
            if isinstance(event, self.events.RequestReceived):
                on_request(event)
            elif isinstance(event, self.events.ConnectionTerminated):
                return False
        self._flush()
        return True

    # The last frame of the body carries the end of the stream, unless the
    # stream is to stay open. Frames go out together as far as the client's
    # window lets them, as a server sends a small answer.
    def _send_body(self, stream_id, data, end):
        while data:
            window = min(self.conn.local_flow_control_window(stream_id),
                         self.conn.max_outbound_frame_size)
            if window <= 0:
                self._flush()
                if not self._receive(lambda event: None):
                    raise OSError("the client went away")
                continue
            self.conn.send_data(stream_id, data[:window], end_stream=end and len(data) <= window)
            data = data[window:]

    # In the given number of frames, if any.
    def _send_head(self, stream_id, head, frames, end):
        stream = self.conn.streams[stream_id]
        frame_size = stream.max_outbound_frame_size
        if frames:
            self.head_frames = (stream, int(frames))
        try:
            self.conn.send_headers(stream_id, head, end_stream=end)
        finally:
            self.head_frames = None
            stream.max_outbound_frame_size = frame_size

    def _answer(self, event):
        fields = dict(event.headers)
        target = fields.get(":path", "")
        _record(self.server, "%s %s HTTP/2" % (fields.get(":method", ""), target))
        answer = _Answer(_pick(self.server.responses, target))
        answer.wait_before_head()
        head = [(":status", str(answer.status))]
        head += [(name.lower(), str(value)) for name, value in answer.headers]
        if answer.length is not None:
            head.append(("content-length", str(answer.length)))
        stalls = bool(answer.spec.get("stall"))
        body = answer.body if answer.repeat > 0 else b""
        for status, headers, frames in answer.interim:
            self._send_head(event.stream_id, [(":status", str(status))] +
                            [(name.lower(), str(value)) for name, value in headers], frames, False)
        self._send_head(event.stream_id, head, answer.spec.get("head_frames"), not body and not stalls)
        for i in range(answer.repeat if body else 0):
            self._send_body(event.stream_id, body, not stalls and i == answer.repeat - 1)
        # A stalled stream stays open; the connection serves on, as the
        # client may send its next request on it.
        self._flush()

    def serve(self):
        self.conn.initiate_connection()
        self._flush()
        try:
            while self._receive(self._answer):
                pass
        except OSError:
            pass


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
            if request.selected_alpn_protocol() == "h2":
                _H2Connection(self, request).serve()
            else:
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
    parser.add_argument("--h2", action="store_true", help="offer HTTP/2 as well")
    args = parser.parse_args()

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    if args.h2:
        import h2  # noqa: F401  fail here, before listening, when it is missing
        tls.set_alpn_protocols(["h2", "http/1.1"])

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
