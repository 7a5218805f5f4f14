#!/usr/bin/python3
"""Camera-like files for the rewrite battery, one per way a camera or phone
stores its rows otherwise than this library's writer would:

  padding-private-fractions.jpg  IFD0 and EXIF padding (0xEA1C), a private
                                 IFD0 row, an empty description, the shutter
                                 speed in millionths, GPS minutes in
                                 hundredths, time-stamp seconds over 2^18
  padding-private-fractions-be.jpg  the same, big-endian
  iptc-no-version.jpg            IPTC records without a record version
  page-rows-no-exif.tif          a TIFF page with maker, model, description,
                                 date, software and artist, no EXIF directory
  extended-xmp.jpg               XMP continued in an extension segment
  gps-pointer-string.jpg         a GPS pointer stored as a text

  camera_like.py DIR   writes them into DIR and prints their paths.
"""
import io
import os
import struct
import sys

from PIL import Image


class Tiff:
    """A TIFF structure of one directory: rows (tag, type, count, value)
    whose value is the bytes in the file's order or a list of rows (a
    sub-directory the row points at)."""

    def __init__(self, order):
        self.o = order  # '<' or '>'
        self.out = bytearray((b'II' if order == '<' else b'MM') + struct.pack(order + 'HI', 42, 8))

    def build(self, rows):
        self.dir(rows)
        return bytes(self.out)

    def dir(self, rows):
        rows = sorted(rows, key=lambda r: r[0])
        if len(self.out) & 1:
            self.out.append(0)
        at = len(self.out)
        self.out += b'\0' * (2 + 12 * len(rows) + 4)
        struct.pack_into(self.o + 'H', self.out, at, len(rows))
        for i, (tag, typ, count, value) in enumerate(rows):
            slot = at + 2 + 12 * i
            if isinstance(value, list):
                field = struct.pack(self.o + 'I', self.dir(value))
            elif len(value) > 4:
                if len(self.out) & 1:
                    self.out.append(0)
                field = struct.pack(self.o + 'I', len(self.out))
                self.out += value
            else:
                field = value.ljust(4, b'\0')
            struct.pack_into(self.o + 'HHI', self.out, slot, tag, typ, count)
            self.out[slot + 8:slot + 12] = field
        return at


def rows_for(o):
    def asc(tag, s):
        v = s.encode() + b'\0'
        return (tag, 2, len(v), v)

    def rat(tag, typ, pairs):
        return (tag, typ, len(pairs), b''.join(struct.pack(o + ('ii' if typ == 10 else 'II'), n, d)
                                               for n, d in pairs))

    def short(tag, v):
        return (tag, 3, 1, struct.pack(o + 'H', v))

    return asc, rat, short


def camera_rows(o):
    asc, rat, short = rows_for(o)
    return [asc(271, 'Phone maker'), asc(272, 'Phone 7'), (270, 2, 1, b'\0'), short(274, 1),
            rat(282, 5, [(72, 1)]), rat(283, 5, [(72, 1)]), short(296, 2), short(531, 1),
            (0xEA1C, 7, 2060, b'\0' * 2060), (0xB123, 4, 2, struct.pack(o + 'II', 1, 2)),
            (34665, 4, 1, [(36864, 7, 4, b'0232'), rat(33434, 5, [(10, 1250)]),
                           rat(37377, 10, [(6643856, 1000000)]), rat(37378, 5, [(4970854, 1000000)]),
                           (40960, 7, 4, b'0100'), (37121, 7, 4, b'\1\2\3\0'), short(40961, 1),
                           (0xEA1C, 7, 16, b'\0' * 16)]),
            (34853, 4, 1, [(0, 1, 4, b'\2\3\0\0'), (1, 2, 2, b'N\0'), rat(2, 5, [(59, 1), (5617, 100), (0, 1)]),
                           (3, 2, 2, b'E\0'), rat(4, 5, [(10, 1), (4512, 100), (0, 1)]),
                           rat(7, 5, [(12, 1), (59, 1), (5946999, 262144)]), asc(29, '2020:05:06')])]


def jpeg(segments):
    buf = io.BytesIO()
    img = Image.new('RGB', (64, 48))
    img.putdata([((x * 4) & 255, (y * 5) & 255, (x + y) & 255) for y in range(48) for x in range(64)])
    img.save(buf, 'JPEG', quality=90)
    data = buf.getvalue()
    out = bytearray(data[:2])
    for marker, payload in segments:
        out += bytes([0xFF, marker]) + struct.pack('>H', len(payload) + 2) + payload
    return bytes(out + data[2:])


def main(folder):
    os.makedirs(folder, exist_ok=True)
    files = {}
    for name, o in (('padding-private-fractions.jpg', '<'), ('padding-private-fractions-be.jpg', '>')):
        files[name] = jpeg([(0xE1, b'Exif\0\0' + Tiff(o).build(camera_rows(o)))])

    asc, rat, short = rows_for('<')
    records = b'\x1c\x02\x19\x00\x04roof\x1c\x02\x78\x00\x07Caption'
    ps = b'Photoshop 3.0\0' + b'8BIM\x04\x04\0\0' + struct.pack('>I', len(records)) + records + b'\0'
    files['iptc-no-version.jpg'] = jpeg([(0xE1, b'Exif\0\0' + Tiff('<').build([asc(271, 'Maker'), short(274, 1)])),
                                         (0xED, ps)])

    t = Tiff('<')
    page = [short(256, 8), short(257, 4), short(258, 8), short(259, 1), short(262, 1), (273, 4, 1, b'\0' * 4),
            short(277, 1), short(278, 4), (279, 4, 1, struct.pack('<I', 32)), rat(282, 5, [(300, 1)]),
            rat(283, 5, [(300, 1)]), short(296, 2), asc(270, 'A page described'), asc(271, 'Scanner maker'),
            asc(272, 'Scanner 9'), asc(305, 'Scan tool 2.1'), asc(306, '2021:02:03 04:05:06'), asc(315, 'A. Person')]
    b = bytearray(t.build(page))
    strip = len(b)
    b += b'\x80' * 32
    n = struct.unpack_from('<H', b, 8)[0]
    for i in range(n):
        if struct.unpack_from('<H', b, 10 + 12 * i)[0] == 273:
            struct.pack_into('<I', b, 10 + 12 * i + 8, strip)
    files['page-rows-no-exif.tif'] = bytes(b)

    guid = b'0123456789ABCDEF0123456789ABCDEF'
    main_xmp = (b'http://ns.adobe.com/xap/1.0/\0<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF '
                b'xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description rdf:about="" '
                b'xmlns:xmpNote="http://ns.adobe.com/xmp/note/" xmpNote:HasExtendedXMP="' + guid +
                b'"/></rdf:RDF></x:xmpmeta>')
    packet = (b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
              b'<rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/" dc:source="depth map"/>'
              b'</rdf:RDF></x:xmpmeta>')
    ext = b'http://ns.adobe.com/xmp/extension/\0' + guid + struct.pack('>II', len(packet), 0) + packet
    files['extended-xmp.jpg'] = jpeg([(0xE1, b'Exif\0\0' + Tiff('<').build([asc(271, 'Phone'), short(274, 1)])),
                                      (0xE1, main_xmp), (0xE1, ext)])

    files['gps-pointer-string.jpg'] = jpeg([(0xE1, b'Exif\0\0' + Tiff('<').build(
        [asc(271, 'Maker'), short(274, 1), (34853, 2, 4, b'abc\0')]))])

    for name, data in files.items():
        path = os.path.join(folder, name)
        with open(path, 'wb') as f:
            f.write(data)
        print(path)


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else '.')
