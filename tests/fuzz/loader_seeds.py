#!/usr/bin/env python3
"""Writes the seed corpus of the loader_list fuzz target: another process's memory (a PEB, its
loader data and a load-order list of 32-bit entries), well-formed and in the shapes a program
can give its own list: a Flink ring that never returns to the head, an entry that points at
itself, a list longer than the entry cap, a core-module entry forged into the Blink chain only,
and one forged and linked both ways. The first byte of each seed is the entry cap less one.
Run from anywhere; writes into corpus/loader_list/."""
import os
import struct

BASE = 0x10000           # where the fuzz target maps the memory
LDR = BASE + 0x40        # loader data; its load-order head at +0x0C
HEAD = LDR + 0x0C
IMAGE = 0x400000
ENTRY_BYTES = 0x2C
STRIDE = 0x80            # an entry, then its name
CORE = "C:\\windows\\system32\\MorvinCore.dll"


def entry_at(i):
    return BASE + 0x80 + i * STRIDE


def memory(names, cap=255, spoil=None):
    """The memory of a process whose list holds `names` (the image first), linked both ways."""
    n = len(names)
    size = entry_at(n) - BASE + len(CORE) * 2 + 0x40
    m = bytearray(size)

    def put32(at, v):
        struct.pack_into("<I", m, at - BASE, v)

    put32(BASE + 0x08, IMAGE)
    put32(BASE + 0x0C, LDR)
    put32(HEAD, entry_at(0) if n else HEAD)
    put32(HEAD + 4, entry_at(n - 1) if n else HEAD)
    for i, name in enumerate(names):
        e = entry_at(i)
        put32(e, entry_at(i + 1) if i + 1 < n else HEAD)
        put32(e + 4, entry_at(i - 1) if i > 0 else HEAD)
        put32(e + 0x18, IMAGE if i == 0 else 0x10000000 + i * 0x10000)
        text = name.encode("utf-16-le")[: STRIDE - ENTRY_BYTES]
        struct.pack_into("<HHI", m, e + 0x24 - BASE, len(text), len(text) + 2, e + ENTRY_BYTES)
        m[e + ENTRY_BYTES - BASE:e + ENTRY_BYTES - BASE + len(text)] = text
    if spoil:
        spoil(put32, n)
    return bytes([cap]) + bytes(m)


def forged(both_ways):
    """A fake core-module entry at the tail, in the Blink chain only or linked both ways."""
    real = ["C:\\app\\app.exe", "C:\\windows\\system32\\ntdll.dll", "C:\\windows\\system32\\kernel32.dll"]
    names = real + [CORE]

    def spoil(put32, n):
        fake, tail = entry_at(n - 1), entry_at(n - 2)
        put32(tail, fake if both_ways else HEAD)

    return memory(names, spoil=spoil)


modules = ["C:\\app\\app.exe", "C:\\windows\\system32\\ntdll.dll", "C:\\windows\\system32\\kernel32.dll", CORE]
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "loader_list")
os.makedirs(here, exist_ok=True)
seeds = {
    "well_formed": memory(modules),
    "without_core": memory(modules[:3]),
    # The tail's Flink leads to the first entry: a Flink walk never meets the head again.
    "flink_ring": memory(modules, spoil=lambda put32, n: put32(entry_at(n - 1), entry_at(0))),
    # An entry whose links both point at itself.
    "self_linked": memory(modules, spoil=lambda put32, n: (put32(entry_at(1), entry_at(1)),
                                                           put32(entry_at(1) + 4, entry_at(1)))),
    # Twenty-six entries under a cap of sixteen: the walk gives up at the cap.
    "longer_than_cap": memory(modules[:1] + ["C:\\m%02d.dll" % i for i in range(24)] + [CORE], cap=15),
    "blink_only_forgery": forged(False),
    "linked_forgery": forged(True),
}
for name, data in seeds.items():
    with open(os.path.join(here, name + ".bin"), "wb") as f:
        f.write(data)
