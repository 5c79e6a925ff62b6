#!/usr/bin/env python3
"""A local HTTPS server for the list download tests.

usage: list_server.py CERT KEY ROOT

Listens on 127.0.0.1 on a free port, prints "PORT <n>" on a line of its own
and serves until it is killed. Every request is answered by its path:

  /DB/v2/download/fis-list/NAME, /files/NAME
                       ROOT/NAME as application/zip, or 404 with a text body
  /gzip/NAME           ROOT/NAME sent gzip-encoded
  /status/N            status N with a short HTML page
  /html                200 with an HTML page
  /truncated           announces 100000 bytes, sends 1000 and closes
  /big/N               200 with N bytes of an archive-like body
  /redirect/N/NAME     N redirects, then /files/NAME
  /redirect-http/NAME  a redirect to http:// on the same port
  /loop/N              a redirect to /loop/N+1, for ever
  /stall               headers, 10 bytes, then nothing for 60 s
"""
import gzip
import http.server
import os
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def send(self, status, body, ctype, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def redirect(self, location):
        self.send(302, b"<p>moved</p>", "text/html", [("Location", location)])

    def file(self, name):
        path = os.path.join(self.server.root, os.path.basename(name))
        if not os.path.isfile(path):
            self.send(404, b"Not found: " + name.encode(), "text/plain")
            return None
        with open(path, "rb") as f:
            return f.read()

    def do_GET(self):
        parts = self.path.split("/")[1:]
        head = parts[0] if parts else ""
        if self.path.startswith("/DB/v2/download/fis-list/") or head == "files":
            data = self.file(parts[-1])
            if data is not None:
                self.send(200, data, "application/zip")
        elif head == "gzip":
            data = self.file(parts[-1])
            if data is not None:
                self.send(200, gzip.compress(data), "application/zip", [("Content-Encoding", "gzip")])
        elif head == "status":
            n = int(parts[1])
            self.send(n, b"<html><body><h1>Error %d</h1></body></html>" % n, "text/html; charset=utf-8")
        elif head == "html":
            self.send(200, b"<html><body>Please log in</body></html>", "text/html")
        elif head == "truncated":
            self.send_response(200)
            self.send_header("Content-Type", "application/zip")
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"PK\x03\x04" + b"x" * 996)
            self.wfile.flush()
            self.close_connection = True
        elif head == "big":
            n = int(parts[1])
            self.send(200, b"PK\x03\x04" + b"y" * (n - 4), "application/zip")
        elif head == "redirect":
            n = int(parts[1])
            if n > 0:
                self.redirect("/redirect/%d/%s" % (n - 1, parts[2]))
            else:
                self.redirect("/files/" + parts[2])
        elif head == "redirect-http":
            self.redirect("http://127.0.0.1:%d/files/%s" % (self.server.server_address[1], parts[1]))
        elif head == "loop":
            self.redirect("/loop/%d" % (int(parts[1]) + 1))
        elif head == "stall":
            self.send_response(200)
            self.send_header("Content-Type", "application/zip")
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"PK\x03\x04stall")
            self.wfile.flush()
            time.sleep(60)
            self.close_connection = True
        else:
            self.send(404, b"Not found", "text/plain")


def main():
    cert, key, root = sys.argv[1:4]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = root
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
