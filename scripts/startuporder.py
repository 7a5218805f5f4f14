#!/usr/bin/env python3
"""Writes the start-up order of a program's functions as a linker script.

    scripts/startuporder.py PROGRAM OUTPUT.ld -- ARGS...

runs PROGRAM ARGS... under callgrind (valgrind), takes the functions of
PROGRAM itself that ran and writes OUTPUT.ld: one output section, placed
before .text, holding those functions' sections (the build compiles every
function into a section of its own). A process maps its code a window of
pages at a time on first use; with the code of a start gathered in a few
windows it takes far fewer faults than with it spread over the whole text.

A function renamed or removed since the script was written is only missing
from the group (the linker skips a name that matches nothing); a new one on
the start-up path lands in .text as before. Run it again after larger
changes of the start-up path, e.g. on the release build's iedump:

    scripts/startuporder.py build/release/bin/iedump bench/iedump-startup.ld \\
        -- fuzz/corpus/png/basn2c08.png /dev/null
"""
import os
import re
import subprocess
import sys
import tempfile


def program_functions(program):
    """The names of the functions defined in PROGRAM's code."""
    nm = subprocess.run(["nm", "--defined-only", program], check=True, stdout=subprocess.PIPE, text=True)
    names = set()
    for line in nm.stdout.splitlines():
        parts = line.split()
        # Only names a linker script can spell (no symbol versions).
        if len(parts) == 3 and parts[1] in "tTwW" and re.fullmatch(r"[A-Za-z0-9_.$]+", parts[2]):
            names.add(parts[2])
    return names


def executed_functions(program, args):
    """The functions of PROGRAM that ran. Taken by name: valgrind may not
    tell the program's code from an unknown object's once it lies in two
    sections (as it does after a build with this script's output)."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        run = subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no", "--compress-strings=no",
                              "--callgrind-out-file=" + out, program] + args,
                             check=False, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if run.returncode != 0:
            sys.exit("startuporder: %s ended with %d under valgrind:\n%s" % (program, run.returncode, run.stderr))
        ran = set()
        with open(out) as f:
            for line in f:
                if line.startswith("fn="):
                    ran.add(line[3:].strip())
        return ran & program_functions(program)


def section_patterns(name):
    """The input sections a function named NAME may be compiled into."""
    if name.startswith("_GLOBAL__sub_I_"):
        return [".text.startup." + name]
    if name.endswith(".cold"):
        return [".text.unlikely." + name[:-len(".cold")]]
    bodies = {name}
    # Complete and base constructors/destructors share one body, whose
    # section carries the base object's name.
    base = re.sub(r"([CD])1(?=[EI])", r"\g<1>2", name, count=1)
    bodies.add(base)
    # main and what only start-up code calls go to .text.startup.
    return [prefix + b for b in sorted(bodies) for prefix in (".text.", ".text.startup.")]


def main():
    if len(sys.argv) < 4 or sys.argv[3] != "--":
        sys.exit(__doc__)
    program, output, args = sys.argv[1], sys.argv[2], sys.argv[4:]
    names = executed_functions(program, args)
    if not names:
        sys.exit("startuporder: no function of %s ran (is valgrind installed?)" % program)
    patterns = sorted({p for n in names for p in section_patterns(n)})
    with open(output, "w") as f:
        f.write("/* The functions %s runs at start-up and on a small file, gathered\n"
                "   before .text; written by scripts/startuporder.py. */\n" % os.path.basename(program))
        f.write("SECTIONS\n{\n  .text.startorder :\n  {\n")
        # The start files' code (_start, the constructor and destructor
        # walks), whose sections have no function's name.
        f.write("    *crt1.o(.text)\n    *crtbegin*.o(.text)\n")
        for p in patterns:
            f.write("    *(%s)\n" % p)
        f.write("  }\n}\nINSERT BEFORE .text;\n")
    print("startuporder: %d functions, %d sections -> %s" % (len(names), len(patterns), output))


if __name__ == "__main__":
    main()
