#!/usr/bin/env python3
"""Writes the seed corpora of the entry and archive fuzz targets (run once at authoring time; the bytes are
committed). Small encoders for the legacy methods stand in for old archivers: they use only the simplest
forms of each format, which is all a seed needs."""
import io
import os
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


class Bits:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, value, n):  # low bits first
        for i in range(n):
            self.acc |= ((value >> i) & 1) << self.n
            self.n += 1
            if self.n == 8:
                self.out.append(self.acc)
                self.acc = self.n = 0

    def code(self, value, n):  # most significant bit first
        for i in range(n - 1, -1, -1):
            self.put((value >> i) & 1, 1)

    def done(self):
        if self.n:
            self.out.append(self.acc)
            self.acc = self.n = 0
        return bytes(self.out)


def shrink(data):
    """LZW with 9-bit codes only (inputs short enough that the table never needs a wider code)."""
    table = {bytes([i]): i for i in range(256)}
    nxt = 257
    bits = Bits()
    w = b''
    for c in data:
        wc = w + bytes([c])
        if wc in table:
            w = wc
            continue
        bits.put(table[w], 9)
        assert nxt < 512
        table[wc] = nxt
        nxt += 1
        w = bytes([c])
    if w:
        bits.put(table[w], 9)
    return bits.done()


def reduce_(tokens, factor):
    """Empty follower sets (every byte is 8 plain bits), literals and DLE-coded matches (length, distance)."""
    bits = Bits()
    for _ in range(256):
        bits.put(0, 6)
    mask = (1 << (8 - factor)) - 1
    for t in tokens:
        if isinstance(t, int):
            bits.put(t, 8)
            if t == 0x90:
                bits.put(0, 8)
            continue
        length, dist = t
        l = length - 3
        d = dist - 1
        v = ((d >> 8) << (8 - factor)) | min(l, mask)
        bits.put(0x90, 8)
        bits.put(v, 8)
        if l >= mask:
            bits.put(l - mask, 8)
        bits.put(d & 0xFF, 8)
    return bits.done()


def implode(tokens, big_window=False, literal_tree=False):
    """Length and distance trees of 64 codes of 6 bits each; literals as 8 plain bits, or with literal_tree
    through a third tree of 256 codes of 8 bits. Codes go into the stream complemented."""
    tree = bytes([3, 0xF5, 0xF5, 0xF5, 0xF5])  # 4 pairs of (16 x length 6)
    head = (bytes([15]) + bytes([0xF7]) * 16 if literal_tree else b'') + tree + tree
    bits = Bits()
    low = 7 if big_window else 6
    for t in tokens:
        if isinstance(t, int):
            bits.put(1, 1)
            if literal_tree:
                bits.code(~t & 255, 8)
            else:
                bits.put(t, 8)
            continue
        length, dist = t
        d = dist - 1
        bits.put(0, 1)
        bits.put(d & ((1 << low) - 1), low)
        bits.code(~(d >> low) & 63, 6)  # codes are stored complemented
        v = length - (3 if literal_tree else 2)
        bits.code(~min(v, 63) & 63, 6)
        if v >= 63:
            bits.put(v - 63, 8)
    return head + bits.done()


def expand(tokens):
    out = bytearray()
    for t in tokens:
        if isinstance(t, int):
            out.append(t)
        else:
            length, dist = t
            for _ in range(length):
                out.append(out[-dist])
    return bytes(out)


def deflate(data, level=9, strategy=zlib.Z_DEFAULT_STRATEGY):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
    return c.compress(data) + c.flush()


def entry_seed(name, selector, data_stream, plain, flags=0):
    # method selector, flags, modes (exact CompSize, raw UncompSize), delta, CompSize, UncompSize, CRC, data
    head = struct.pack('<BHBbIII', selector, flags, 4, 0, len(data_stream), len(plain), zlib.crc32(plain))
    with open(os.path.join(HERE, 'entry', 'corpus', name), 'wb') as f:
        f.write(head + data_stream)


def zip_with(entries):
    """A ZIP archive from (name, method, flags, stream, plain) tuples."""
    out = bytearray()
    central = bytearray()
    for name, method, flags, stream, plain in entries:
        off = len(out)
        crc = zlib.crc32(plain)
        out += struct.pack('<IHHHIIIIHH', 0x04034B50, 10, flags, method, 0x58216000, crc, len(stream), len(plain),
                           len(name), 0) + name + stream
        central += struct.pack('<IHHHHIIIIHHHHHII', 0x02014B50, 10, 20, flags, method, 0x58216000, crc,
                               len(stream), len(plain), len(name), 0, 0, 0, 0, 0x20, off) + name
    dir_off = len(out)
    out += central
    out += struct.pack('<IHHHHIIH', 0x06054B50, 0, 0, len(entries), len(entries), len(central), dir_off, 0)
    return bytes(out)


def main():
    os.makedirs(os.path.join(HERE, 'entry', 'corpus'), exist_ok=True)
    os.makedirs(os.path.join(HERE, 'archive', 'corpus'), exist_ok=True)
    text = b'Nubilon weather components, version 3.2\r\n' * 4
    lz = [ord(c) for c in 'abc'] + [(9, 3)] + [ord(c) for c in 'xyz\x90'] + [(20, 7)]
    lz_plain = expand(lz)
    assert len(set(shrink(text))) > 1

    entry_seed('stored', 0, text, text)
    entry_seed('shrunk', 1, shrink(text), text)
    for factor in range(1, 5):
        entry_seed('reduced%d' % factor, 1 + factor, reduce_(lz, factor), lz_plain)
    entry_seed('imploded-4k', 6, implode(lz), lz_plain)
    entry_seed('imploded-8k', 6, implode(lz, True), lz_plain, flags=2)
    entry_seed('imploded-4k-3trees', 6, implode(lz, False, True), lz_plain, flags=4)
    entry_seed('imploded-8k-3trees', 6, implode(lz, True, True), lz_plain, flags=6)
    entry_seed('deflated-dynamic', 7, deflate(text * 20), text * 20)
    entry_seed('deflated-fixed', 7, deflate(text, strategy=zlib.Z_FIXED), text)
    entry_seed('deflated-stored-block', 8, deflate(text, level=0), text)
    # Sizes after the data: a descriptor with its signature follows the stream.
    stream = deflate(text)
    desc = struct.pack('<IIII', 0x08074B50, zlib.crc32(text), len(stream), len(text))
    head = struct.pack('<BHBbIII', 7, 8, 3, 0, 0, 0, 0)
    with open(os.path.join(HERE, 'entry', 'corpus', 'deflated-descriptor'), 'wb') as f:
        f.write(head + stream + desc)

    legacy = zip_with([
        (b'docs/readme.txt', 1, 0, shrink(text), text),
        (b'reduced.bin', 5, 0, reduce_(lz, 4), lz_plain),
        (b'imploded.bin', 6, 0, implode(lz), lz_plain),
        (b'stored.txt', 0, 0, text, text),
    ])
    with open(os.path.join(HERE, 'archive', 'corpus', 'legacy-methods.zip'), 'wb') as f:
        f.write(legacy)
    traversal = zip_with([
        (b'ok.txt', 0, 0, b'fine\n', b'fine\n'),
        (b'../outside.txt', 0, 0, b'bad\n', b'bad\n'),
    ])
    with open(os.path.join(HERE, 'archive', 'corpus', 'traversal.zip'), 'wb') as f:
        f.write(traversal)
    mixed = zip_with([
        (b'a/b/c.txt', 8, 0, deflate(text), text),
        (b'a/empty/', 0, 0, b'', b''),
        (b'A/B/c.txt', 0, 0, b'other\n', b'other\n'),
        (b'bad-crc.txt', 0, 0, b'abc', b'abd'),
        (b'secret.txt', 0, 1, b'xxxx', b'xxxx'),
        (b'method9.bin', 9, 0, b'....', b'....'),
    ])
    with open(os.path.join(HERE, 'archive', 'corpus', 'mixed-results.zip'), 'wb') as f:
        f.write(mixed)
    # What the zip command writes when it streams (data descriptors), and an ordinary archive of it.
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, 'notes.txt')
        with open(src, 'wb') as f:
            f.write(text * 8)
        out = os.path.join(tmp, 'streamed.zip')
        subprocess.run('zip -q - notes.txt | cat > %s' % out,
                       shell=True, cwd=tmp, check=True)
        with open(out, 'rb') as f, open(os.path.join(HERE, 'archive', 'corpus', 'streamed.zip'), 'wb') as g:
            g.write(f.read())
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, 'w') as z:
            z.writestr('bin/tool.dat', bytes(range(256)) * 4, compress_type=zipfile.ZIP_DEFLATED)
            z.writestr('bin/', b'')
            z.writestr('top.txt', text, compress_type=zipfile.ZIP_STORED)
        with open(os.path.join(HERE, 'archive', 'corpus', 'python.zip'), 'wb') as f:
            f.write(buf.getvalue())


if __name__ == '__main__':
    sys.exit(main())
