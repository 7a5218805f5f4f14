# Writes a small DNG for the camera RAW tests: a 16-bit RGGB colour filter
# array in a SubIFD, a JPEG preview in IFD0, EXIF and GPS directories and an
# orientation. Usage: mkdng.py OUT [WIDTH HEIGHT ORIENTATION PREVIEW_W PREVIEW_H
# [DECLARED_W DECLARED_H]]: the RAW directory may declare another size than
# the WIDTH x HEIGHT samples it holds (a damaged or hostile file).
import struct, sys, io
from PIL import Image
def mkdng(path, W=64, H=48, orient=1, gps=True, preview=(160,120), declared=None):
    DW, DH = declared or (W, H)
    # Raw CFA data: smooth gradients per colour site, 12-bit range in 16 bits.
    raw = bytearray()
    for y in range(H):
        for x in range(W):
            c = (y & 1) * 2 + (x & 1)  # RGGB
            base = [3000, 1800, 1800, 900][c]
            v = base + (x * 37 + y * 53) % 800
            raw += struct.pack('<H', v)
    img = Image.new('RGB', preview)
    px = img.load()
    for y in range(preview[1]):
        for x in range(preview[0]):
            px[x, y] = (x * 255 // preview[0], y * 255 // preview[1], 128)
    b = io.BytesIO(); img.save(b, 'JPEG', quality=90); jpeg = b.getvalue()
    entries = {}
    out = bytearray(b'II*\x00\x00\x00\x00\x00')
    def add(data):
        nonlocal out
        if len(out) % 2: out += b'\x00'
        pos = len(out); out += data; return pos
    def ifd(tags):
        # tags: list of (tag, type, count, value-bytes)
        tags = sorted(tags)
        blobs = []
        for t in tags:
            if len(t[3]) > 4:
                blobs.append(add(t[3]))
            else:
                blobs.append(None)
        if len(out) % 2: out.append(0)
        pos = len(out)
        out.extend(struct.pack('<H', len(tags)))
        for t, b in zip(tags, blobs):
            val = struct.pack('<I', b) if b is not None else t[3].ljust(4, b'\x00')
            out.extend(struct.pack('<HHI', t[0], t[1], t[2]) + val)
        out.extend(b'\x00\x00\x00\x00')
        return pos
    S = lambda s: s.encode() + b'\x00'
    R = lambda n, d: struct.pack('<II', n, d)
    SR = lambda n, d: struct.pack('<ii', n, d)
    rawpos = add(bytes(raw)); jpgpos = add(jpeg)
    sub = ifd([(254, 4, 1, struct.pack('<I', 0)), (256, 4, 1, struct.pack('<I', DW)), (257, 4, 1, struct.pack('<I', DH)),
               (258, 3, 1, struct.pack('<H', 16)), (259, 3, 1, struct.pack('<H', 1)), (262, 3, 1, struct.pack('<H', 32803)),
               (273, 4, 1, struct.pack('<I', rawpos)), (277, 3, 1, struct.pack('<H', 1)), (278, 4, 1, struct.pack('<I', DH)),
               (279, 4, 1, struct.pack('<I', len(raw))), (284, 3, 1, struct.pack('<H', 1)),
               (33421, 3, 2, struct.pack('<HH', 2, 2)), (33422, 1, 4, bytes([0, 1, 1, 2])),
               (50714, 3, 1, struct.pack('<H', 0)), (50717, 3, 1, struct.pack('<H', 4095))])
    exif = ifd([(33434, 5, 1, R(1, 250)), (33437, 5, 1, R(28, 10)), (34855, 3, 1, struct.pack('<H', 400)),
                (36867, 2, 20, S('2023:05:06 14:30:45')), (37386, 5, 1, R(50, 1))])
    gpsifd = ifd([(0, 1, 4, bytes([2, 2, 0, 0])), (1, 2, 2, S('N')), (2, 5, 3, R(48, 1) + R(51, 1) + R(30, 1)),
                  (3, 2, 2, S('E')), (4, 5, 3, R(2, 1) + R(17, 1) + R(40, 1))])
    tags = [(254, 4, 1, struct.pack('<I', 1)), (256, 4, 1, struct.pack('<I', preview[0])), (257, 4, 1, struct.pack('<I', preview[1])),
            (258, 3, 3, struct.pack('<HHH', 8, 8, 8)), (259, 3, 1, struct.pack('<H', 7)), (262, 3, 1, struct.pack('<H', 6)),
            (271, 2, 6, S('Morva')), (272, 2, 6, S('Cam 1')), (274, 3, 1, struct.pack('<H', orient)),
            (273, 4, 1, struct.pack('<I', jpgpos)), (277, 3, 1, struct.pack('<H', 3)), (278, 4, 1, struct.pack('<I', preview[1])),
            (279, 4, 1, struct.pack('<I', len(jpeg))), (305, 2, 5, S('test')), (306, 2, 20, S('2023:05:06 14:30:45')),
            (330, 4, 1, struct.pack('<I', sub)), (34665, 4, 1, struct.pack('<I', exif)),
            (50706, 1, 4, bytes([1, 4, 0, 0])), (50708, 2, 9, S('Morva C1')),
            (50721, 10, 9, b''.join(SR(*v) for v in [(10000, 10000), (0, 1), (0, 1), (0, 1), (10000, 10000), (0, 1), (0, 1), (0, 1), (10000, 10000)])),
            (50728, 5, 3, R(1, 2) + R(1, 1) + R(2, 3)), (50778, 3, 1, struct.pack('<H', 21))]
    if gps: tags.append((34853, 4, 1, struct.pack('<I', gpsifd)))
    root = ifd(tags)
    out[4:8] = struct.pack('<I', root)
    open(path, 'wb').write(out)
if __name__ == '__main__':
    W = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    H = int(sys.argv[3]) if len(sys.argv) > 3 else 48
    orient = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    pw = int(sys.argv[5]) if len(sys.argv) > 5 else 160
    ph = int(sys.argv[6]) if len(sys.argv) > 6 else 120
    declared = (int(sys.argv[7]), int(sys.argv[8])) if len(sys.argv) > 8 else None
    mkdng(sys.argv[1], W, H, orient, True, (pw, ph), declared)
