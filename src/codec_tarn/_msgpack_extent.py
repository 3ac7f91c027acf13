"""Where the first MessagePack value in a byte string ends.

`msgpack_ext.unpack` decodes the first value and ignores what follows; the
converter needs to know how much followed. This walks headers only (no
values are built), iteratively, so hostile nesting costs no stack.
"""

from __future__ import annotations

_BE = "big"
_ENDS_INSIDE = "MessagePack data ends inside the first value"


def _headers() -> list[tuple[int, int, int]]:
    """Per first byte: (bytes of fixed payload, bytes of length field, items per count).

    A value is the header byte, then a length field of that many bytes (0 if
    none), then `fixed` payload bytes, plus the length times 1 for str/bin
    (times 0 for arrays/maps, whose count instead adds `items per count`
    children). ext adds one type byte to its payload.
    """
    table: list[tuple[int, int, int]] = [(-1, 0, 0)] * 256  # -1: never used
    for b in range(0x00, 0x80):
        table[b] = (0, 0, 0)  # positive fixint
    for b in range(0xE0, 0x100):
        table[b] = (0, 0, 0)  # negative fixint
    for b in range(0x80, 0x90):
        table[b] = (0, 0, 2)  # fixmap: count in the low bits
    for b in range(0x90, 0xA0):
        table[b] = (0, 0, 1)  # fixarray
    for b in range(0xA0, 0xC0):
        table[b] = (b & 0x1F, 0, 0)  # fixstr
    table[0xC0] = table[0xC2] = table[0xC3] = (0, 0, 0)  # nil, false, true
    for tag, size in ((0xC4, 1), (0xC5, 2), (0xC6, 4), (0xD9, 1), (0xDA, 2), (0xDB, 4)):
        table[tag] = (0, size, 0)  # bin, str: length then bytes
    for tag, size in ((0xC7, 1), (0xC8, 2), (0xC9, 4)):
        table[tag] = (1, size, 0)  # ext: length, type byte, data
    for tag, size in ((0xCA, 4), (0xCB, 8), (0xCC, 1), (0xCD, 2), (0xCE, 4), (0xCF, 8),
                      (0xD0, 1), (0xD1, 2), (0xD2, 4), (0xD3, 8)):
        table[tag] = (size, 0, 0)  # float, uint, int
    for tag, size in ((0xD4, 1), (0xD5, 2), (0xD6, 4), (0xD7, 8), (0xD8, 16)):
        table[tag] = (1 + size, 0, 0)  # fixext: type byte and data
    table[0xDC], table[0xDD] = (0, 2, 1), (0, 4, 1)  # array 16/32
    table[0xDE], table[0xDF] = (0, 2, 2), (0, 4, 2)  # map 16/32
    return table


_HEADERS = _headers()
# Whole size of a value that has no length field and no children (scalars, fixstr), else 0.
_SIMPLE = [1 + fixed if fixed >= 0 and not length_size and not per_count else 0
           for fixed, length_size, per_count in _HEADERS]


def first_value_end(data: bytes | bytearray | memoryview) -> int:
    """Offset just past the first complete value of `data`.

    Raises ValueError when `data` ends inside that value or holds the
    never-used byte 0xC1 within it.
    """
    size = len(data)
    pos = 0
    pending = 1  # values still to skip; containers add their children
    simple, headers = _SIMPLE, _HEADERS
    try:
        while pending:
            tag = data[pos]
            step = simple[tag]
            if step:  # most values: one lookup
                pos += step
                pending -= 1
                continue
            fixed, length_size, per_count = headers[tag]
            if fixed < 0:
                raise ValueError(f"byte 0x{tag:02X} at offset {pos} is not a MessagePack type")
            pos += 1
            pending -= 1
            if length_size:
                if pos + length_size > size:
                    raise ValueError(_ENDS_INSIDE)
                count = int.from_bytes(data[pos:pos + length_size], _BE)
                pos += length_size
            else:
                count = tag & 0x0F
            if per_count:
                pending += per_count * count
            else:
                pos += fixed + count
    except IndexError:
        pending = 1
    if pending or pos > size:
        raise ValueError(_ENDS_INSIDE)
    return pos
