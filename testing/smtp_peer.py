#!/usr/bin/python3
"""SMTP servers on loopback for the mail tests (aiosmtpd).

    smtp_peer.py DIR

Makes a private test CA (DIR/ca.pem, for the client to trust), a server
certificate of it for "localhost" and 127.0.0.1, one for another name, and a
certificate of a second CA that nobody trusts.

Listeners, all on 127.0.0.1 and free ports, told on one stdout line
"ready starttls implicit cram plain other_ca wrong_name starttls_plain":
  starttls    STARTTLS, AUTH LOGIN and PLAIN after TLS
  implicit    TLS from the first byte, AUTH LOGIN and PLAIN
  cram        no TLS, AUTH CRAM-MD5 only (the test's own handler)
  plain       no TLS, no AUTH
  other_ca    STARTTLS with a certificate of an untrusted CA
  wrong_name  STARTTLS with a trusted certificate for another name
  starttls_plain  STARTTLS, AUTH PLAIN only after TLS
Users: "mailer" with the password "s3cret pass". Every received message is
stored as DIR/mail/<n>.eml (raw bytes) and DIR/mail/<n>.txt (what Python's email
package reads from it, and the envelope: "<key> <hexadecimal value>" lines). Runs until stdin closes.
"""
import email
import email.policy
import hashlib
import hmac
import os
import ssl
import sys
import socket
import subprocess
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

USER = b"mailer"
PASSWORD = b"s3cret pass"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login == USER and auth_data.password == PASSWORD
    return AuthResult(success=ok, auth_data=auth_data.login if ok else None)


class Store:
    # One numbering for every listener's messages.
    n = 0
    lock = threading.Lock()

    def __init__(self, folder):
        self.folder = folder

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        body = None
        attachments = []
        for part in msg.walk():
            if part.is_multipart():
                continue
            if part.get_content_disposition() == "attachment":
                data = part.get_payload(decode=True) or b""
                attachments.append({"filename": part.get_filename(), "size": len(data),
                                    "md5": hashlib.md5(data).hexdigest()})
            elif body is None:
                body = part.get_content().replace("\r\n", "\n")
        login = None
        if isinstance(session.login_data, LoginPassword):
            login = session.login_data.login
        elif isinstance(session.auth_data, bytes):
            login = session.auth_data
        lines = [("mail_from", envelope.mail_from.encode()), ("from", str(msg.get("From", "")).encode()),
                 ("subject", str(msg.get("Subject", "")).encode()), ("body", (body or "").encode()),
                 ("tls", b"yes" if session.ssl is not None or server.transport.get_extra_info("sslcontext") else b"no"), ("login", login or b"")]
        lines += [("rcpt", r.encode()) for r in envelope.rcpt_tos]
        lines += [("to", a.strip().encode()) for a in str(msg.get("To", "")).split(",") if a.strip()]
        lines += [("attachment", ("%s %d %s" % (a["filename"], a["size"], a["md5"])).encode()) for a in attachments]
        with Store.lock:
            Store.n += 1
            base = os.path.join(self.folder, str(Store.n))
        with open(base + ".eml", "wb") as f:
            f.write(raw)
        # "<key> <value in hexadecimal, - when empty>" lines, for a reader without a parser.
        with open(base + ".txt.tmp", "w") as f:
            for k, v in lines:
                f.write("%s %s\n" % (k, v.hex() or "-"))
        os.rename(base + ".txt.tmp", base + ".txt")
        return "250 Message accepted"


class CramStore(Store):
    async def auth_CRAM__MD5(self, server, args):
        challenge = b"<" + os.urandom(8).hex().encode() + b"@localhost>"
        answer = await server.challenge_auth(challenge)
        if not isinstance(answer, bytes) or b" " not in answer:
            return AuthResult(success=False, handled=False)
        user, digest = answer.rsplit(b" ", 1)
        want = hmac.new(PASSWORD, challenge, hashlib.md5).hexdigest().encode()
        ok = user == USER and hmac.compare_digest(digest, want)
        return AuthResult(success=ok, handled=False, auth_data=user)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def started(make):
    # A port taken between the probe and the bind is tried again.
    for _ in range(20):
        c = make(free_port())
        try:
            c.start()
            return c
        except (OSError, TimeoutError):
            continue
    raise RuntimeError("no free port")


# P-256 keys: made in milliseconds, where RSA keys took seconds per test.
EC_KEY = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1")


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_ca(folder, name):
    key, cert = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".pem")
    openssl("req", "-x509", *EC_KEY, "-nodes", "-days", "2", "-subj", "/CN=" + name, "-keyout", key, "-out", cert,
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return cert, key


def make_server(folder, name, ca, dns, ip):
    key, csr, cert = (os.path.join(folder, name + e) for e in (".key", ".csr", ".pem"))
    ext = os.path.join(folder, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:%s%s\nextendedKeyUsage=serverAuth\n" % (dns, ",IP:" + ip if ip else ""))
    openssl("req", *EC_KEY, "-nodes", "-subj", "/CN=" + dns, "-keyout", key, "-out", csr)
    openssl("x509", "-req", "-in", csr, "-CA", ca[0], "-CAkey", ca[1], "-CAcreateserial", "-days", "2",
            "-extfile", ext, "-out", cert)
    return cert, key


def context(cert, key):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    return ctx


def main():
    folder = sys.argv[1]
    certs = os.path.join(folder, "certs")
    os.makedirs(certs, exist_ok=True)
    ca = make_ca(certs, "test-ca")
    other_ca = make_ca(certs, "other-ca")
    good = context(*make_server(certs, "localhost", ca, "localhost", "127.0.0.1"))
    other = context(*make_server(certs, "other", other_ca, "localhost", "127.0.0.1"))
    wrong = context(*make_server(certs, "wrong", ca, "mail.example.org", None))
    os.link(ca[0], os.path.join(folder, "ca.pem"))
    mail = os.path.join(folder, "mail")
    os.makedirs(mail, exist_ok=True)
    common = dict(hostname="127.0.0.1", authenticator=authenticator, server_hostname="localhost")
    kinds = [
        (Store, dict(tls_context=good)),
        (Store, dict(ssl_context=good, auth_require_tls=False)),
        (CramStore, dict(auth_require_tls=False, auth_exclude_mechanism=["LOGIN", "PLAIN"])),
        (Store, {}),
        (Store, dict(tls_context=other)),
        (Store, dict(tls_context=wrong)),
        (Store, dict(tls_context=good, auth_exclude_mechanism=["LOGIN"])),
    ]
    listeners = [started(lambda port, k=k, a=a: Controller(k(mail), port=port, **a, **common)) for k, a in kinds]
    ports = [c.port for c in listeners]
    print("ready " + " ".join(str(p) for p in ports), flush=True)
    sys.stdin.read()
    for c in listeners:
        c.stop()


if __name__ == "__main__":
    main()
