#!/usr/bin/env python3
"""Writes the seed corpus of the version_resource fuzz target: small PE images with a resource
section holding a version block (one and two string tables, several languages, a MUI type), and
a bare version block, and images whose version data points outside them. Run from anywhere;
writes into corpus/version_resource/. version_entries() and malformed() are also what the
end-to-end run uses to spoil a built program's version resource."""
import os
import struct


def block(key, value=b"", wtype=1, children=b"", value_len=None):
    k = (key + "\0").encode("utf-16-le")
    head = 6 + len(k)
    pad = (-head) % 4
    vl = value_len if value_len is not None else (len(value) // 2 if wtype else len(value))
    body = k + b"\0" * pad + value + b"\0" * ((-len(value)) % 4) + children
    return struct.pack("<HHH", 6 + len(body), vl, wtype) + body


def text(key, value):
    return block(key, (value + "\0").encode("utf-16-le"))


def version(tables, translations):
    fixed = struct.pack("<13I", 0xFEEF04BD, 0x10000, 0x10002, 3, 0x10002, 3, 0x3F, 0, 4, 1, 0, 0, 0)
    sfi = block("StringFileInfo", children=b"".join(
        block(name, children=b"".join(text(k, v) for k, v in fields)) for name, fields in tables))
    vfi = block("VarFileInfo", children=block("Translation", b"".join(struct.pack("<HH", *t) for t in translations), 0))
    return block("VS_VERSION_INFO", fixed, 0, sfi + vfi)


def pe(resources):
    """resources: list of (type, name, language, data); type may be a str (a named type)."""
    rsrc_rva = 0x1000
    types = {}
    for t, n, l, d in resources:
        types.setdefault(t, {}).setdefault(n, []).append((l, d))
    named = sorted((t for t in types if isinstance(t, str)))
    ids = sorted((t for t in types if not isinstance(t, str)))
    out = bytearray()
    fixups = []

    def directory(entries):
        n_named = sum(1 for e in entries if isinstance(e[0], str))
        at = len(out)
        out.extend(struct.pack("<IIHHHH", 0, 0, 0, 0, n_named, len(entries) - n_named))
        slots = []
        for e in entries:
            slots.append(len(out))
            out.extend(b"\0" * 8)
        return at, slots

    strings = []
    root, slots = directory([(t,) for t in named + ids])
    for slot, t in zip(slots, named + ids):
        sub, sub_slots = directory([(n,) for n in sorted(types[t])])
        fixups.append((slot, t, sub | 0x80000000))
        for s2, n in zip(sub_slots, sorted(types[t])):
            langs = sorted(types[t][n])
            lang_dir, lang_slots = directory([(l,) for l, _ in langs])
            struct.pack_into("<II", out, s2, n, lang_dir | 0x80000000)
            for s3, (l, d) in zip(lang_slots, langs):
                struct.pack_into("<I", out, s3, l)
                fixups.append((s3 + 4, None, ("data", d)))
    for slot, t, to in [f for f in fixups if f[1] is not None or not isinstance(f[2], tuple)]:
        if isinstance(t, str):
            strings.append((slot, t))
            struct.pack_into("<I", out, slot + 4, to)
        else:
            struct.pack_into("<II", out, slot, t, to)
    for slot, t in strings:
        at = len(out)
        s = t.encode("utf-16-le")
        out.extend(struct.pack("<H", len(t)) + s + b"\0" * ((-(2 + len(s))) % 4))
        struct.pack_into("<I", out, slot, at | 0x80000000)
    for slot, _, (_, d) in [f for f in fixups if f[1] is None and isinstance(f[2], tuple)]:
        entry = len(out)
        out.extend(b"\0" * 16)
        struct.pack_into("<I", out, slot, entry)
        data_at = len(out)
        out.extend(d + b"\0" * ((-len(d)) % 4))
        struct.pack_into("<II", out, entry, rsrc_rva + data_at, len(d))
    raw = bytes(out) + b"\0" * ((-len(out)) % 512)

    dos = bytearray(64)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 64)
    fh = struct.pack("<4sHHIIIHH", b"PE\0\0", 0x14C, 1, 0, 0, 0, 224, 0x0102)
    opt = bytearray(224)
    struct.pack_into("<H", opt, 0, 0x10B)
    struct.pack_into("<I", opt, 92, 16)
    struct.pack_into("<II", opt, 96 + 16, rsrc_rva, len(out))
    sec = struct.pack("<8sIIIIIIHHI", b".rsrc", len(out), rsrc_rva, len(raw), 512, 0, 0, 0, 0, 0x40000040)
    head = bytes(dos) + fh + bytes(opt) + sec
    return head + b"\0" * (512 - len(head)) + raw


def version_entries(image):
    """Where the version resource's language entries lie in a PE image's bytes: a list of
    (offset of the language entry's data-entry field, offset of the data entry), per language."""
    pe_at = struct.unpack_from("<I", image, 0x3C)[0]
    sections, optional_bytes = struct.unpack_from("<H", image, pe_at + 6)[0], struct.unpack_from("<H", image, pe_at + 20)[0]
    opt = pe_at + 24
    magic = struct.unpack_from("<H", image, opt)[0]
    rsrc_rva = struct.unpack_from("<I", image, opt + (96 if magic == 0x10B else 112) + 16)[0]
    table = opt + optional_bytes
    base = None
    for i in range(sections):
        rva, raw_bytes, raw_at = struct.unpack_from("<III", image, table + i * 40 + 12)
        if rva <= rsrc_rva < rva + raw_bytes:
            base = raw_at + rsrc_rva - rva
    if base is None:
        raise ValueError("no resource section")

    def find(directory, wanted):
        named, ids = struct.unpack_from("<HH", image, base + directory + 12)
        for i in range(named + ids):
            entry = base + directory + 16 + i * 8
            name, to = struct.unpack_from("<II", image, entry)
            if wanted is None or name == wanted:
                yield entry, to

    out = []
    for _, names in find(0, 16):
        for _, langs in find(names & 0x7FFFFFFF, 1):
            for entry, data in find(langs & 0x7FFFFFFF, None):
                out.append((entry + 4, base + data))
    return out


# The malformed shapes: (language index, what is written where) over an image's version entries.
MALFORMED = {
    "data_offset": ("data", 0, 0x7FFF0000),          # the data's RVA far outside the image
    "data_size_7fffffff": ("data", 4, 0x7FFFFFFF),   # its size beyond the section
    "data_size_ffffffff": ("data", 4, 0xFFFFFFFF),
    "language_offset": ("language", 0, 0x7FFFFFF0),  # the language entry's data entry past the image
}


def malformed(image, shape, language=0):
    """A copy of `image` with one of its version entries spoilt as MALFORMED[shape] says."""
    out = bytearray(image)
    field, delta, value = MALFORMED[shape]
    language_field, data_entry = version_entries(image)[language]
    struct.pack_into("<I", out, (language_field if field == "language" else data_entry + delta), value)
    return bytes(out)


def write_seeds():
    us = [("040904B0", [("FileVersion", "1.2.3.4"), ("CompanyName", "Fixture Makers Ltd"),
                        ("OriginalFilename", "seed.exe")])]
    two = [("040904B0", [("FileVersion", "1.0"), ("ProductName", "First")]),
           ("040904B0", [("FileVersion", "2.0"), ("ProductName", "Second")])]
    de = [("040704E4", [("FileDescription", "Deutsch")])]
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "version_resource")
    os.makedirs(here, exist_ok=True)
    seeds = {
        "one_table.exe": pe([(16, 1, 0x409, version(us, [(0x409, 0x4B0)]))]),
        "two_tables.exe": pe([(16, 1, 0x409, version(two, [(0x409, 0x4B0)]))]),
        "languages.exe": pe([(16, 1, 0x407, version(de, [(0x407, 0x4E4)])), (16, 1, 0x409, version(us, []))]),
        "mui.exe": pe([("MUI", 1, 0, b"\0" * 8), (16, 1, 0x409, version(us, [(0x409, 0x4B0)]))]),
        "block.bin": version(us, [(0x409, 0x4B0)]),
    }
    for shape in MALFORMED:
        seeds[f"malformed_{shape}.exe"] = malformed(seeds["one_table.exe"], shape)
    seeds["malformed_languages_data_offset.exe"] = malformed(seeds["languages.exe"], "data_offset", 1)
    seeds["malformed_languages_language_offset.exe"] = malformed(seeds["languages.exe"], "language_offset", 1)
    for name, data in seeds.items():
        with open(os.path.join(here, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write_seeds()
