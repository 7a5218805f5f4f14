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
Folders outside these (tests/, bench/, fuzz/) stand above all and are not
checked.

Inside platform/, codecs/ and front/ the sub-folders are ranked too (SUB_RANKS):
a sub-folder includes only sub-folders of a lower rank. platform/ follows
the CMake link order (a library's folder ranks above every lmr_ library it
links; the check compares the ranks with the target_link_libraries lines of
platform/*/CMakeLists.txt); in codecs/ the shared coders (codecs/coders)
and the codec table's registration header (codecs/ itself) rank below the
format folders, and a format folder includes only the format folders whose
coders it uses (TIFF the JPEG coder, the rewrites TIFF and JPEG); in front/ the loads of
addresses and videos (front/url, front/video) rank above the front's own
folder. A sub-folder without a
rank fails, so a new one is placed on purpose.

Every #include "..." or #include <...> of a checked file is resolved as the compiler does
(beside the including file, then from the source root, then by its bare
name in the folder that holds it); one that names a file of a higher layer
or sub-folder is printed with its file and line, and the exit status is 1.
An include that climbs with ".." fails whatever it names: the include roots
of the build (LMR_ROOT_<layer>) only keep a layer from naming what is above
it when every include is spelled from the source root.

  -v          also print the folder-to-folder include counts
  --graph     print only the counts (folder -> folder  count)
  --root DIR  check the tree at DIR (default: the one holding this script)
"""
import collections
import os
import re
import sys

LAYERS = ['platform', 'record', 'codecs', 'front', 'views', 'app']
RANK = {name: i for i, name in enumerate(LAYERS)}
# The ranks of the sub-folders of a layer, from 0 at the bottom; '' is the
# layer's own folder. Equal ranks do not include each other.
SUB_RANKS = {
    'platform': {
        'rtl': 0,
        'pdfengine': 1, 'codeclib': 1, 'metafile': 1, 'rsrc': 1, 'devices': 1, 'net': 1, 'ui': 1,
        'bitmap': 2,
        'imaging': 3, 'media': 3, 'shell': 3, 'drawmod': 3,
    },
    # codecs/: the JPEG and JPEG 2000 coders serve TIFF, DICOM and the
    # document writers; EXIF blocks are TIFF structures, so the rewrites of
    # JPEG files stand on TIFF; the system imaging writer checks its rewrites.
    'codecs': {
        '': 0, 'coders': 0,
        'camera': 1, 'jpeg': 1, 'jpeg2000': 1, 'metafile': 1, 'pdf': 1, 'psd': 1, 'raster': 1,
        'dicom': 2, 'document': 2, 'tiff': 2,
        'rewrite': 3,
        'wic': 4,
    },
    # The front's own folder (TDerorIrIO, TDerorIrMIO, the registry) below the
    # loads that stand on it: addresses and videos.
    'front': {
        '': 0,
        'url': 1, 'video': 1,
    },
}
EXTS = ('.h', '.hpp', '.cpp', '.cc', '.c', '.inc')
# Both spellings: a project header named in angle brackets is found through
# the same include roots as a quoted one, so it is checked the same way.
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*(?:"([^"]+)"|<([^>]+)>)', re.M)
ADD_LIBRARY = re.compile(r'add_library\(\s*([\w-]+)')
LINK = re.compile(r'target_link_libraries\(\s*([\w-]+)([^)]*)\)')


def folder(path):
    """The drawing's box of a file: platform/x and codecs/x by sub-folder."""
    parts = path.split('/')
    if parts[0] in ('platform', 'codecs', 'front') and len(parts) > 2:
        return '/'.join(parts[:2])
    return parts[0]


def sub(path):
    """The sub-folder of a file inside its layer ('' for the layer's own)."""
    parts = path.split('/')
    return parts[1] if len(parts) > 2 else ''


def sub_problem(f, target):
    """Why an include from f of target breaks the ranks of its layer, or None."""
    layer = f[:f.index('/')]
    ranks = SUB_RANKS.get(layer)
    if ranks is None or layer != target[:target.index('/')]:
        return None
    a, b = sub(f), sub(target)
    if a == b or a not in ranks:
        return None  # an unranked folder is named once by main
    if b not in ranks:
        return f'{layer}/{b} has no rank in SUB_RANKS'
    if ranks[b] >= ranks[a]:
        return f'{layer}/{b} (rank {ranks[b]}) is not below {layer}/{a} (rank {ranks[a]})'
    return None


def link_problems(root):
    """Where the platform ranks disagree with the link lines of CMake."""
    owner, links = {}, []
    base = os.path.join(root, 'platform')
    for d in sorted(os.listdir(base)) if os.path.isdir(base) else []:
        cm = os.path.join(base, d, 'CMakeLists.txt')
        if not os.path.isfile(cm):
            continue
        with open(cm, encoding='utf-8', errors='replace') as fh:
            text = fh.read()
        for m in ADD_LIBRARY.finditer(text):
            owner[m.group(1)] = d
        links += [(d, m.group(1), lib) for m in LINK.finditer(text)
                  for lib in m.group(2).split()]
    ranks = SUB_RANKS['platform']
    out = []
    for d, target, lib in links:
        below = owner.get(lib)
        if below is None or below == d:
            continue
        if d not in ranks or below not in ranks or ranks[below] >= ranks[d]:
            out.append(f'platform/{d}/CMakeLists.txt: {target} links {lib} (platform/{below}): '
                       f'SUB_RANKS must rank platform/{below} below platform/{d}')
    return out


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if '--root' in argv:
        root = os.path.abspath(argv[argv.index('--root') + 1])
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
            inc = m.group(1) or m.group(2)
            count += 1
            no = text.count('\n', 0, m.start()) + 1
            if '..' in inc.replace('\\', '/').split('/'):
                upward.append(f'{f}:{no}: includes "{inc}": climbs with "..", '
                              f'name it from the source root')
                continue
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
                upward.append(f'{f}:{no}: includes "{inc}" ({target}): '
                              f'{LAYERS[tlayer]}/ is above {LAYERS[layer]}/')
            why = sub_problem(f, target)
            if why:
                upward.append(f'{f}:{no}: includes "{inc}" ({target}): {why}')

    if verbose or graph_only:
        for (a, b), n in sorted(edges.items()):
            if a != b:
                print(f'{a:20s} -> {b:20s} {n}')
        if graph_only:
            return 0
    unranked = sorted({f'{f[:f.index("/")]}/{sub(f)}' for f in files
                       if f[:f.index('/')] in SUB_RANKS and sub(f) not in SUB_RANKS[f[:f.index('/')]]})
    upward += [f'{u}: a sub-folder without a rank in SUB_RANKS' for u in unranked]
    upward += link_problems(root)
    for u in upward:
        print(u)
    print(f'layer check: {count} includes in {len(files)} files '
          f'({" < ".join(LAYERS)}): {len(upward)} upward')
    return 1 if upward else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
