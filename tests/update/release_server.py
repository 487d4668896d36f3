"""HTTPS release server for the update tests: loopback only, test certificate.

Usage: release_server.py ROOT. Prints the port on the first line of standard output.
Each request looks its path up in ROOT/routes.json, read afresh every time:
  {"/path": {"status": 200, "file": "name" | "text": "...", "redirect": "url",
             "delay": seconds, "wait_for": "name", "cut": true, "stall": seconds,
             "headers": {...}}}
A cut answer announces the whole length and closes after half the bytes; a stalled one sends
half the bytes and then nothing for that many seconds. wait_for holds the answer until
ROOT/name exists.
Every request line is appended to ROOT/requests.log.
/_sign?file=NAME&key=KEY[&legacy=1] signs ROOT/NAME with ROOT/KEY.key and answers the signature
file, for test programs that cannot run minisign themselves (Windows ones under Wine).
"""

import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

ROOT = sys.argv[1]
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/_sign?"):
            self.sign()
            return
        with lock:
            with open(os.path.join(ROOT, "requests.log"), "a") as log:
                log.write(self.path + "\n")
        path = urllib.parse.urlsplit(self.path).path
        try:
            with open(os.path.join(ROOT, "routes.json")) as f:
                routes = json.load(f)
        except FileNotFoundError:
            routes = {}
        route = routes.get(path)
        if route is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if route.get("delay"):
            time.sleep(route["delay"])
        if route.get("wait_for"):
            while not os.path.exists(os.path.join(ROOT, route["wait_for"])):
                time.sleep(0.02)
        status = route.get("status", 200)
        if "redirect" in route:
            self.send_response(status if status in (301, 302, 307, 308) else 302)
            self.send_header("Location", route["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "file" in route:
            name = os.path.join(ROOT, route["file"])
            size = os.path.getsize(name)
            self.send_response(status)
            for key, value in route.get("headers", {}).items():
                self.send_header(key, value)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            limit = size // 2 if route.get("cut") or route.get("stall") else size
            with open(name, "rb") as f:
                sent = 0
                while sent < limit:
                    block = f.read(min(1 << 20, limit - sent))
                    if not block:
                        break
                    self.wfile.write(block)
                    sent += len(block)
            if route.get("stall"):
                self.wfile.flush()
                time.sleep(route["stall"])
            if route.get("cut"):
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(2)
            return
        body = route.get("text", "").encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 204:
            self.wfile.write(body)


    def sign(self):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        name, key = query["file"][0], query["key"][0]
        body = b""
        if "/" not in name and "/" not in key and ".." not in name + key:
            path = os.path.join(ROOT, name)
            command = ["minisign", "-S", "-s", os.path.join(ROOT, key + ".key"), "-m", path,
                       "-x", path + ".minisig", "-t", "test release"]
            if query.get("legacy"):
                command.append("-l")
            if subprocess.run(command, stdout=subprocess.DEVNULL).returncode == 0:
                with open(path + ".minisig", "rb") as f:
                    body = f.read()
        self.send_response(200 if body else 500)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(os.environ.get("QV_PORT", "0"))), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(ROOT, "server.pem"), os.path.join(ROOT, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
