#!/usr/bin/env python3
"""Writes a plain text PDF (A4, the standard Helvetica fonts, no embedded
fonts) from a small text source, so the program's documents are built from
files that are easy to review and translate.

Source lines (UTF-8; every character must exist in Windows-1252):
  # Title            the document title (first line; also the PDF's title)
  ## Heading         a section heading
  - text             a bullet item; indented lines continue it
  KEY :: text        a row of a two-column table (keys and what they do)
  text               paragraph text; lines up to a blank line are joined

Usage: textpdf.py SOURCE OUTPUT
"""
import sys

PAGE_W, PAGE_H = 595, 842  # A4 in points
MARGIN_X, MARGIN_TOP, MARGIN_BOTTOM = 56, 64, 64
BODY, HEAD, TITLE = 10.5, 13.0, 18.0
LEADING = 1.35
KEY_COLUMN = 165

# Helvetica advance widths (1/1000 em) of the printable ASCII characters;
# other Windows-1252 characters take the widths of the table below.
_ASCII = [
    278, 278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278,  # space to /
    556, 556, 556, 556, 556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556,  # 0 to ?
    1015, 667, 667, 722, 722, 667, 611, 778, 722, 278, 500, 667, 556, 833, 722, 778,  # @ to O
    667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278, 278, 278, 469, 556,  # P to _
    333, 556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556,  # ` to o
    556, 556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584,  # p to ~
]
_OTHER = {
    0x80: 556, 0x84: 333, 0x85: 1000, 0x91: 222, 0x92: 222, 0x93: 333, 0x94: 333, 0x95: 350, 0x96: 556,
    0x97: 1000, 0xB0: 400, 0xB7: 278, 0xC4: 667, 0xD6: 778, 0xDC: 722, 0xDF: 611, 0xE4: 556, 0xE9: 556,
    0xF6: 556, 0xFC: 556, 0xD7: 584,
}
# Bold faces run wider; headings are measured with this allowance.
_BOLD_FACTOR = 1.1


def width(text, size, bold=False):
    total = 0
    for b in text.encode("cp1252"):
        total += _ASCII[b - 32] if 32 <= b < 127 else _OTHER.get(b, 1000)
    return total * size / 1000.0 * (_BOLD_FACTOR if bold else 1.0)


def wrap(text, size, room, bold=False):
    """Greedy line breaking at blanks; a word longer than the line stands alone."""
    lines, line = [], ""
    for word in text.split():
        probe = word if not line else line + " " + word
        if line and width(probe, size, bold) > room:
            lines.append(line)
            line = word
        else:
            line = probe
    if line:
        lines.append(line)
    return lines


def parse(source):
    """Blocks as (kind, text) or ("key", (key, text))."""
    blocks, para = [], None
    for raw in source.splitlines():
        line = raw.rstrip()
        if not line:
            para = None
            continue
        stripped = line.strip()
        if stripped.startswith("## "):
            blocks.append(("head", stripped[3:])); para = None
        elif stripped.startswith("# "):
            blocks.append(("title", stripped[2:])); para = None
        elif stripped.startswith("- "):
            para = ["bullet", stripped[2:]]; blocks.append(para)
        elif " :: " in stripped:
            key, text = stripped.split(" :: ", 1)
            para = ["key", [key, text]]; blocks.append(para)
        elif para is not None and line.startswith(" "):
            if para[0] == "key":
                para[1][1] += " " + stripped
            else:
                para[1] += " " + stripped
        elif para is not None and para[0] == "para":
            para[1] += " " + stripped
        else:
            para = ["para", stripped]; blocks.append(para)
    return [(b[0], tuple(b[1]) if b[0] == "key" else b[1]) for b in blocks]


def escape(text):
    data = text.encode("cp1252")
    return data.replace(b"\\", b"\\\\").replace(b"(", b"\\(").replace(b")", b"\\)")


class Layout:
    """Places the blocks on pages; each page is a list of (font, size, x, y, text)."""

    def __init__(self):
        self.pages, self.y = [], 0
        self.new_page()

    def new_page(self):
        self.pages.append([])
        self.y = PAGE_H - MARGIN_TOP

    def need(self, height):
        if self.y - height < MARGIN_BOTTOM:
            self.new_page()

    def put(self, font, size, x, text):
        self.pages[-1].append((font, size, x, self.y, text))

    def lines(self, font, size, x, texts, bold=False):
        for t in texts:
            self.need(size * LEADING)
            self.y -= size * LEADING
            self.put(font, size, x, t)

    def block(self, kind, text):
        room = PAGE_W - 2 * MARGIN_X
        if kind == "title":
            self.lines("F2", TITLE, MARGIN_X, wrap(text, TITLE, room, True), True)
            self.y -= TITLE * 0.6
        elif kind == "head":
            self.need(HEAD * LEADING * 3)  # keep a heading with its first lines
            self.y -= HEAD * 0.7
            self.lines("F2", HEAD, MARGIN_X, wrap(text, HEAD, room, True), True)
            self.y -= HEAD * 0.2
        elif kind == "bullet":
            lines = wrap(text, BODY, room - 14)
            self.need(BODY * LEADING)
            self.y -= BODY * LEADING
            self.put("F1", BODY, MARGIN_X + 2, "\u2022")
            self.put("F1", BODY, MARGIN_X + 14, lines[0])
            self.lines("F1", BODY, MARGIN_X + 14, lines[1:])
            self.y -= BODY * 0.25
        elif kind == "key":
            key, desc = text
            lines = wrap(desc, BODY, room - KEY_COLUMN)
            self.need(BODY * LEADING)
            self.y -= BODY * LEADING
            self.put("F2", BODY, MARGIN_X, key)
            self.put("F1", BODY, MARGIN_X + KEY_COLUMN, lines[0])
            self.lines("F1", BODY, MARGIN_X + KEY_COLUMN, lines[1:])
            self.y -= BODY * 0.15
        else:
            self.lines("F1", BODY, MARGIN_X, wrap(text, BODY, room))
            self.y -= BODY * 0.6


def content_stream(items, number, count):
    out = []
    for font, size, x, y, text in items + [("F1", 8.5, PAGE_W / 2 - 12, 36, "%d / %d" % (number, count))]:
        out.append(b"BT /%s %.1f Tf %.2f %.2f Td (%s) Tj ET" % (font.encode(), size, x, y, escape(text)))
    return b"\n".join(out)


def write_pdf(title, pages, path):
    objects = []  # bodies; object n is objects[n - 1]

    def add(body):
        objects.append(body)
        return len(objects)

    catalog = add(None)
    tree = add(None)
    regular = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
    bold = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>")
    kids = []
    for i, items in enumerate(pages):
        data = content_stream(items, i + 1, len(pages))
        stream = add(b"<< /Length %d >>\nstream\n%s\nendstream" % (len(data), data))
        kids.append(add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 %d %d] /Contents %d 0 R "
                        b"/Resources << /Font << /F1 %d 0 R /F2 %d 0 R >> >> >>"
                        % (tree, PAGE_W, PAGE_H, stream, regular, bold)))
    objects[catalog - 1] = b"<< /Type /Catalog /Pages %d 0 R >>" % tree
    objects[tree - 1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (
        b" ".join(b"%d 0 R" % k for k in kids), len(kids))
    info = add(b"<< /Title (%s) /Producer (MORVA Lumora documentation build) >>" % escape(title))

    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for n, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (n, body)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root %d 0 R /Info %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1, catalog, info, xref)
    with open(path, "wb") as f:
        f.write(out)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: textpdf.py SOURCE OUTPUT")
    with open(sys.argv[1], encoding="utf-8") as f:
        blocks = parse(f.read())
    if not blocks or blocks[0][0] != "title":
        sys.exit("%s: the first line must be the title (\"# ...\")" % sys.argv[1])
    try:
        layout = Layout()
        for kind, text in blocks:
            layout.block(kind, text)
    except UnicodeEncodeError as e:
        sys.exit("%s: a character outside Windows-1252: %r" % (sys.argv[1], e.object[e.start:e.end]))
    write_pdf(blocks[0][1], layout.pages, sys.argv[2])


if __name__ == "__main__":
    main()
