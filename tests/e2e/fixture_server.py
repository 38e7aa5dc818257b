"""A scripted HTTP(S) server for whole-program tests: each path answers with
exact bytes, written in pieces with a pause between them so that the client
reads them separately, and every request head is recorded as received."""
import gzip
import os
import socket
import ssl
import subprocess
import threading
import time
from dataclasses import dataclass, field


@dataclass
class Reply:
    pieces: list                 # bytes written one after another
    pause: float = 0.0           # seconds between pieces
    reset: bool = False          # end with a connection reset instead of a close
    cut: bool = False            # TLS: a bare TCP close, without close_notify
    gate: threading.Event = None  # when given, waited for before the second piece


def response(status=200, reason="OK", body=b"", headers=None, length=True):
    """One piece: status line, headers (Content-Length unless length=False), body."""
    head = f"HTTP/1.1 {status} {reason}\r\n"
    hdrs = list(headers or [])
    if length:
        hdrs.append(("Content-Length", str(len(body))))
    head += "".join(f"{k}: {v}\r\n" for k, v in hdrs) + "\r\n"
    return head.encode() + body


def ok(body, headers=None):
    if isinstance(body, str):
        body = body.encode()
    return Reply([response(200, "OK", body, headers)])


def status(code, reason, headers=None):
    return Reply([response(code, reason, b"", headers)])


def gzipped(body, encoding="gzip"):
    data = gzip.compress(body.encode() if isinstance(body, str) else body)
    return Reply([response(200, "OK", data, [("Content-Encoding", encoding)])])


def in_pieces(head_fields, parts, pause=0.3):
    """The head with the first part, then each further part after a pause."""
    head = "HTTP/1.1 200 OK\r\n" + "".join(f"{k}: {v}\r\n" for k, v in head_fields) + "\r\n"
    return Reply([head.encode() + parts[0], *parts[1:]], pause=pause)


def make_ca(folder):
    """A CA of its own (ca.pem, ca.key in folder) that no build trusts."""
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)
    key, cert = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    run("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key)
    run("openssl", "req", "-x509", "-new", "-key", key, "-sha256", "-days", "30",
        "-subj", "/CN=nimbra-get untrusted test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", cert)
    return folder


def make_leaf(pki_dir, name="e2e-leaf"):
    """A server certificate for 127.0.0.1 and localhost, signed by the CA in pki_dir."""
    pki_dir = os.path.abspath(pki_dir)
    cert, key = os.path.join(pki_dir, name + ".pem"), os.path.join(pki_dir, name + ".key")
    if os.path.exists(cert) and os.path.exists(key):
        return cert, key
    ext = os.path.join(pki_dir, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    csr = os.path.join(pki_dir, name + ".csr")
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)
    run("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key + ".tmp")
    run("openssl", "req", "-new", "-key", key + ".tmp", "-subj", "/CN=127.0.0.1", "-out", csr)
    run("openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(pki_dir, "ca.pem"),
        "-CAkey", os.path.join(pki_dir, "ca.key"), "-CAcreateserial", "-days", "3650", "-sha256",
        "-extfile", ext, "-out", cert + ".tmp")
    os.replace(key + ".tmp", key)
    os.replace(cert + ".tmp", cert)
    return cert, key


class FixtureServer:
    def __init__(self, port=0, tls=None):
        """tls: (certfile, keyfile) or None for plain HTTP."""
        self.routes = {}
        self.fallback = None     # callable(path) -> Reply or None
        self.requests = []       # (path, raw head bytes)
        self.lock = threading.Lock()
        self.ctx = None
        if tls:
            self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ctx.load_cert_chain(*tls)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stopping = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    @property
    def base(self):
        return f"{'https' if self.ctx else 'http'}://127.0.0.1:{self.port}"

    def paths(self):
        with self.lock:
            return [p for p, _ in self.requests]

    def serve(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        try:
            conn.settimeout(30)
            if self.ctx:
                conn = self.ctx.wrap_socket(conn, server_side=True)
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            path = head.split(b" ", 2)[1].decode("latin-1")
            with self.lock:
                self.requests.append((path, head))
            reply = self.routes.get(path) or (self.fallback(path) if self.fallback else None)
            if reply is None:
                reply = status(404, "Not Found")
            for i, piece in enumerate(reply.pieces):
                if i == 1 and reply.gate:
                    reply.gate.wait(120)
                if i and reply.pause:
                    time.sleep(reply.pause)
                conn.sendall(piece)
            if reply.reset:
                time.sleep(0.3)  # let the client take what was sent first
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                conn.close()
                return
            if self.ctx and not reply.cut:
                # close_notify marks the end of an until-close body; the
                # client need not answer it.
                conn.settimeout(1)
                try:
                    conn = conn.unwrap()
                except (ssl.SSLError, OSError):
                    pass
            conn.shutdown(socket.SHUT_WR)
            # Let the client read to the end before the socket goes away.
            conn.settimeout(5)
            try:
                while conn.recv(4096):
                    pass
            except OSError:
                pass
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def stop(self):
        self.stopping = True
        self.sock.close()
        self.thread.join(5)
