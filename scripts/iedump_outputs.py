#!/usr/bin/python3
"""Every output of iedump for every file of some folders, with a manifest of
their sha256 sums, to prove that a change of structure leaves what the
program does as it was.

    /usr/bin/python3 scripts/iedump_outputs.py BUILD OUTDIR [--jobs N] [--every N] [FOLDER...]
    /usr/bin/python3 scripts/iedump_outputs.py --compare BEFORE AFTER

For each file of the folders (by default ../shared/corpus and ../shared/finds
beside the repository) it runs, from a folder of that file's own under
OUTDIR/files (so that the messages name the outputs alike in every run):

  iedump FILE load.pam --params            the pixels, the parameters
  iedump --save save.EXT FILE              for each EXT of SAVES: one
                                           extension of each writer, one
                                           with no writer, one of the
                                           view's and one that no list knows
                                           (saved in the file's own type);
                                           a file that does not load is
                                           saved as .jpg only (its refusal)

and keeps every file written, the text on stdout and stderr and the exit
status of each run (NAME.out, NAME.err, NAME.rc). OUTDIR/MANIFEST.sha256 then
lists every file kept with its sum. Outputs that carry the moment of writing
or fresh random identifiers (PDF and PostScript dates, a PDF's ID, DICOM
UIDs under the program's root) are summed with those fields masked.

--every N takes every Nth file only (the same ones in every run), for a
quick look between the steps of a change (compare with --common).

--compare prints how many files and outputs the two manifests hold, how many
are identical, and each one that differs or is only in one of them; its exit
status is 0 only when both manifests are the same. With --common after the
two folders it compares only the input files both runs took.

BUILD is a build folder (or a copy of its bin folder whole): iedump opens
the codec libraries beside it (JPEG 2000, camera RAW, the PDF engine, the
drawing module), and without them those files only say the library is
missing. The build must not change while the run lasts.

Not run in CI: it takes minutes.
"""
import argparse
import concurrent.futures
import hashlib
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_FOLDERS = [os.path.normpath(os.path.join(HERE, "..", "..", "shared", d)) for d in ("corpus", "finds")]

# One extension of each writer of the program, one of a type without a writer
# (its refusal), one of the view's files (refused without a view), and .xyz,
# which no list knows.
SAVES = ["jpg", "png", "tif", "bmp", "gif", "pcx", "ico", "tga", "ppm", "wbmp", "dcx", "jp2", "j2k", "dcm", "ps",
         "pdf", "psd", "svg", "wdp", "dds", "webp", "ien", "xyz"]

TIMEOUT = 300

ENV = dict(os.environ,
           # Leaks are the tests' business; looking for them at exit would
           # double the time of a run.
           ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:intercept_tls_get_addr=0",
           UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1",
           QT_QPA_PLATFORM="offscreen")


def run(iedump, cwd, name, args):
    try:
        r = subprocess.run([iedump] + args, cwd=cwd, env=ENV, capture_output=True, timeout=TIMEOUT)
        rc, out, err = str(r.returncode), r.stdout, r.stderr
    except subprocess.TimeoutExpired as e:
        rc, out, err = "timeout", e.stdout or b"", e.stderr or b""
    for ext, data in (("out", out), ("err", err), ("rc", rc.encode() + b"\n")):
        with open(os.path.join(cwd, name + "." + ext), "wb") as f:
            f.write(data)


def one_file(iedump, path, folder):
    os.makedirs(folder, exist_ok=True)
    run(iedump, folder, "load", [path, "load.pam", "--params"])
    with open(os.path.join(folder, "load.rc")) as f:
        loaded = f.read().strip() == "0"
    for ext in SAVES if loaded else SAVES[:1]:
        run(iedump, folder, "save-" + ext, ["--save", "save." + ext, path])
    return path


# The fields of an output that change from one run to the next.
UID_ROOT = rb"2\.25\.323362119580333023173095050968907803099"
MASKS = {
    "pdf": [(rb"/CreationDate \(D:[^)]*\)", b"/CreationDate (D:-)"), (rb"/ModDate \(D:[^)]*\)", b"/ModDate (D:-)"),
             (rb"/ID \[<[0-9a-fA-F]*> <[0-9a-fA-F]*>\]", b"/ID [<-> <->]")],
    "ps": [(rb"%%CreationDate: [^\r\n]*", b"%%CreationDate: -")],
    # A UID element (explicit VR: its 2-byte length, then the value, padded
    # with a zero to an even length), and the file meta group's length,
    # which counts the UIDs' lengths.
    "dicom": [(rb"UI..(" + UID_ROOT + rb")\.[0-9]+\x00?", rb"UI--\1.-"),
             (rb"\x02\x00\x00\x00UL\x04\x00....", b"\x02\x00\x00\x00UL\x04\x00----")],
}


def digest(path):
    with open(path, "rb") as f:
        data = f.read()
    # By content: a save under an unknown extension is written in the
    # source's type.
    kind = ("pdf" if data.startswith(b"%PDF") else "ps" if data.startswith(b"%!PS")
            else "dicom" if data[128:132] == b"DICM" else None)
    masks = MASKS.get(kind)
    if masks:
        for pattern, repl in masks:
            data = re.sub(pattern, repl, data, flags=re.DOTALL)
    return hashlib.sha256(data).hexdigest()


def write_manifest(outdir):
    rows = []
    for root, _, names in os.walk(os.path.join(outdir, "files")):
        for n in names:
            p = os.path.join(root, n)
            rows.append((os.path.relpath(p, outdir), digest(p)))
    rows.sort()
    with open(os.path.join(outdir, "MANIFEST.sha256"), "w") as f:
        for rel, h in rows:
            f.write(f"{h}  {rel}\n")
    return rows


def read_manifest(outdir):
    rows = {}
    with open(os.path.join(outdir, "MANIFEST.sha256")) as f:
        for line in f:
            h, rel = line.rstrip("\n").split("  ", 1)
            rows[rel] = h
    return rows


def compare(before, after, common_only=False):
    a, b = read_manifest(before), read_manifest(after)
    if common_only:
        # A sample run (--every) against a whole one: the files both ran.
        ran = {r.split("/")[1] for r in a} & {r.split("/")[1] for r in b}
        a = {r: h for r, h in a.items() if r.split("/")[1] in ran}
        b = {r: h for r, h in b.items() if r.split("/")[1] in ran}
    files_a = {r.split("/")[1] for r in a}
    files_b = {r.split("/")[1] for r in b}
    same = [r for r in a if b.get(r) == a[r]]
    differ = sorted(r for r in a if r in b and b[r] != a[r])
    only_a = sorted(set(a) - set(b))
    only_b = sorted(set(b) - set(a))
    print(f"input files: {len(files_a)} before, {len(files_b)} after")
    print(f"outputs: {len(a)} before, {len(b)} after; identical {len(same)}, differing {len(differ)}, "
          f"only before {len(only_a)}, only after {len(only_b)}")
    for r in differ:
        print("differs:", r)
    for r in only_a:
        print("only before:", r)
    for r in only_b:
        print("only after:", r)
    return 0 if not differ and not only_a and not only_b else 1


def main():
    if len(sys.argv) in (4, 5) and sys.argv[1] == "--compare":
        return compare(sys.argv[2], sys.argv[3], sys.argv[4:] == ["--common"])
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("outdir")
    ap.add_argument("folders", nargs="*")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--every", type=int, default=1)
    a = ap.parse_args()
    iedump = os.path.abspath(os.path.join(a.build, "bin", "iedump"))
    if not os.access(iedump, os.X_OK):
        sys.exit(f"{iedump}: not built")
    folders = a.folders or DEFAULT_FOLDERS
    outdir = os.path.abspath(a.outdir)
    if os.path.exists(os.path.join(outdir, "files")):
        shutil.rmtree(os.path.join(outdir, "files"))
    jobs = []
    for top in folders:
        top = os.path.abspath(top)
        for root, dirs, names in os.walk(top):
            dirs.sort()
            for n in sorted(names):
                p = os.path.join(root, n)
                key = os.path.basename(top) + "__" + os.path.relpath(p, top).replace("/", "__")
                jobs.append((p, os.path.join(outdir, "files", key)))
    jobs = jobs[::max(a.every, 1)]
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as ex:
        for done, _ in enumerate(ex.map(lambda j: one_file(iedump, *j), jobs), 1):
            if done % 50 == 0:
                print(f"{done}/{len(jobs)}", file=sys.stderr, flush=True)
    rows = write_manifest(outdir)
    print(f"{len(jobs)} input files, {len(rows)} outputs: {os.path.join(outdir, 'MANIFEST.sha256')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
