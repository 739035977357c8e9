#!/usr/bin/python3
"""A scripted public-folder WebDAV server on loopback for the Exchange tests.

    webdav_peer.py DIR

DIR/tree.json holds the folders: {"folders": [{"url": ..., "name": ...,
"parent": <URL of the searched folder>, "replicas": <Base64>}, ...],
"script": {"<METHOD> <path>": [{"status": 503, "body": "...", "delay": 0.2,
"location": "..."}, ...]}}. Scripted answers are used first, in order; then
SEARCH answers the folders whose parent is the path, PROPFIND a folder's
replica list, PROPPATCH stores the list its body carries (written back to
tree.json), each with 207 multistatus. Every request is appended to
DIR/requests.jsonl (method, path, headers, body). Prints "ready PORT" and
runs until stdin closes.
"""
import base64
import http.server
import json
import os
import re
import socketserver
import sys
import threading
import time
import urllib.parse

DIR = sys.argv[1]
LOCK = threading.Lock()


def load():
    with open(os.path.join(DIR, "tree.json")) as f:
        return json.load(f)


def save(tree):
    tmp = os.path.join(DIR, "tree.json.new")
    with open(tmp, "w") as f:
        json.dump(tree, f)
    os.replace(tmp, os.path.join(DIR, "tree.json"))


def path_of(url):
    return urllib.parse.urlsplit(url).path


def multistatus(inner):
    return ('<?xml version="1.0"?><a:multistatus xmlns:a="DAV:" '
            'xmlns:d="http://schemas.microsoft.com/exchange/" '
            'xmlns:e="http://schemas.microsoft.com/mapi/proptag/">' + inner + "</a:multistatus>")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, reason=None, location=None):
        data = body.encode()
        self.send_response(status, reason)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(data)))
        if location:
            self.send_header("Location", location)
        self.end_headers()
        self.wfile.write(data)

    def handle_dav(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        with LOCK:
            with open(os.path.join(DIR, "requests.jsonl"), "a") as log:
                log.write(json.dumps({"method": self.command, "path": self.path,
                                      "headers": {k.lower(): v for k, v in self.headers.items()},
                                      "body": body}) + "\n")
            tree = load()
            queue = tree.get("script", {}).get(self.command + " " + self.path, [])
            scripted = queue.pop(0) if queue else None
            if scripted is not None:
                save(tree)
        if scripted is not None:
            time.sleep(scripted.get("delay", 0))
            self.answer(scripted.get("status", 207), scripted.get("body", ""),
                        scripted.get("reason"), scripted.get("location"))
            return
        folders = tree.get("folders", [])
        if self.command == "SEARCH":
            inner = ""
            for f in folders:
                if path_of(f["parent"]) != self.path:
                    continue
                subs = any(path_of(g["parent"]) == path_of(f["url"]) for g in folders)
                inner += ("<a:response><a:href>%s</a:href><a:propstat><a:prop>"
                          "<d:permanenturl>%s</d:permanenturl><e:0x360A000B>%d</e:0x360A000B>"
                          "<a:displayname>%s</a:displayname></a:prop></a:propstat></a:response>"
                          % (f["url"], f["url"], 1 if subs else 0, f["name"]))
            self.answer(207, multistatus(inner), "Multi-Status")
            return
        match = [f for f in folders if path_of(f["url"]) == self.path]
        if not match:
            self.answer(404, "", "Not Found")
            return
        if self.command == "PROPFIND":
            self.answer(207, multistatus("<a:response><a:propstat><a:prop><e:0x66980102>%s</e:0x66980102>"
                                         "</a:prop></a:propstat></a:response>" % match[0]["replicas"])
                        .replace("e:0x66980102", "d:0x66980102"), "Multi-Status")
            return
        if self.command == "PROPPATCH":
            m = re.search(r'b:dt="bin.base64">([^<]*)</d:0x66980102>', body)
            if m:
                base64.b64decode(m.group(1), validate=True)
                with LOCK:
                    tree = load()
                    for f in tree["folders"]:
                        if path_of(f["url"]) == self.path:
                            f["replicas"] = m.group(1)
                    save(tree)
            self.answer(207, multistatus(""), "Multi-Status")
            return
        self.answer(405, "", "Method Not Allowed")

    do_SEARCH = do_PROPFIND = do_PROPPATCH = do_GET = handle_dav


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ready %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


main()
