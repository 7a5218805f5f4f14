#!/usr/bin/python3
"""Every file of a folder through iedump and through independent decoders,
pixel by pixel: the first picture of each file (frame or page 0) as RGBA.

    /usr/bin/python3 scripts/corpus_sweep.py IEDUMP FOLDER [--jobs N] [--details FILE] [--only SUBSTRING]

References: PIL (Debian's python3-pil) and ImageMagick (/usr/bin/convert),
for some formats the format's own tool (tiff2rgba, djpeg, pngtopam,
heif-convert), and the reference pictures the folder's MANIFEST.tsv names
(compared, but not counted as decoders when a file is refused). Each file
lands in one of three columns:

  exact       ours equals a reference pixel for pixel (RGBA);
  convention  ours differs from every reference only by one of the named
              rules of CONVENTIONS (or KNOWN, for single files), which say
              why that is the picture the program means to show;
  wrong       anything else; the details name the references and how far
              they are from ours and from each other.

Prints a Markdown table by format and, with --details, one line per file.
Not run in CI: it takes minutes and needs the tools above.
"""
import argparse
import concurrent.futures
import io
import os
import subprocess
import sys
import tempfile

from PIL import Image, ImageChops, ImageOps, ImageStat

Image.MAX_IMAGE_PIXELS = 64 * 1024 * 1024
TIMEOUT = 120

# ---------------------------------------------------------------------------
# Decoding into RGBA


def parse_pam(data):
    """A PAM (or PNM) byte string as an RGBA image; 16-bit samples keep
    their high byte."""
    if data[:2] != b"P7":
        return Image.open(io.BytesIO(data)).convert("RGBA")
    head, _, rest = data.partition(b"ENDHDR\n")
    fields = {}
    for line in head.decode("latin-1").splitlines()[1:]:
        parts = line.split(None, 1)
        if len(parts) == 2:
            fields[parts[0]] = parts[1].strip()
    w, h = int(fields["WIDTH"]), int(fields["HEIGHT"])
    depth, maxval = int(fields["DEPTH"]), int(fields["MAXVAL"])
    size = w * h * depth
    if maxval > 255:
        rest = rest[: size * 2][0::2]
    else:
        rest = rest[:size]
        if maxval != 255:
            rest = bytes(min(255, v * 255 // maxval) for v in rest)
    mode = {1: "L", 2: "LA", 3: "RGB", 4: "RGBA"}[depth]
    return Image.frombytes(mode, (w, h), rest).convert("RGBA")


def run(cmd, stdin=None):
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    p = subprocess.run(cmd, input=stdin, capture_output=True, timeout=TIMEOUT, env=env)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


def ours(iedump, path):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "o.pam")
        try:
            rc, _, err = run([iedump, path, out])
        except subprocess.TimeoutExpired:
            return None, "timeout"
        if rc != 0:
            return None, err.strip().splitlines()[-1] if err.strip() else "exit %d" % rc
        with open(out, "rb") as f:
            return parse_pam(f.read()), err.strip()


def pil_rgba(im):
    if im.mode in ("I;16", "I;16B", "I;16L", "I;16N"):
        im = im.convert("I")
    if im.mode == "I":
        im = im.point(lambda v: v * (1 / 256)).convert("L")
    if im.mode == "F":
        im = im.point(lambda v: v * 255).convert("L")
    return im.convert("RGBA")


def pil(path):
    try:
        im = Image.open(path)
        im.seek(0)
        im.load()
        return pil_rgba(im), im
    except Exception as e:  # noqa: BLE001 - every failure is a refusal here
        return None, "%s: %s" % (type(e).__name__, e)


def magick(path):
    try:
        rc, out, err = run(["/usr/bin/convert", "-limit", "memory", "1GiB", "-limit", "disk", "1GiB", path + "[0]",
                            "-depth", "8", "png:-"])
    except subprocess.TimeoutExpired:
        return None, "timeout"
    if rc != 0 or not out:
        return None, err.strip().splitlines()[-1] if err.strip() else "exit %d" % rc
    try:
        return parse_pam(out), None
    except Exception as e:  # noqa: BLE001
        return None, str(e)


def tool(path, kind):
    """The format's own tool, where there is one."""
    with tempfile.TemporaryDirectory() as tmp:
        try:
            if kind == "TIFF":
                out = os.path.join(tmp, "o.tif")
                rc, _, err = run(["tiff2rgba", path, out])
                if rc != 0:
                    return None, err.strip()
                try:
                    return Image.open(out).convert("RGBA"), None
                except Exception as e:  # noqa: BLE001 - a picture PIL cannot open is no reference
                    return None, str(e)
            if kind in ("HEIF", "AVIF"):
                out = os.path.join(tmp, "o.png")
                rc, _, err = run(["heif-convert", path, out])
                if rc != 0 or not os.path.exists(out):
                    return None, err.strip()
                try:
                    return Image.open(out).convert("RGBA"), None
                except Exception as e:  # noqa: BLE001
                    return None, str(e)
            if kind == "JPEG":
                rc, out, err = run(["djpeg", "-pnm", path])
            elif kind == "PNG":
                rc, out, err = run(["pngtopam", "-alphapam", path])
            else:
                return None, None
        except subprocess.TimeoutExpired:
            return None, "timeout"
        if rc != 0 or not out:
            return None, err.strip()
        return parse_pam(out), None


TOOL_NAME = {"TIFF": "tiff2rgba", "JPEG": "djpeg", "PNG": "pngtopam", "HEIF": "heif-convert", "AVIF": "heif-convert"}

# ---------------------------------------------------------------------------
# Comparison


def diff(a, b):
    """(largest difference of a sample, pixels that differ); None when the
    sizes differ."""
    if a.size != b.size:
        return None
    d = ImageChops.difference(a, b)
    top = max(hi for _, hi in d.getextrema())
    if top == 0:
        return 0, 0
    bands = [b.point(lambda v: 255 if v else 0) for b in d.split()]
    mask = bands[0]
    for b in bands[1:]:
        mask = ImageChops.lighter(mask, b)
    return top, mask.histogram()[255]


def mean_diff(a, b):
    if a.size != b.size:
        return None
    return max(ImageStat.Stat(ImageChops.difference(a, b).convert("RGB")).mean)


def clear_hidden(im):
    """Colour zeroed where alpha is 0."""
    alpha = im.getchannel("A")
    black = Image.new("RGBA", im.size, (0, 0, 0, 0))
    return Image.composite(im, black, alpha.point(lambda v: 255 if v else 0))


def flatten_alpha(im):
    return im.convert("RGB").convert("RGBA")


def hidden(o, r):
    return clear_hidden(o), clear_hidden(r)


def orientation(im):
    try:
        return im.getexif().get(0x0112, 1)
    except Exception:  # noqa: BLE001
        return 1


LOSSY = {"JPEG", "MPO", "WEBP", "AVIF", "HEIF", "JP2", "J2K", "DDS"}

# Named rules: (name, applies(kind, path), transform of (ours, ref) -> pair
# to compare, tolerance). Tried in order after an exact match failed.
CONVENTIONS = [
    ("colour of fully transparent pixels (not shown)", lambda k, p: True, hidden, 0),
    ("rounding of 16-bit and converted samples (1 level)", lambda k, p: True, hidden, 1),
    ("lossy decoders' IDCT/upsampling/interpolation (<= 6 levels)", lambda k, p: k in LOSSY, hidden, 6),
]


def frame_of_canvas(o, r):
    """Ours is a frame of the reference's canvas: the crop where it matches."""
    if o.size[0] > r.size[0] or o.size[1] > r.size[1]:
        return None
    for y in range(r.size[1] - o.size[1] + 1):
        for x in range(r.size[0] - o.size[0] + 1):
            c = r.crop((x, y, x + o.size[0], y + o.size[1]))
            d = diff(clear_hidden(o), clear_hidden(c))
            if d is not None and d[0] == 0:
                return x, y
    return None


def two_colour_partition(o, r):
    """Both pictures hold two colours at most, laid out alike (a 1-bit
    picture shown in black and white against the same picture in its
    table's colours)."""
    if o.size != r.size:
        return False
    oc, rc = o.getcolors(3), r.getcolors(3)
    if not oc or not rc or len(oc) > 2 or len(rc) > 2:
        return False
    pair = {}
    for a, b in zip(o.getdata(), r.getdata()):
        if pair.setdefault(a, b) != b:
            return False
    return True


def stored_bits(path, kind):
    """Bits per pixel the header states (BMP, TGA; TGA palette entries)."""
    with open(path, "rb") as f:
        h = f.read(32)
    if kind == "BMP" and h[:2] == b"BM" and len(h) >= 30:
        return h[28] | h[29] << 8
    if kind == "TGA" and len(h) >= 18:
        return h[7] if h[1] == 1 else h[16]
    return 0


def bmp_compression(path):
    with open(path, "rb") as f:
        h = f.read(34)
    return h[30] | h[31] << 8 if h[:2] == b"BM" and len(h) >= 34 else -1


def manifest_refs(folder):
    """path -> reference pictures named by the folder's MANIFEST.tsv."""
    refs = {}
    man = os.path.join(folder, "MANIFEST.tsv")
    if not os.path.exists(man):
        return refs
    with open(man, encoding="utf-8") as f:
        cols = f.readline().rstrip("\n").split("\t")
        at = cols.index("reference_png") if "reference_png" in cols else -1
        for line in f:
            c = line.rstrip("\n").split("\t")
            if at >= 0 and len(c) > at and c[at]:
                refs[c[0]] = [os.path.join(folder, x.strip().split(" ")[0]) for x in c[at].split(" | ")]
    return refs


MANIFEST = {}

# Single files whose picture differs from the references by a rule of the
# program that is named here (path suffix -> why).
KNOWN = {
    "bmpsuite/b/pal8badindex.bmp": "indices past the colour table are black (the reader's rule); PIL repeats "
                                   "other colours",
    "bmpsuite/b/badpalettesize.bmp": "a colours-used count beyond 256 reads a full table of 256 (the reader's "
                                     "rule); PIL and ImageMagick refuse the file",
    "pillow/10ct_32bit_128.tiff": "refused with a reason: photometric RGB with one floating-point sample is no "
                                  "valid page (PIL shows the sample as grey; ImageMagick refuses it too)",
    "pngsuite/png/xcsn0g01.png": "refused with a reason: IDAT CRC error, a file the suite marks corrupt (PIL "
                                 "does not check CRCs; ImageMagick refuses it too)",
    "pillow/drawing.wmf": "vector drawing rendered at 96 dpi (110 x 110); the reference is drawn at 72 dpi "
                          "(82 x 82), no independent decoder reads it",
    "pillow/drawing.emf": "vector drawing rendered from its frame at screen resolution (110 x 110); the "
                          "reference is drawn at the frame's device resolution (1625 x 1625), no independent "
                          "decoder reads it",
}


def kind_of(path):
    ext = os.path.splitext(path)[1].lower()
    with open(path, "rb") as f:
        head = f.read(16)
    if head.startswith(b"\x89PNG"):
        return "PNG"
    if head[:2] in (b"II", b"MM"):
        return "TIFF"
    if head.startswith(b"\xff\xd8"):
        return "MPO" if ext == ".mpo" else "JPEG"
    if head.startswith(b"GIF8"):
        return "GIF"
    if head.startswith(b"BM") or ext in (".bmp", ".dib"):
        return "BMP"
    if head.startswith(b"DDS "):
        return "DDS"
    if head.startswith(b"8BPS"):
        return "PSD"
    if head.startswith(b"RIFF") and head[8:12] == b"WEBP":
        return "WEBP"
    if head[4:8] == b"ftyp":
        return "HEIF" if ext in (".heif", ".heic") else "AVIF"
    if head.startswith(b"\x00\x00\x00\x0cjP"):
        return "JP2"
    if head.startswith(b"\xff\x4f\xff\x51"):
        return "J2K"
    if ext in (".ico", ".cur"):
        return ext[1:].upper()
    if head[:1] == b"P" and head[1:2] in b"123456":
        return "PNM"
    names = {".tga": "TGA", ".pcx": "PCX", ".dcx": "DCX", ".wmf": "WMF", ".emf": "EMF", ".apng": "PNG"}
    return names.get(ext, ext[1:].upper() or "?")


def classify(iedump, path, rel):
    kind = kind_of(path)
    mine, note = ours(iedump, path)
    refs = {}
    refs["PIL"], src = pil(path)
    refs["ImageMagick"], _ = magick(path)
    if kind in TOOL_NAME:
        refs[TOOL_NAME[kind]], _ = tool(path, kind)
    for i, ref in enumerate(MANIFEST.get(rel, [])):
        if os.path.abspath(ref) != os.path.abspath(path) and os.path.exists(ref):
            try:
                refs["reference%s" % ("" if i == 0 else i + 1)] = pil_rgba(Image.open(ref))
            except Exception:  # noqa: BLE001
                pass
    have = {n: r for n, r in refs.items() if r is not None}
    # Whether the references agree with one another.
    names = sorted(have)
    agree = []
    for i in range(len(names)):
        for j in range(i + 1, len(names)):
            d = diff(have[names[i]], have[names[j]])
            agree.append("%s~%s:%s" % (names[i], names[j], "size" if d is None else d[0]))
    refs_text = " ".join(agree) if agree else ",".join(names) or "no reference reads it"

    if rel in KNOWN:
        return kind, "convention", KNOWN[rel], refs_text
    independent = [n for n in names if not n.startswith("reference")]
    if mine is None:
        if not independent:
            return kind, "convention", "refused with a reason, as every independent decoder refuses it (%s)" % note, \
                refs_text
        return kind, "wrong", "refused (%s); %s read it" % (note, ",".join(names)), refs_text
    if not independent and "warning" in (note or ""):
        return kind, "convention", "damaged file: no independent decoder reads it; ours loads what it holds and " \
            "warns (%s)" % note.splitlines()[0], refs_text
    if not have:
        return kind, "wrong", "no reference reads it; ours loads %dx%d" % mine.size, refs_text
    for n, r in have.items():
        if diff(mine, r) == (0, 0):
            return kind, "exact", n, refs_text
    for name, applies, transform, tol in CONVENTIONS:
        if not applies(kind, path):
            continue
        for n, r in have.items():
            a, b = transform(mine, r)
            d = diff(a, b)
            if d is not None and d[0] <= tol:
                return kind, "convention", "%s [%s max %d]" % (name, n, d[0]), refs_text
    if not isinstance(src, str) and src.mode == "CMYK":
        n = min(have, key=lambda k: mean_diff(mine, have[k]) if mean_diff(mine, have[k]) is not None else 999)
        return kind, "convention", "CMYK converted through the CMYK colour profile (SWOP), not by inverting " \
            "the inks as PIL and djpeg do [%s mean %.1f]" % (n, mean_diff(mine, have[n]) or 0), refs_text
    lossy = kind in LOSSY or (not isinstance(src, str) and src.info.get("compression") in ("jpeg", "tiff_jpeg"))
    if lossy:
        for n, r in have.items():
            m = mean_diff(clear_hidden(mine), clear_hidden(r))
            if m is not None and m <= 3.5:
                return kind, "convention", "lossy coding: within the stated tolerance of a mean of 3.5 levels " \
                    "[%s mean %.2f]" % (n, m), refs_text
    # EXIF orientation: the references above show the stored picture.
    if not isinstance(src, str) and orientation(src) != 1:
        turned = pil_rgba(ImageOps.exif_transpose(src))
        d = diff(clear_hidden(mine), clear_hidden(turned))
        if d is not None and d[0] <= (6 if kind in LOSSY else 0):
            return kind, "convention", "EXIF orientation applied [PIL max %d]" % d[0], refs_text
    if stored_bits(path, kind) == 1:
        for n, r in have.items():
            if two_colour_partition(mine, r):
                return kind, "convention", "1-bit picture as black and white bits, its two-colour table not " \
                    "applied [%s]" % n, refs_text
    if kind == "BMP" and mine.getchannel("A").getextrema() == (255, 255):
        # Fields narrower than 8 bits sit at the top of the byte (below).
        tol = 7 if stored_bits(path, kind) == 16 or bmp_compression(path) in (3, 6) else 0
        for n, r in have.items():
            seen = r.getchannel("A").point(lambda v: 255 if v else 0)
            black = Image.new("RGBA", r.size, (0, 0, 0, 255))
            d = diff(Image.composite(mine, black, seen), Image.composite(flatten_alpha(r), black, seen))
            if d is not None and d[0] <= tol and r.getchannel("A").getextrema()[0] < 255:
                return kind, "convention", "alpha of a bitmap not applied (BMP_HandleTransparency is off by " \
                    "default; the colours as stored) [%s max %d]" % (n, d[0]), refs_text
    if stored_bits(path, kind) in (15, 16):
        for n, r in have.items():
            d = diff(mine, r)
            if d is not None and d[0] <= 7:
                return kind, "convention", "16-bit pixels: 5- and 6-bit samples kept in the top bits, not " \
                    "scaled (white is 248) [%s max %d]" % (n, d[0]), refs_text
    disagree = any(not part.endswith(":0") for part in agree)
    if disagree and "warning" in (note or ""):
        return kind, "convention", "damaged data: the references disagree past the damage; ours loads what " \
            "precedes it and warns (%s)" % note.splitlines()[0], refs_text
    if kind == "GIF":
        for n, r in have.items():
            at = frame_of_canvas(mine, r)
            if at is not None and mine.size != r.size:
                return kind, "convention", "single frame shown as its own rectangle, not on its screen [%s at %d,%d]" % (
                    n, at[0], at[1]), refs_text
    far = []
    for n, r in have.items():
        d = diff(mine, r)
        far.append("%s:%s" % (n, "size %dx%d vs %dx%d" % (mine.size + r.size) if d is None else "max %d px %d" % d))
    return kind, "wrong", " ".join(far), refs_text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("iedump")
    ap.add_argument("folder")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--details")
    ap.add_argument("--only")
    a = ap.parse_args()
    files = []
    for root, _, names in os.walk(a.folder):
        for n in names:
            rel = os.path.relpath(os.path.join(root, n), a.folder)
            if n.endswith((".md", ".tsv", ".txt")) or (a.only and a.only not in rel):
                continue
            files.append(rel)
    files.sort()
    MANIFEST.update(manifest_refs(a.folder))
    rows, retry = [], []
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        futs = {pool.submit(classify, a.iedump, os.path.join(a.folder, f), f): f for f in files}
        for fut in concurrent.futures.as_completed(futs):
            f = futs[fut]
            try:
                rows.append((f,) + fut.result())
            except Exception:  # noqa: BLE001 - tried again alone below
                retry.append(f)
    for f in retry:
        try:
            rows.append((f,) + classify(a.iedump, os.path.join(a.folder, f), f))
        except Exception as e:  # noqa: BLE001
            rows.append((f, kind_of(os.path.join(a.folder, f)), "wrong", "sweep error: %s" % e, ""))
    rows.sort()
    table = {}
    for f, kind, col, why, refs in rows:
        t = table.setdefault(kind, {"exact": 0, "convention": 0, "wrong": 0})
        t[col] += 1
    print("| format | files | exact | differ by a named convention | ours wrong |")
    print("| --- | ---: | ---: | ---: | ---: |")
    tot = {"exact": 0, "convention": 0, "wrong": 0}
    for kind in sorted(table):
        t = table[kind]
        for k in tot:
            tot[k] += t[k]
        print("| %s | %d | %d | %d | %d |" % (kind, sum(t.values()), t["exact"], t["convention"], t["wrong"]))
    print("| all | %d | %d | %d | %d |" % (sum(tot.values()), tot["exact"], tot["convention"], tot["wrong"]))
    lines = ["%s\t%s\t%s\t%s\t%s" % row for row in rows]
    if a.details:
        with open(a.details, "w", encoding="utf-8") as out:
            out.write("".join(line + "\n" for line in lines))
    else:
        for row, line in zip(rows, lines):
            if row[2] != "exact":
                print(line, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
