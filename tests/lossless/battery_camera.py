# Camera-like JPEGs for the rewrite battery (rewrite_battery.sh), one per
# case a rewrite must carry or refuse: an Olympus preview after the picture
# (its maker note's camera-settings pointer, both byte orders), a JFIF header
# thumbnail beside an EXIF block, and a photo cut in its scan.
#   battery_camera.py OUTDIR
import io, struct, sys
from PIL import Image

out = sys.argv[1]

def photo(w, h, q=90):
    im = Image.new("RGB", (w, h))
    px = im.load()
    for y in range(h):
        for x in range(w):
            px[x, y] = ((x * 3) & 255, (y * 5) & 255, ((x + y) * 2) & 255)
    b = io.BytesIO()
    im.save(b, "JPEG", quality=q)
    return b.getvalue()

class Tiff:
    """A TIFF structure built in one go: directories of (tag, type, count, value bytes)."""
    def __init__(self, be):
        self.e = ">" if be else "<"
        self.be = be
    def u16(self, v): return struct.pack(self.e + "H", v)
    def u32(self, v): return struct.pack(self.e + "I", v)
    def dir(self, entries, at, nxt=0):
        # entries: list of (tag, type, count, bytes or callable(offset)->bytes)
        n = len(entries)
        data_at = at + 2 + 12 * n + 4
        head, data = self.u16(n), b""
        for tag, typ, count, val in sorted(entries, key=lambda e: e[0]):
            if callable(val):
                val = val(data_at + len(data))
            if len(val) <= 4:
                head += self.u16(tag) + self.u16(typ) + self.u32(count) + val.ljust(4, b"\0")
            else:
                head += self.u16(tag) + self.u16(typ) + self.u32(count) + self.u32(data_at + len(data))
                data += val + (b"\0" if len(val) % 2 else b"")
        return head + self.u32(nxt) + data

def exif_app1(t, ifd0, exif):
    """IFD0 entries and EXIF entries (the EXIF directory placed after IFD0)."""
    hdr = (b"MM\0*" if t.be else b"II*\0") + t.u32(8)
    probe = t.dir(ifd0 + [(0x8769, 4, 1, t.u32(0))], 8)
    exif_at = 8 + len(probe)
    body = t.dir(ifd0 + [(0x8769, 4, 1, t.u32(exif_at))], 8) + t.dir(exif, exif_at)
    tiff = hdr + body
    return b"\xFF\xE1" + struct.pack(">H", len(tiff) + 8) + b"Exif\0\0" + tiff

def with_app1(jpeg, app1):
    # After the JFIF header the encoder wrote.
    assert jpeg[2:4] == b"\xFF\xE0"
    n = struct.unpack(">H", jpeg[4:6])[0]
    return jpeg[:4 + n] + app1 + jpeg[4 + n:]

def olympus(be):
    t = Tiff(be)
    main = photo(320, 240)
    preview = photo(64, 48, 80)
    def build(start):
        sig = b"OLYMP\0\1\0"
        def note(at):
            # camera-settings sub-directory 0x2020 holding the preview pair
            def sub(sat):
                return t.dir([(0x0101, 4, 1, t.u32(start)), (0x0102, 4, 1, t.u32(len(preview)))], sat)
            subdir_probe = sub(0)
            inner_at = at + len(sig)
            d = t.dir([(0x0200, 4, 3, t.u32(0) * 3), (0x0207, 2, 6, b"D4029\0"),
                       (0x2020, 4, 1, lambda o: t.u32(o))], inner_at)
            # the sub-directory follows the directory; entry 0x2020 points at it
            sub_at = inner_at + len(d)
            d = t.dir([(0x0200, 4, 3, t.u32(0) * 3), (0x0207, 2, 6, b"D4029\0"),
                       (0x2020, 4, 1, t.u32(sub_at))], inner_at)
            return sig + d + sub(sub_at)
        ifd0 = [(0x010F, 2, 22, b"OLYMPUS IMAGING CORP.\0"), (0x0110, 2, 6, b"E-M10\0"), (0x0112, 3, 1, t.u16(1)),
                (0x0131, 2, 9, b"Firmware\0")]
        # The note's place: measure with a placeholder note of the same size.
        ln = len(note(0))
        def exif_with(at):
            return [(0x9000, 7, 4, b"0231"), (0x829A, 5, 1, t.u32(1) + t.u32(125)),
                    (0x927C, 7, ln, note(at))]
        # two passes: the note's offset is where the directory writer puts it
        app = exif_app1(t, ifd0, exif_with(0))
        tiff = app[10:]
        # find the note's offset in the TIFF: search the signature
        at = tiff.find(sig)
        app = exif_app1(t, ifd0, exif_with(at))
        return app
    app = build(0)
    full = with_app1(main, app)
    end = len(full) - (full.find(b"Exif\0\0") + 6)  # the preview's place from the TIFF header
    app = build(end)
    return with_app1(main, app) + preview

def jfif_thumb():
    main = photo(320, 240)
    w = h = 126
    thumb = bytes(((x * 2) & 255) if c == 0 else ((y * 2) & 255) if c == 1 else 128
                  for y in range(h) for x in range(w) for c in range(3))
    seg = b"JFIF\0\1\2\1\0\x48\0\x48" + bytes([w, h]) + thumb
    app0 = b"\xFF\xE0" + struct.pack(">H", len(seg) + 2) + seg
    t = Tiff(False)
    app1 = exif_app1(t, [(0x010F, 2, 4, b"Cam\0"), (0x0112, 3, 1, t.u16(1))], [(0x9000, 7, 4, b"0231")])
    n = struct.unpack(">H", main[4:6])[0]
    return main[:2] + app0 + app1 + main[4 + n:]

def cut():
    whole = photo(640, 480)
    return whole[: len(whole) * 6 // 10]

for name, data in (("olympus-preview-after-eoi-le.jpg", olympus(False)),
                   ("olympus-preview-after-eoi-be.jpg", olympus(True)),
                   ("jfif-thumbnail-and-exif.jpg", jfif_thumb()),
                   ("photo-cut-at-60-percent.jpg", cut())):
    open(f"{out}/{name}", "wb").write(data)
