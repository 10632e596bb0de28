#!/usr/bin/env python3
"""Small loopback servers for the demo: an HTTP server on 127.0.10.1:80, TCP listeners on
127.0.10.2:8025 and 127.0.10.3:8025 (the second one comes and goes every 15 s), and an SMTP
responder on 127.0.10.4:8025. Runs until it is interrupted or terminated."""
import http.server
import signal
import socket
import socketserver
import sys
import threading
import time


class Health(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "3")
        self.end_headers()

    def do_GET(self):
        self.do_HEAD()
        self.wfile.write(b"ok\n")

    def log_message(self, *args):
        pass


class ThreadedHTTP(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def listener(address, port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, port))
    s.listen(16)
    return s


def accept_and_close(sock):
    try:
        while True:
            conn, _ = sock.accept()
            conn.close()
    except OSError:
        pass  # closed by the flapping loop


def flapping(address, port, period):
    while True:
        sock = listener(address, port)
        print(f"demo: {address}:{port} is up", flush=True)
        threading.Thread(target=accept_and_close, args=(sock,), daemon=True).start()
        time.sleep(period)
        sock.shutdown(socket.SHUT_RDWR)
        sock.close()
        print(f"demo: {address}:{port} is down", flush=True)
        time.sleep(period)


def smtp_session(conn):
    with conn:
        conn.settimeout(5)
        try:
            conn.sendall(b"220-demo.invalid ESMTP demo\r\n220 ready\r\n")
            f = conn.makefile("rb")
            for line in f:
                verb = line[:4].upper()
                if verb == b"HELO":
                    conn.sendall(b"250 demo.invalid\r\n")
                elif verb == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"500 unknown\r\n")
        except OSError:
            pass


def smtp(address, port):
    sock = listener(address, port)
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=smtp_session, args=(conn,), daemon=True).start()


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    web = ThreadedHTTP(("127.0.10.1", 80), Health)
    threading.Thread(target=web.serve_forever, daemon=True).start()
    threading.Thread(target=accept_and_close, args=(listener("127.0.10.2", 8025),), daemon=True).start()
    threading.Thread(target=flapping, args=("127.0.10.3", 8025, 15), daemon=True).start()
    threading.Thread(target=smtp, args=("127.0.10.4", 8025), daemon=True).start()
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
