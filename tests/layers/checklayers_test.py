#!/usr/bin/env python3
"""scripts/checklayers.py on a small tree of its own: one row per include
planted into a clean tree, with the exit status and the words the report
must hold. Ends with the plain 'N passed, M failed' line."""
import os
import subprocess
import sys
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scripts', 'checklayers.py')

# The clean tree: one file per folder the rows name, each including only
# what the ranks allow.
TREE = {
    'platform/rtl/rtl.h': '',
    'platform/metafile/mf.h': '#include "platform/rtl/rtl.h"\n',
    'platform/net/net.h': '#include "platform/rtl/rtl.h"\n',
    'platform/bitmap/bitmap.h': '#include "platform/rtl/rtl.h"\n#include "platform/metafile/mf.h"\n',
    'platform/media/media.cpp': '#include "platform/bitmap/bitmap.h"\n',
    'record/rec.h': '#include "platform/bitmap/bitmap.h"\n',
    'codecs/iecodecreg.h': '',
    'codecs/coders/lzw.h': '#include "record/rec.h"\n',
    'codecs/raster/gif.cpp': '#include "codecs/coders/lzw.h"\n#include "codecs/iecodecreg.h"\n',
    'codecs/jpeg/jpeg.cpp': '#include "codecs/iecodecreg.h"\n',
    'codecs/tiff/tiff.cpp': '#include "codecs/coders/lzw.h"\n#include "codecs/jpeg/jpeg.cpp"\n',
    'front/io.cpp': '#include "codecs/coders/lzw.h"\n',
    'views/view.cpp': '#include "front/io.cpp"\n',
    'app/win.cpp': '#include "views/view.cpp"\n',
}

# (why, file, include line or None, extra files, exit status, words of the report)
ROWS = [
    ('the clean tree passes', None, None, {}, 0, '0 upward'),
    ('run time includes the bitmap', 'platform/rtl/rtl.h', '#include "platform/bitmap/bitmap.h"', {}, 1,
     'platform/bitmap (rank 2) is not below platform/rtl (rank 0)'),
    ('the same by its bare name', 'platform/rtl/rtl.h', '#include "bitmap.h"', {}, 1, 'not below platform/rtl'),
    ('two folders of one rank', 'platform/metafile/mf.h', '#include "platform/net/net.h"', {}, 1,
     'platform/net (rank 1) is not below platform/metafile (rank 1)'),
    ('a relative climb from record/', 'record/rec.h', '#include "../codecs/coders/lzw.h"', {}, 1,
     'climbs with ".."'),
    ('a relative climb that stays in its layer', 'codecs/raster/gif.cpp', '#include "../coders/lzw.h"', {}, 1,
     'climbs with ".."'),
    ('a shared coder includes a format', 'codecs/coders/lzw.h', '#include "codecs/raster/gif.cpp"', {}, 1,
     'codecs/raster (rank 1) is not below codecs/coders (rank 0)'),
    ('one format includes another', 'codecs/jpeg/jpeg.cpp', '#include "codecs/raster/gif.cpp"', {}, 1,
     'codecs/raster (rank 1) is not below codecs/jpeg (rank 1)'),
    ('the JPEG coder includes TIFF, which uses it', 'codecs/jpeg/jpeg.cpp', '#include "codecs/tiff/tiff.cpp"', {},
     1, 'codecs/tiff (rank 2) is not below codecs/jpeg (rank 1)'),
    ('a layer includes the one above', 'record/rec.h', '#include "codecs/coders/lzw.h"', {}, 1,
     'codecs/ is above record/'),
    ('angle brackets: run time includes the bitmap', 'platform/rtl/rtl.h', '#include <platform/bitmap/bitmap.h>', {},
     1, 'platform/bitmap (rank 2) is not below platform/rtl (rank 0)'),
    ('angle brackets: a layer includes the one above', 'record/rec.h', '#include <codecs/coders/lzw.h>', {}, 1,
     'codecs/ is above record/'),
    ('angle brackets: a system header', 'platform/rtl/rtl.h', '#include <vector>', {}, 0, '0 upward'),
    ('the front includes the address load above it', 'front/io.cpp', '#include "front/url/url.cpp"',
     {'front/url/url.cpp': '#include "front/io.cpp"\n'}, 1, 'front/url (rank 1) is not below front/ (rank 0)'),
    ('the address load includes the front', None, None, {'front/url/url.cpp': '#include "front/io.cpp"\n'}, 0,
     '0 upward'),
    ('a new front folder without a rank', None, None, {'front/newload/n.cpp': '#include "front/io.cpp"\n'}, 1,
     'front/newload: a sub-folder without a rank'),
    ('a new platform folder without a rank', None, None, {'platform/newlib/new.cpp': '#include "platform/rtl/rtl.h"\n'},
     1, 'platform/newlib: a sub-folder without a rank'),
    ('a link line the ranks contradict', None, None,
     {'platform/rtl/CMakeLists.txt': 'add_library(lmr_rtl STATIC)\ntarget_link_libraries(lmr_rtl PUBLIC lmr_bitmap)\n',
      'platform/bitmap/CMakeLists.txt': 'add_library(lmr_bitmap STATIC)\n'},
     1, 'SUB_RANKS must rank platform/bitmap below platform/rtl'),
    ('a link line the ranks follow', None, None,
     {'platform/bitmap/CMakeLists.txt': 'add_library(lmr_bitmap STATIC)\ntarget_link_libraries(lmr_bitmap PUBLIC lmr_rtl)\n',
      'platform/rtl/CMakeLists.txt': 'add_library(lmr_rtl STATIC)\n'},
     0, '0 upward'),
]


def write(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w') as fh:
            fh.write(text)


def run_row(row):
    why, path, line, extra, status, words = row
    with tempfile.TemporaryDirectory() as root:
        files = dict(TREE, **extra)
        if path:
            files[path] = line + '\n' + files[path]
        write(root, files)
        p = subprocess.run([sys.executable, SCRIPT, '--root', root], capture_output=True, text=True)
    if p.returncode == status and words in p.stdout:
        return None
    return f'{why}: exit {p.returncode} (expected {status}), output:\n{p.stdout}{p.stderr}'


def main():
    failed = 0
    for row in ROWS:
        problem = run_row(row)
        if problem:
            failed += 1
            print('FAIL', problem)
    print(f'{len(ROWS) - failed} passed, {failed} failed')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
