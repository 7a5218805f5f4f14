#!/usr/bin/python3
"""Damaged copies (mutants) of seed files of every reader, loaded by iedump,
with a fixed seed, so that a run makes the same mutants again.

    /usr/bin/python3 scripts/mutants.py IEDUMP OUTDIR [SEEDDIR...]
        [--per-group N] [--seed S] [--jobs J] [--groups g,g]

Without SEEDDIR the seeds are the fuzz corpus's load, media and metafile
folders and ../shared/corpus. Each group (by extension) gets N mutants (bits
flipped, bytes or fields set, a cut, bytes inserted, zeroed or repeated),
made from its seeds in turn; --groups runs some groups only (the mutants are
the same as in a whole run). Use the sanitizer build's iedump: a sanitizer
report counts as "other exit".

Per group: mutants | loaded | refused | other exit | over 2 s | over 256 MB |
shown without a warning where a reference decoder warns or refuses |
reference notes only (loaded without a warning where the reference said
only what NOT_DAMAGE lists, with the reason there).

  over 2 s      a mutant that took over 2 s in the run is timed again alone
                with its seed: it counts when it takes over 2 s and more
                than twice its seed (the sanitizer build starts a video
                decoder in about as much);
  over 256 MB   the process's peak resident size;
  last column   loaded with exit 0 and no warning, where a reference decoder
                (PIL, ImageMagick with -regard-warnings; ffprobe for videos)
                that reads the seed cleanly warns or refuses.

Writes OUTDIR/details.tsv (group, mutant, exit, seconds, MB, SILENT and
the references' words, last line of iedump's output) and prints a Markdown table. Not run in CI.
"""
import argparse
import collections
import concurrent.futures
import os
import random
import re
import subprocess
import sys
import threading
import time
import warnings

GROUPS = {
    'png': 'png', 'bmp': 'bmp', 'dib': 'bmp', 'tif': 'tiff', 'tiff': 'tiff', 'tga': 'tga', 'jpg': 'jpeg',
    'jpeg': 'jpeg', 'mpo': 'jpeg', 'dds': 'dds', 'gif': 'gif', 'avif': 'heif', 'heic': 'heif', 'heif': 'heif',
    'avifs': 'heif', 'jp2': 'jpeg2000', 'j2k': 'jpeg2000', 'ico': 'ico', 'cur': 'ico', 'webp': 'webp',
    'ppm': 'pnm', 'pgm': 'pnm', 'pbm': 'pnm', 'psd': 'psd', 'psb': 'psd', 'wmf': 'wmf', 'emf': 'emf',
    'pcx': 'pcx', 'dcx': 'pcx', 'dcm': 'dicom', 'pdf': 'pdf', 'jxr': 'jxr', 'dng': 'dng',
    'mp4': 'video', 'avi': 'video', 'mkv': 'video', 'mpg': 'video', 'ts': 'video',
}
VIDEO = {'video'}
TIMEOUT = 60
HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SEEDS = [os.path.join(HERE, '..', 'fuzz', 'corpus', d) for d in ('load', 'media', 'metafile')] + \
    [os.path.join(HERE, '..', '..', 'shared', 'corpus')]
ENV = dict(os.environ, ASAN_OPTIONS='detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0',
           UBSAN_OPTIONS='print_stacktrace=1:halt_on_error=1', QT_QPA_PLATFORM='offscreen')


def mutate(rng, data):
    """A damaged copy of data and the kind of damage."""
    b = bytearray(data)
    kind = rng.choice(['flip', 'flip', 'byte', 'field', 'cut', 'insert', 'zero', 'dup'])
    n = len(b)
    if n == 0:
        return bytes(b), kind

    # damage more often near the start, where headers and tables are
    def pos():
        return min(n - 1, int(abs(rng.gauss(0, max(64, n / 6)))) if rng.random() < 0.6 else rng.randrange(n))
    if kind == 'flip':
        for _ in range(rng.randint(1, 4)):
            p = pos()
            b[p] ^= 1 << rng.randrange(8)
    elif kind == 'byte':
        for _ in range(rng.randint(1, 3)):
            b[pos()] = rng.choice([0, 0xFF, 0x7F, 0x80, rng.randrange(256)])
    elif kind == 'field':
        p = pos()
        v = rng.choice([b'\xff\xff\xff\xff', b'\x7f\xff\xff\xff', b'\x00\x00\x00\x00', b'\x00\x01\x00\x00',
                        b'\xff\xff', b'\x80\x00', b'\x00\x00\xff\xff'])
        b[p:p + len(v)] = v
    elif kind == 'cut':
        b = b[:rng.randrange(1, n)]
    elif kind == 'insert':
        p = pos()
        b[p:p] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 16)))
    elif kind == 'zero':
        p = pos()
        count = rng.randint(1, 256)
        b[p:p + count] = bytes(min(count, n - p))
    elif kind == 'dup':
        p = pos()
        count = rng.randint(4, 64)
        b[p:p] = b[p:p + count]
    return bytes(b), kind


def run_ours(iedump, path, out):
    """Exit status, output, seconds, whether it was stopped, peak bytes."""
    t0 = time.monotonic()
    p = subprocess.Popen([iedump, path, out], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=ENV,
                         start_new_session=True)
    stopped = []

    def stop():
        stopped.append(1)
        try:
            os.killpg(p.pid, 9)
        except OSError:
            pass
    timer = threading.Timer(TIMEOUT, stop)
    timer.start()
    err = p.stderr.read()
    p.stderr.close()
    _, status, usage = os.wait4(p.pid, 0)
    timer.cancel()
    p.returncode = os.waitstatus_to_exitcode(status)
    try:
        os.remove(out)
    except OSError:
        pass
    return (p.returncode, err.decode('utf-8', 'replace'), time.monotonic() - t0, bool(stopped),
            usage.ru_maxrss * 1024)


# Reference warnings that say nothing about damage, and why: a mutant whose
# reference says only these is not counted in the last column (but in
# "reference notes only").
NOT_DAMAGE = [
    # TIFF allows several NUL-terminated strings in one text value; libtiff
    # keeps the first, as the reader does.
    (re.compile(r'contains null byte in value; value incorrectly truncated'), 'several strings in a text'),
    # A private tag libtiff does not know is normal in real files.
    (re.compile(r'Unknown field with tag \d+'), 'unknown tag'),
]


def damage_lines(lines):
    return [l for l in lines if l.strip() and not any(p.search(l) for p, _ in NOT_DAMAGE)]


def ref_checks(group, path):
    """For each reference decoder of the group, the first line of its
    complaint about damage ('' when it reads the file cleanly or says only
    what NOT_DAMAGE lists), and whether it said only such lines."""
    if group in VIDEO:
        p = subprocess.run(['ffprobe', '-v', 'warning', '-count_frames', '-i', path], capture_output=True,
                           timeout=TIMEOUT)
        said = p.stderr.decode('utf-8', 'replace').strip()
        return {'ffprobe': said.splitlines()[0] if said else ('exit %d' % p.returncode if p.returncode else '')}
    result = {}
    try:
        from PIL import Image
        with warnings.catch_warnings():
            warnings.simplefilter('error')
            with Image.open(path) as im:
                im.load()
        result['PIL'] = ''
    except Exception as e:
        result['PIL'] = ('%s: %s' % (type(e).__name__, e))[:200] or 'refused'
    p = subprocess.run(['/usr/bin/convert', '-regard-warnings', path + '[0]', 'null:'], capture_output=True,
                       timeout=TIMEOUT)
    said = p.stderr.decode('utf-8', 'replace').splitlines()
    damage = damage_lines(said)
    if p.returncode == 0:
        result['ImageMagick'] = ''
    elif said and not damage:
        result['ImageMagick'] = ''
        result['notes'] = True
    else:
        result['ImageMagick'] = damage[0] if damage else 'refused'
    return result


def seeds_of(folders):
    seeds = collections.defaultdict(list)
    for d in folders:
        for root, dirs, names in sorted(os.walk(d)):
            dirs.sort()
            for f in sorted(names):
                ext = f.rsplit('.', 1)[-1].lower()
                if '.cut.' in f or '.flip.' in f or ext not in GROUPS:
                    continue
                seeds[GROUPS[ext]].append(os.path.join(root, f))
    return seeds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('iedump')
    ap.add_argument('out')
    ap.add_argument('seeds', nargs='*')
    ap.add_argument('--per-group', type=int, default=100)
    ap.add_argument('--seed', type=int, default=20261217)
    ap.add_argument('--jobs', type=int, default=3)
    ap.add_argument('--groups', default='')
    a = ap.parse_args()
    only = set(g for g in a.groups.split(',') if g)
    rng = random.Random(a.seed)
    seeds = seeds_of(a.seeds or DEFAULT_SEEDS)
    os.makedirs(a.out, exist_ok=True)
    jobs = []
    for g in sorted(seeds):
        files = seeds[g]
        for i in range(a.per_group):
            src = files[i % len(files)]
            with open(src, 'rb') as f:
                data, kind = mutate(rng, f.read())
            if only and g not in only:
                continue
            ext = src.rsplit('.', 1)[-1]
            path = os.path.join(a.out, '%s-%03d-%s.%s' % (g, i, kind, ext))
            with open(path, 'wb') as f:
                f.write(data)
            jobs.append((g, src, path))
    clean = {}
    lock = threading.Lock()

    def clean_refs(g, src):
        """The reference decoders that read the seed cleanly."""
        with lock:
            if (g, src) in clean:
                return clean[(g, src)]
        try:
            refs = {name for name, said in ref_checks(g, src).items() if name != 'notes' and not said}
        except Exception:
            refs = set()
        with lock:
            clean[(g, src)] = refs
        return refs

    def one(job):
        g, src, path = job
        rc, err, secs, stopped, mem = run_ours(a.iedump, path, path + '.pam')
        silent = ''
        notes = False
        refs = clean_refs(g, src) if rc == 0 and 'warning' not in err else set()
        if refs:
            try:
                said = ref_checks(g, path)
                silent = '; '.join('%s: %s' % (n, said[n]) for n in sorted(refs) if said[n])
                notes = not silent and said.get('notes', False)
            except Exception:
                pass
        return g, src, path, rc, err, secs, stopped, mem, silent, notes

    rows = collections.defaultdict(collections.Counter)
    slow = []
    with open(os.path.join(a.out, 'details.tsv'), 'w') as details, \
            concurrent.futures.ThreadPoolExecutor(a.jobs) as ex:
        for g, src, path, rc, err, secs, stopped, mem, silent, notes in ex.map(one, jobs):
            r = rows[g]
            r['mutants'] += 1
            san = 'ERROR: AddressSanitizer' in err or 'runtime error:' in err or 'LeakSanitizer' in err
            if rc == 0 and not san:
                r['loaded'] += 1
            elif rc == 1 and not san:
                r['refused'] += 1
            else:
                r['other'] += 1
            if mem > 256 << 20:
                r['over 256 MB'] += 1
            if secs > 2 or stopped:
                r['over 2 s in the run'] += 1
                slow.append((g, src, path))
            if silent:
                r['silent'] += 1
            if notes:
                r['notes'] += 1
            last = err.strip().splitlines()[-1][:200] if err.strip() else ''
            details.write('%s\t%s\t%d\t%.2f\t%d\t%s\t%s\n' % (g, os.path.basename(path), rc, secs, mem >> 20,
                                                            'SILENT ' + silent if silent else
                                                            'NOTES' if notes else '', last))
    # The slow ones again, one at a time, against their seeds.
    for g, src, path in slow:
        mutant = run_ours(a.iedump, path, path + '.pam')
        seed = run_ours(a.iedump, src, path + '.seed.pam')
        if mutant[3] or (mutant[2] > 2 and mutant[2] > 2 * seed[2]):
            rows[g]['over 2 s'] += 1
            print('slow: %s %.2f s (seed %.2f s)' % (os.path.basename(path), mutant[2], seed[2]), file=sys.stderr)
    cols = ['mutants', 'loaded', 'refused', 'other', 'over 2 s', 'over 256 MB', 'silent', 'notes']
    print('| group | mutants | loaded | refused | other exit | over 2 s | over 256 MB | '
          'shown without a warning where a reference decoder warns or refuses | reference notes only |')
    print('|---|---|---|---|---|---|---|---|---|')
    total = collections.Counter()
    for g in sorted(rows):
        total.update(rows[g])
        print('| %s | %s |' % (g, ' | '.join(str(rows[g][c]) for c in cols)))
    print('| total | %s |' % ' | '.join(str(total[c]) for c in cols))
    print('(over 2 s in the run, before timing alone: %d)' % total['over 2 s in the run'])


if __name__ == '__main__':
    sys.exit(main())
