"""Reads the files out of a compiled Qt resource bundle (.rcc).

Layout (big endian): "qres", format version, then the offsets of the tree,
the data and the names. Tree nodes are 14 bytes (version 1) or 22 bytes
(version 2 and later, with a modification time): name offset, flags, then
for a directory its child count and first child, for a file its locale and
data offset. A file's data is its 4-byte size and the bytes, zlib-compressed
(with a 4-byte size in front) when flag 1 is set. A name is its 2-byte
length, a 4-byte hash and UTF-16 characters.

  files(path) -> {"dir/name.ext": bytes}
"""
import struct
import zlib

_COMPRESSED, _DIRECTORY, _ZSTD = 1, 2, 4


def files(path):
    blob = open(path, "rb").read()
    if blob[:4] != b"qres":
        raise ValueError("%s: not a Qt resource bundle" % path)
    version, tree, data, names = struct.unpack(">IIII", blob[4:20])
    node = 22 if version >= 2 else 14

    def name(off):
        n, = struct.unpack(">H", blob[names + off:names + off + 2])
        return blob[names + off + 6:names + off + 6 + 2 * n].decode("utf-16-be")

    out = {}

    def walk(i, prefix):
        p = tree + i * node
        name_off, flags = struct.unpack(">IH", blob[p:p + 6])
        nm = name(name_off) if i else ""
        if flags & _DIRECTORY:
            count, first = struct.unpack(">II", blob[p + 6:p + 14])
            for k in range(count):
                walk(first + k, prefix + nm + "/" if nm else prefix)
            return
        _, _, doff = struct.unpack(">HHI", blob[p + 6:p + 14])
        q = data + doff
        size, = struct.unpack(">I", blob[q:q + 4])
        raw = blob[q + 4:q + 4 + size]
        if flags & _ZSTD:
            return          # no zstd reader in the standard library
        if flags & _COMPRESSED:
            raw = zlib.decompress(raw[4:])
        out[prefix + nm] = raw

    walk(0, "")
    return out
