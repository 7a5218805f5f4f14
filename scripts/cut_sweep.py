#!/usr/bin/python3
"""Every file of a folder cut short and loaded by iedump, locally and from a
loopback server that sends no length (HTTP/1.0, the end of the body only
the closing of the connection); and every whole file served the same way.

    /usr/bin/python3 scripts/cut_sweep.py IEDUMP FOLDER [--jobs N] [--details FILE]

Each cut (the first 50 % and 90 % of the file) lands in one column:

  said      loads with a warning (the reader's words for the cut);
  intact    loads without a warning, the picture equal to the whole file's
            (the cut took only data after the picture);
  whole     loads without a warning and another picture: a cut file shown
            as whole (a fault);
  refused   fails with a reason.

And, served without a length: "cut loads" counts the cuts that load from the
server although their picture is not the whole file's (a fault), "whole
refused" the whole files that load locally and are refused from the server
(a fault). Prints a Markdown table by format and, with --details, one line
per file. Not run in CI: it takes minutes.
"""
import argparse
import collections
import concurrent.futures
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading

TIMEOUT = 120
SHARES = (0.5, 0.9)
SKIP = {".md", ".tsv", ".html", ".htm", ".txt"}


class NoLengthHandler(http.server.BaseHTTPRequestHandler):
    """Serves the files of the server's folder as HTTP/1.0 without a
    Content-Length: the body ends where the connection does."""

    protocol_version = "HTTP/1.0"

    def do_GET(self):
        path = os.path.join(self.server.root, os.path.basename(self.path))
        try:
            with open(path, "rb") as f:
                body = f.read()
        except OSError:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


# The sanitizer build's options of test.sh (without them the leak checker
# fails some programs at their exit).
ENV = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0",
           UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1", QT_QPA_PLATFORM="offscreen")


def iedump(prog, source, out):
    """Exit status, warnings and reason of iedump on SOURCE into OUT, and
    whether a sanitizer reported."""
    try:
        r = subprocess.run([prog, source, out], capture_output=True, timeout=TIMEOUT, env=ENV)
    except subprocess.TimeoutExpired:
        return 1, [], "timeout", False
    text = r.stderr.decode("utf-8", "replace")
    sanitizer = "ERROR: AddressSanitizer" in text or "runtime error:" in text or "LeakSanitizer" in text
    err = text.splitlines()
    warnings = [l for l in err if l.startswith("iedump: warning:")]
    reason = "; ".join(l for l in err if not l.startswith("iedump: warning:"))[:300]
    return r.returncode, warnings, reason, sanitizer


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def sweep_file(prog, work, port, rel, path):
    """The rows of one file: a dict of counts and detail lines."""
    name = rel.replace("/", "__")
    ext = os.path.splitext(name)[1]
    data = read(path)
    rows = collections.Counter()
    details = []
    whole_pam = os.path.join(work, name + ".whole.pam")
    code, warns, reason, _ = iedump(prog, path, whole_pam)
    whole = read(whole_pam) if code == 0 else None
    rows["files"] += 1
    if code == 0:
        rows["whole loads"] += 1
        served = os.path.join(work, "www", name)
        shutil.copyfile(path, served)
        pam = os.path.join(work, name + ".served.pam")
        scode, _, sreason, _ = iedump(prog, "http://127.0.0.1:%d/%s" % (port, name), pam)
        if scode != 0:
            rows["whole refused"] += 1
            details.append("%s whole, no length: refused: %s" % (rel, sreason))
    for share in SHARES:
        cut_name = "cut%d-%s%s" % (int(share * 100), name, ext)
        cut_path = os.path.join(work, "www", cut_name)
        with open(cut_path, "wb") as f:
            f.write(data[: int(len(data) * share)])
        pam = os.path.join(work, cut_name + ".pam")
        code, warns, reason, _ = iedump(prog, cut_path, pam)
        same = code == 0 and whole is not None and read(pam) == whole
        if code != 0:
            col = "refused"
        elif warns:
            col = "said"
        elif same:
            col = "intact"
        else:
            col = "whole"
        rows["%d %s" % (int(share * 100), col)] += 1
        details.append("%s cut %d%%: %s %s" % (rel, int(share * 100), col,
                                               warns[0] if warns else reason))
        if not same:
            spam = os.path.join(work, cut_name + ".served.pam")
            scode, _, sreason, _ = iedump(prog, "http://127.0.0.1:%d/%s" % (port, cut_name), spam)
            if scode == 0:
                rows["cut loads"] += 1
                details.append("%s cut %d%%, no length: loads" % (rel, int(share * 100)))
    return os.path.splitext(rel)[1].lower().lstrip(".") or "?", rows, details


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("iedump")
    ap.add_argument("folder")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--details")
    a = ap.parse_args()
    files = []
    for root, _, names in os.walk(a.folder):
        for n in sorted(names):
            p = os.path.join(root, n)
            if os.path.splitext(n)[1].lower() in SKIP or os.path.getsize(p) < 2:
                continue
            files.append((os.path.relpath(p, a.folder), p))
    work = tempfile.mkdtemp(prefix="cutsweep-")
    os.makedirs(os.path.join(work, "www"))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NoLengthHandler)
    server.root = os.path.join(work, "www")
    threading.Thread(target=server.serve_forever, daemon=True).start()
    table = collections.defaultdict(collections.Counter)
    lines = []
    try:
        with concurrent.futures.ThreadPoolExecutor(a.jobs) as ex:
            jobs = [ex.submit(sweep_file, a.iedump, work, server.server_address[1], rel, p) for rel, p in files]
            for j in jobs:
                fmt, rows, details = j.result()
                table[fmt].update(rows)
                lines.extend(details)
    finally:
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    cols = ["files"]
    for s in SHARES:
        cols += ["%d %s" % (int(s * 100), c) for c in ("said", "intact", "whole", "refused")]
    cols += ["cut loads", "whole loads", "whole refused"]
    print("| format | " + " | ".join(cols) + " |")
    print("|" + " --- |" * (len(cols) + 1))
    total = collections.Counter()
    for fmt in sorted(table):
        total.update(table[fmt])
        print("| %s | %s |" % (fmt, " | ".join(str(table[fmt][c]) for c in cols)))
    print("| all | %s |" % " | ".join(str(total[c]) for c in cols))
    if a.details:
        with open(a.details, "w") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    sys.exit(main())
