#!/usr/bin/python3
"""Captures the cram_challenge target's seed from a real SMTP server: the mail
tests' aiosmtpd listeners (testing/smtp_peer.py) on loopback, its CRAM-MD5
listener asked for a challenge after EHLO, the line it answers kept as sent.
Run by hand:

    capture_cram_challenge.py engine/haengine/storage_utilities/fuzz/corpus

writes <corpus>/cram_challenge/aiosmtpd.
"""
import base64
import hashlib
import hmac
import os
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "..", "..", "..", "..", "..", "testing", "smtp_peer.py")


def main():
    out = os.path.join(sys.argv[1], "cram_challenge")
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as folder:
        peer = subprocess.Popen(["/usr/bin/python3", PEER, folder], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            ready = peer.stdout.readline().decode().split()
            if not ready or ready[0] != "ready":
                sys.exit("no readiness line from smtp_peer.py: %r" % ready)
            port = int(ready[3])  # starttls implicit cram ...
            with socket.create_connection(("127.0.0.1", port)) as s:
                f = s.makefile("rb")
                f.readline()
                s.sendall(b"EHLO capture.test\r\n")
                while f.readline()[3:4] != b" ":
                    pass
                s.sendall(b"AUTH CRAM-MD5\r\n")
                challenge = f.readline()
                # Answered as the client must, so the server's own check of it is seen to pass.
                digest = hmac.new(b"s3cret pass", base64.b64decode(challenge[4:].strip()), hashlib.md5).hexdigest()
                s.sendall(base64.b64encode(b"mailer " + digest.encode()) + b"\r\n")
                verdict = f.readline()
                s.sendall(b"QUIT\r\n")
            if not challenge.startswith(b"334 ") or not verdict.startswith(b"235"):
                sys.exit("unexpected exchange: %r %r" % (challenge, verdict))
            with open(os.path.join(out, "aiosmtpd"), "wb") as seed:
                seed.write(challenge)
            print("%s: %r" % (os.path.join(out, "aiosmtpd"), challenge))
        finally:
            peer.stdin.close()
            peer.wait()


if __name__ == "__main__":
    main()
