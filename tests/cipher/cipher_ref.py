#!/usr/bin/python3
# Independent reference of the image cipher, written from the written rules
# alone (not from the C++ code): reads one JSON job on stdin and prints
# "key <hex>", "draws <n> <n> ..." (when asked) and one "row <hex>" line per
# row, plane after plane.
#   {"passkey": "<hex bytes>", "alg": 0|1, "decrypt": bool, "L": n,
#    "planes": [["<hex row>", ...], ...]}
# Every plane is a separate pass with the same key (pixels, then alpha).
import json
import struct
import sys

M = 0xFFFFFFFF
DELTA = 0x9E3779B9


def key128(passkey):
    k = [0, 0, 0, 0]
    mul = [8199, 16399, 32799, 65599]
    for c in passkey:
        k = [(k[i] * mul[i] + c) & M for i in range(4)]
    return struct.pack('<4I', *k)


def f(v, ka, kb, s):
    t = ((v << 4) & M) + ka & M
    t ^= v
    t = (t + s) & M
    t ^= v >> 5
    return (t + kb) & M


def enc(block, k):
    a, b = struct.unpack('<2I', block)
    s = 0
    for _ in range(32):
        s = (s + DELTA) & M
        a = (a + f(b, k[0], k[1], s)) & M
        b = (b + f(a, k[2], k[3], s)) & M
    return struct.pack('<2I', a, b)


def dec(block, k):
    a, b = struct.unpack('<2I', block)
    s = (32 * DELTA) & M
    for _ in range(32):
        b = (b - f(a, k[2], k[3], s)) & M
        a = (a - f(b, k[0], k[1], s)) & M
        s = (s - DELTA) & M
    return struct.pack('<2I', a, b)


class XorShift:
    def __init__(self, x, y, z, w):
        self.x, self.y, self.z, self.w = x, y, z, w

    def next(self):
        t = (self.x ^ (self.x << 11)) & M
        self.x, self.y, self.z = self.y, self.z, self.w
        self.w = (self.w ^ (self.w >> 19) ^ t ^ (t >> 8)) & M
        return self.w


def plane(rows, key, alg, decrypt, length):
    words = struct.unpack('<4I', key)
    gen = XorShift(*words)
    fn = dec if decrypt else enc
    out = []
    for row in rows:
        r = bytearray(row)
        pos = 0
        while pos < length:
            n = min(8, length - pos)
            if n == 8:
                k = [gen.next() for _ in range(4)] if alg == 1 else words
                r[pos:pos + 8] = fn(bytes(r[pos:pos + 8]), k)
            else:
                for i in range(n):
                    r[pos + i] ^= key[i]
            pos += n
        out.append(r.hex())
    return out


def main():
    job = json.load(sys.stdin)
    key = key128(bytes.fromhex(job['passkey']))
    print('key', key.hex())
    if job.get('draws'):
        g = XorShift(123456789, 362436069, 521288629, 88675123)
        print('draws', *[g.next() for _ in range(job['draws'])])
    for p in job['planes']:
        for r in plane([bytes.fromhex(r) for r in p], key, job['alg'], job['decrypt'], job['L']):
            print('row', r)


main()
