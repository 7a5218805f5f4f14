#!/usr/bin/env python3
"""The layer check: no source folder includes a folder of a higher layer.

Layers, from the bottom:
  platform/  run time, bitmap, codec library, system imaging, metafile
             player, media, net, devices, ui, shell
  record/    the parameter record, limits, settings, ICC/EXIF/markers, the
             TIFF tag handler, the DICOM tag list, the annotation blocks and
             the codec table interface
  codecs/    readers and writers (they know only record/ and platform/)
  front/     TDerorIrIO, TDerorIrMIO, the registry and the codec set-up,
             injection, thumbnail loading, document writers, url/, video/
  views/     the image and thumbnail views
  app/       the program's windows
Folders outside these (tests/, bench/, fuzz/, tools/) stand above all and
are not checked.

Every #include "..." of a checked file is resolved as the compiler does
(beside the including file, then from the source root, then by its bare
name in the folder that holds it); one that names a file of a higher layer
is printed with its file and line, and the exit status is 1.

  -v       also print the folder-to-folder include counts
  --graph  print only the counts (folder -> folder  count)
"""
import collections
import os
import re
import sys

LAYERS = ['platform', 'record', 'codecs', 'front', 'views', 'app']
RANK = {name: i for i, name in enumerate(LAYERS)}
EXTS = ('.h', '.hpp', '.cpp', '.cc', '.c', '.inc')
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]+"([^"]+)"', re.M)


def folder(path):
    """The drawing's box of a file: platform/x and codecs/x by sub-folder."""
    parts = path.split('/')
    if parts[0] in ('platform', 'codecs', 'front') and len(parts) > 2:
        return '/'.join(parts[:2])
    return parts[0]


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    verbose = '-v' in argv
    graph_only = '--graph' in argv
    files = []
    for layer in LAYERS:
        for d, dirs, fs in os.walk(os.path.join(root, layer)):
            dirs.sort()
            for f in sorted(fs):
                if f.endswith(EXTS):
                    files.append(os.path.relpath(os.path.join(d, f), root))
    known = set(files)
    by_name = collections.defaultdict(list)
    for f in files:
        by_name[os.path.basename(f)].append(f)

    edges = collections.Counter()
    upward = []
    count = 0
    for f in files:
        layer = RANK[f[:f.index('/')]]
        with open(os.path.join(root, f), 'rb') as fh:
            text = fh.read().decode('utf-8', 'replace')
        for m in INCLUDE.finditer(text):
            inc = m.group(1)
            count += 1
            beside = os.path.normpath(os.path.join(os.path.dirname(f), inc))
            if beside in known:
                target = beside
            elif inc in known:
                target = inc
            else:
                named = by_name.get(os.path.basename(inc), [])
                # A bare name found in several folders: the highest one
                # counts, so that no upward include hides behind a name.
                target = max(named, key=lambda t: RANK[t.split('/')[0]]) if named else None
            if target is None:
                continue  # a system or generated header
            edges[(folder(f), folder(target))] += 1
            tlayer = RANK[target[:target.index('/')]]
            if tlayer > layer:
                no = text.count('\n', 0, m.start()) + 1
                upward.append(f'{f}:{no}: includes "{inc}" ({target}): '
                              f'{LAYERS[tlayer]}/ is above {LAYERS[layer]}/')

    if verbose or graph_only:
        for (a, b), n in sorted(edges.items()):
            if a != b:
                print(f'{a:20s} -> {b:20s} {n}')
        if graph_only:
            return 0
    for u in upward:
        print(u)
    print(f'layer check: {count} includes in {len(files)} files '
          f'({" < ".join(LAYERS)}): {len(upward)} upward')
    return 1 if upward else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
