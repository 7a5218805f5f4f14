# Reference decodes for the DDS and HD Photo tests.
#   pilref.py decode IN OUT LAYOUT   PIL's decode of IN as raw rows of LAYOUT
#                                    (gray, graya, bgr, bgra) into OUT
#   pilref.py bc4s|bc5s IN OUT       BC4/BC5 signed blocks of IN decoded
#                                    from the format's text (PIL maps
#                                    BC5 signed to 63..191, not 0..255,
#                                    and leaves blue at 0, not at the
#                                    signed zero 128)
#   pilref.py pnm IN OUT LAYOUT      a PNM/BMP/TIFF (tool output) as raw rows
import math
import struct
import sys

from PIL import Image


def as_layout(im, layout):
    if layout == "gray":
        return im.convert("L").tobytes()
    if layout == "graya":
        return im.convert("LA").tobytes()
    if layout == "bgr":
        r, g, b = im.convert("RGB").split()
        return Image.merge("RGB", (b, g, r)).tobytes()
    r, g, b, a = im.convert("RGBA").split()
    return Image.merge("RGBA", (b, g, r, a)).tobytes()


def snorm_block(blk):
    # Signed bytes stand for -1..1 (-128 is -1 too); interpolated there,
    # then mapped to 0..255.
    s0 = max(-127, struct.unpack("b", blk[0:1])[0])
    s1 = max(-127, struct.unpack("b", blk[1:2])[0])
    vals = [float(s0), float(s1)]
    if s0 > s1:
        vals += [((7 - i) * s0 + i * s1) / 7.0 for i in range(1, 7)]
    else:
        vals += [((5 - i) * s0 + i * s1) / 5.0 for i in range(1, 5)] + [-127.0, 127.0]
    vals = [int(math.floor((v + 127.0) * 255.0 / 254.0 + 0.5)) for v in vals]
    bits = int.from_bytes(blk[2:8], "little")
    return [vals[(bits >> (3 * i)) & 7] for i in range(16)]


def snorm(data, channels):
    """BC4S (channels 1, gray rows) or BC5S (channels 2, B G R rows; B is
    not stored: the signed zero, 128)."""
    h, w = struct.unpack("<2I", data[12:20])
    out = bytearray(w * h * (1 if channels == 1 else 3))
    if channels == 2:
        out[0::3] = bytes([128]) * (w * h)
    pos = 128
    for by in range((h + 3) // 4):
        for bx in range((w + 3) // 4):
            planes = []
            for c in range(channels):
                planes.append(snorm_block(data[pos:pos + 8]))
                pos += 8
            for i in range(16):
                x, y = bx * 4 + i % 4, by * 4 + i // 4
                if x < w and y < h:
                    if channels == 1:
                        out[y * w + x] = planes[0][i]
                    else:
                        o = (y * w + x) * 3
                        out[o + 1] = planes[1][i]
                        out[o + 2] = planes[0][i]
    return bytes(out)


cmd = sys.argv[1]
if cmd in ("bc4s", "bc5s"):
    data = open(sys.argv[2], "rb").read()
    open(sys.argv[3], "wb").write(snorm(data, 1 if cmd == "bc4s" else 2))
else:
    im = Image.open(sys.argv[2])
    im.load()
    open(sys.argv[3], "wb").write(as_layout(im, sys.argv[4]))
    print(im.mode, im.size[0], im.size[1])
