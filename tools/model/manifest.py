"""Weight manifest: the file a trained (or placeholder) model is kept in.

Format, little endian:
    8 bytes   magic b"VQWMAN1\\n"
    uint32    record count
    per record:
        uint16  name length, then the name (ASCII)
        uint8   value type: 0 float32, 1 IEEE half
        uint8   number of dims (4)
        4 x int32  dims n, h, w, c
        n*h*w*c values in layout 1 order: element (n, c, h, w) at
        ((n*C + c)*H + h)*W + w

Only the standard library is needed to read and write it.
"""

from array import array
from collections import OrderedDict
import struct
import sys

MAGIC = b"VQWMAN1\n"
_DTYPES = {"f32": (0, 4, "f"), "f16": (1, 2, "e")}
_CODES = {0: (4, "f"), 1: (2, "e")}


def _values_as_list(values):
    if hasattr(values, "tolist"):
        values = values.reshape(-1).tolist() if hasattr(values, "reshape") else values.tolist()
    return values


def write_manifest(path, entries, dtype="f16"):
    """entries: mapping name -> (dims (n, h, w, c), flat values)."""
    code, size, fmt = _DTYPES[dtype]
    with open(path, "wb") as f:
        f.write(MAGIC)
        f.write(struct.pack("<I", len(entries)))
        for name, (dims, values) in entries.items():
            dims = tuple(int(d) for d in dims)
            if len(dims) != 4:
                raise ValueError("%s: four dims expected" % name)
            values = _values_as_list(values)
            count = dims[0] * dims[1] * dims[2] * dims[3]
            if len(values) != count:
                raise ValueError("%s: %d values for dims %s" % (name, len(values), dims))
            raw = name.encode("ascii")
            f.write(struct.pack("<H", len(raw)) + raw)
            f.write(struct.pack("<BB4i", code, 4, *dims))
            if fmt == "e":
                data = struct.pack("<%de" % count, *values)
            else:
                data = array("f", values)
                if sys.byteorder != "little":
                    data.byteswap()
                data = data.tobytes()
            f.write(data)


def read_manifest(path):
    """Returns an OrderedDict name -> (dims, list of floats)."""
    with open(path, "rb") as f:
        blob = f.read()
    if blob[:8] != MAGIC:
        raise ValueError("%s: not a weight manifest" % path)
    (count,) = struct.unpack_from("<I", blob, 8)
    pos = 12
    out = OrderedDict()
    for _ in range(count):
        (nlen,) = struct.unpack_from("<H", blob, pos)
        pos += 2
        name = blob[pos:pos + nlen].decode("ascii")
        pos += nlen
        code, ndims = struct.unpack_from("<BB", blob, pos)
        pos += 2
        if ndims != 4 or code not in _CODES:
            raise ValueError("%s: bad record header for %s" % (path, name))
        dims = struct.unpack_from("<4i", blob, pos)
        pos += 16
        if min(dims) <= 0:
            raise ValueError("%s: bad dims %s for %s" % (path, dims, name))
        count_v = dims[0] * dims[1] * dims[2] * dims[3]
        size, fmt = _CODES[code]
        end = pos + count_v * size
        if end > len(blob):
            raise ValueError("%s: truncated at %s" % (path, name))
        values = list(struct.unpack_from("<%d%s" % (count_v, fmt), blob, pos))
        pos = end
        if name in out:
            raise ValueError("%s: %s appears twice" % (path, name))
        out[name] = (tuple(dims), values)
    if pos != len(blob):
        raise ValueError("%s: trailing bytes" % path)
    return out
