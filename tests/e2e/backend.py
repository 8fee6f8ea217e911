"""A loopback stand-in for the service back end: records every request and answers the
transcription with a fixed sentence. Usable as a module (Backend) or on its own:
    python3 backend.py PORT
"""
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SENTENCE = "Diktat angekommen: Grüße aus Köln – 東京 ✓"


class Request:
    def __init__(self, method, path, query, headers, body):
        self.method = method
        self.path = path
        self.query = query  # dict of first values
        self.headers = headers  # dict, names in lower case
        self.body = body
        self.time = time.monotonic()

    def __repr__(self):
        return f"{self.method} {self.path} {self.query} ({len(self.body)} bytes)"


class Backend:
    def __init__(self, sentence=SENTENCE):
        self.sentence = sentence
        self.requests = []
        self.port = 0
        self._lock = threading.Lock()
        self._server = None
        self._thread = None

    def start(self, port=None):
        """Listens on 127.0.0.1 (the same port as before when restarted)."""
        backend = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _handle(self):
                url = urllib.parse.urlsplit(self.path)
                query = {k: v[0] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()}
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                headers = {k.lower(): v for k, v in self.headers.items()}
                with backend._lock:
                    backend.requests.append(Request(self.command, url.path, query, headers, body))
                status, reply = backend.answer(self.command, url.path, body)
                data = json.dumps(reply, ensure_ascii=False).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(data)
                self.close_connection = True

            do_GET = _handle
            do_POST = _handle

        ThreadingHTTPServer.allow_reuse_address = True
        self._server = ThreadingHTTPServer(("127.0.0.1", self.port if port is None else port), Handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        """Closes the port: connections are refused until the next start."""
        if self._server:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def origin(self):
        return f"http://127.0.0.1:{self.port}"

    def answer(self, method, path, body):
        if path == "/api_talvona_stt.php":
            return 200, {"text": self.sentence}
        if path == "/api_talvona_clean.php":
            try:
                return 200, {"text": json.loads(body or b"{}").get("text", "")}
            except ValueError:
                return 400, {}
        if path == "/api_talvona_status.php":
            return 200, {"contact_unread": 0}
        if path == "/api_talvona_version.php":
            return 200, {"version": "1.0.5", "zip": "", "dmg": "", "notes": ""}
        if path == "/api_talvona_contact.php":
            return 200, {"thread": []}
        return 404, {}

    def received(self, path=None):
        with self._lock:
            return [r for r in self.requests if path is None or r.path == path]


if __name__ == "__main__":
    b = Backend().start(int(sys.argv[1]) if len(sys.argv) > 1 else 0)
    print(f"listening on {b.origin()}", flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        b.stop()
