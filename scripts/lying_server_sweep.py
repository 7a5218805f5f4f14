#!/usr/bin/python3
"""Every file of some folders served by a loopback server in eight ways,
some of them lies, and loaded by iedump by address; each result set against
the file loaded locally.

    /usr/bin/python3 scripts/lying_server_sweep.py IEDUMP FOLDER... [--jobs N] [--details FILE] [--every N]

The ways (the path's first part):

  length     HTTP/1.1 with the body's length
  nolength   HTTP/1.0 without a length: the body ends with the connection
  chunked    HTTP/1.1 in chunks of 1000 bytes, the last chunk sent
  gzip       the body gzip-coded although the client did not ask
  texttype   served as text/html
  longer     a length 1000 bytes longer than the body, then the
             connection closes (the server lies: the download is cut)
  chunkcut   chunks up to half the body, then the connection closes
             without the last chunk (cut)
  shorter    a length of half the body, and only that half (a cut file
             whose length is told)

Columns per way: files whose whole file loads locally; "as local" (exit 0
and the picture of the local load); "said" (exit 0 with a warning and
another picture); "refused"; and the faults: "wrong" (exit 0 without a
warning and another picture; for the whole ways any other picture or a
refusal) and "sanitizer" (a report of the sanitizers). Run it with the
sanitizer build's iedump. Not run in CI.
"""
import argparse
import collections
import concurrent.futures
import gzip
import http.server
import os
import shutil
import sys
import tempfile
import threading

from cut_sweep import SKIP, iedump, read

WHOLE = ("length", "nolength", "chunked", "gzip", "texttype")
CUT = ("longer", "chunkcut", "shorter")
WAYS = WHOLE + CUT


class LyingHandler(http.server.BaseHTTPRequestHandler):
    """GET /WAY/NAME: the file NAME of the server's folder, served as WAY
    says."""

    protocol_version = "HTTP/1.1"

    def do_GET(self):
        parts = self.path.strip("/").split("/", 1)
        way, name = (parts + [""])[:2]
        try:
            with open(os.path.join(self.server.root, os.path.basename(name)), "rb") as f:
                body = f.read()
        except OSError:
            self.send_error(404)
            return
        if way not in WAYS:
            self.send_error(404)
            return
        if way == "nolength":
            self.protocol_version = "HTTP/1.0"
        self.send_response(200)
        self.send_header("Content-Type", "text/html" if way == "texttype" else "application/octet-stream")
        self.send_header("Connection", "close")
        if way == "gzip":
            body = gzip.compress(body)
            self.send_header("Content-Encoding", "gzip")
        if way in ("chunked", "chunkcut"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            end = len(body) if way == "chunked" else len(body) // 2
            for at in range(0, end, 1000):
                piece = body[at:min(at + 1000, end)]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            if way == "chunked":
                self.wfile.write(b"0\r\n\r\n")
            self.close_connection = True
            return
        if way == "longer":
            self.send_header("Content-Length", str(len(body) + 1000))
        elif way == "shorter":
            body = body[:len(body) // 2]
            self.send_header("Content-Length", str(len(body)))
        elif way != "nolength":
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def log_message(self, *args):
        pass


def sweep_file(prog, work, port, rel, path):
    name = rel.replace("/", "__")
    rows = collections.defaultdict(collections.Counter)
    details = []
    local_pam = os.path.join(work, name + ".local.pam")
    code, _, _, _ = iedump(prog, path, local_pam)
    local = read(local_pam) if code == 0 else None
    if not code == 0:
        return rows, details
    shutil.copyfile(path, os.path.join(work, "www", name))
    for way in WAYS:
        r = rows[way]
        r["files"] += 1
        pam = os.path.join(work, "%s.%s.pam" % (name, way))
        scode, warns, reason, ssan = iedump(prog, "http://127.0.0.1:%d/%s/%s" % (port, way, name), pam)
        got = read(pam) if scode == 0 else None
        try:
            os.remove(pam)
        except OSError:
            pass
        if ssan:
            r["sanitizer"] += 1
            details.append("%s %s: sanitizer report" % (rel, way))
        if scode == 0 and got == local:
            r["as local"] += 1
            # A length the body did not reach, or chunks without their end:
            # the client saw the cut and must say so.
            if way in ("longer", "chunkcut"):
                r["wrong"] += 1
                details.append("%s %s: loads as the whole file" % (rel, way))
        elif scode != 0:
            r["refused"] += 1
            if way in WHOLE:
                r["wrong"] += 1
                details.append("%s %s: refused: %s" % (rel, way, reason))
        elif way in WHOLE or not warns:
            r["wrong"] += 1
            details.append("%s %s: another picture%s" % (rel, way, ": " + warns[0] if warns else " without a word"))
        else:
            r["said"] += 1
    try:
        os.remove(os.path.join(work, "www", name))
        os.remove(local_pam)
    except OSError:
        pass
    return rows, details


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("iedump")
    ap.add_argument("folders", nargs="+")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--details")
    ap.add_argument("--every", type=int, default=1, help="every Nth file only, for a look")
    a = ap.parse_args()
    files = []
    for folder in a.folders:
        for root, dirs, names in sorted(os.walk(folder)):
            dirs.sort()
            for n in sorted(names):
                p = os.path.join(root, n)
                if os.path.splitext(n)[1].lower() in SKIP or os.path.getsize(p) < 2:
                    continue
                files.append((os.path.basename(os.path.normpath(folder)) + "/" + os.path.relpath(p, folder), p))
    files = files[::max(a.every, 1)]
    work = tempfile.mkdtemp(prefix="lyingsweep-")
    os.makedirs(os.path.join(work, "www"))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), LyingHandler)
    server.root = os.path.join(work, "www")
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    table = collections.defaultdict(collections.Counter)
    lines = []
    try:
        with concurrent.futures.ThreadPoolExecutor(a.jobs) as ex:
            jobs = [ex.submit(sweep_file, a.iedump, work, server.server_address[1], rel, p) for rel, p in files]
            for j in jobs:
                rows, details = j.result()
                for way, r in rows.items():
                    table[way].update(r)
                lines.extend(details)
    finally:
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    cols = ["files", "as local", "said", "refused", "wrong", "sanitizer"]
    print("%d files; by way, over the files that load locally:" % len(files))
    print("| way | " + " | ".join(cols) + " |")
    print("|" + " --- |" * (len(cols) + 1))
    for way in WAYS:
        print("| %s | %s |" % (way, " | ".join(str(table[way][c]) for c in cols)))
    if a.details:
        with open(a.details, "w") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    sys.exit(main())
