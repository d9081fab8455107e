#!/usr/bin/env python3
"""Generates src/base/unicode_tables.inc from the Unicode Character Database.

The tables are compact: the one-to-one case mappings as runs of code points
that share one offset (consecutive, or every other code point), the mappings
to several characters as a short list, and the character sets as sorted
ranges. The generated file is committed, so a build needs no download.

usage: scripts/gen_unicode_tables.py [UCD directory] [output file]
The UCD directory defaults to /usr/share/unicode (Debian: apt-get install
unicode-data).
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_UCD = "/usr/share/unicode"
DEFAULT_OUT = os.path.join(HERE, "..", "src", "base", "unicode_tables.inc")
MAX_CP = 0x10FFFF


def data_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def parse_range(text):
    if ".." in text:
        a, b = text.split("..")
        return int(a, 16), int(b, 16)
    return int(text, 16), int(text, 16)


def read_unicode_data(ucd):
    """Code point -> (general category, simple upper, simple lower)."""
    chars = {}
    first = None
    for f in data_lines(os.path.join(ucd, "UnicodeData.txt")):
        cp, name, gc = int(f[0], 16), f[1], f[2]
        upper = int(f[12], 16) if f[12] else None
        lower = int(f[13], 16) if f[13] else None
        if name.endswith(", First>"):
            first = cp
            continue
        if name.endswith(", Last>"):
            for c in range(first, cp + 1):
                chars[c] = (gc, None, None)
            continue
        chars[cp] = (gc, upper, lower)
    return chars


def read_property(ucd, filename, prop):
    cps = set()
    for f in data_lines(os.path.join(ucd, filename)):
        if f[1] == prop:
            a, b = parse_range(f[0])
            cps.update(range(a, b + 1))
    return cps


def read_special_casing(ucd):
    """The unconditional full mappings: code point -> (lower, upper) lists."""
    special = {}
    for f in data_lines(os.path.join(ucd, "SpecialCasing.txt")):
        if len(f) > 4 and f[4]:
            continue  # conditional (language or context); Final_Sigma is coded by hand
        cp = int(f[0], 16)
        lower = [int(x, 16) for x in f[1].split()]
        upper = [int(x, 16) for x in f[3].split()]
        special[cp] = (lower, upper)
    return special


def runs_of(mapping):
    """Compresses {cp: target} into (first, last, delta, stride) runs: every
    stride-th code point from first to last maps to itself plus delta."""
    runs = []
    for cp in sorted(mapping):
        delta = mapping[cp] - cp
        if runs:
            first, last, d, stride = runs[-1]
            if d == delta:
                if stride == 0 and cp - last in (1, 2):
                    runs[-1] = (first, cp, d, cp - last)
                    continue
                if stride and cp - last == stride:
                    runs[-1] = (first, cp, d, stride)
                    continue
        runs.append((cp, cp, delta, 0))
    return [(a, b, d, s or 1) for a, b, d, s in runs]


def expand_runs(runs):
    out = {}
    for first, last, delta, stride in runs:
        for cp in range(first, last + 1, stride):
            out[cp] = cp + delta
    return out


def ranges_of(cps):
    out = []
    for cp in sorted(cps):
        if out and out[-1][1] == cp - 1:
            out[-1][1] = cp
        else:
            out.append([cp, cp])
    return [tuple(r) for r in out]


def c_runs(name, runs):
    rows = [f"    {{0x{a:X}, 0x{b:X}, {d}, {s}}}," for a, b, d, s in runs]
    return f"constexpr CaseRun {name}[] = {{\n" + "\n".join(rows) + "\n};\n"


def c_ranges(name, ranges):
    items = [f"{{0x{a:X}, 0x{b:X}}}," for a, b in ranges]
    rows = ["    " + " ".join(items[i:i + 6]) for i in range(0, len(items), 6)]
    return f"constexpr CodeRange {name}[] = {{\n" + "\n".join(rows) + "\n};\n"


def c_special(name, table):
    rows = []
    for cp in sorted(table):
        to = table[cp] + [0] * (3 - len(table[cp]))
        rows.append(f"    {{0x{cp:X}, {{0x{to[0]:X}, 0x{to[1]:X}, 0x{to[2]:X}}}}},")
    return f"constexpr SpecialCase {name}[] = {{\n" + "\n".join(rows) + "\n};\n"


def unicode_version(ucd):
    with open(os.path.join(ucd, "DerivedCoreProperties.txt"), encoding="utf-8") as f:
        first = f.readline().strip()
    return first.lstrip("# ").replace("DerivedCoreProperties-", "").replace(".txt", "")


def main():
    ucd = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_UCD
    out_path = sys.argv[2] if len(sys.argv) > 2 else DEFAULT_OUT
    chars = read_unicode_data(ucd)
    special = read_special_casing(ucd)

    simple_upper = {cp: u for cp, (_, u, _) in chars.items() if u is not None}
    simple_lower = {cp: l for cp, (_, _, l) in chars.items() if l is not None}
    # Full mappings: the unconditional special casing where it exists, the
    # simple mapping elsewhere. One-to-one special mappings join the runs.
    full_upper, full_lower = dict(simple_upper), dict(simple_lower)
    multi_upper, multi_lower = {}, {}
    for cp, (lower, upper) in special.items():
        for full, multi, target in ((full_upper, multi_upper, upper), (full_lower, multi_lower, lower)):
            full.pop(cp, None)
            if len(target) == 1:
                if target[0] != cp:
                    full[cp] = target[0]
            else:
                assert 1 < len(target) <= 3, (cp, target)
                multi[cp] = target
    upper_runs, lower_runs = runs_of(full_upper), runs_of(full_lower)
    assert expand_runs(upper_runs) == full_upper and expand_runs(lower_runs) == full_lower
    assert not set(multi_upper) & set(full_upper) and not set(multi_lower) & set(full_lower)

    cased = read_property(ucd, "DerivedCoreProperties.txt", "Cased")
    case_ignorable = read_property(ucd, "DerivedCoreProperties.txt", "Case_Ignorable")
    alphabetic = read_property(ucd, "DerivedCoreProperties.txt", "Alphabetic")
    white_space = read_property(ucd, "PropList.txt", "White_Space")
    join_control = read_property(ucd, "PropList.txt", "Join_Control")
    digit = {cp for cp, (gc, _, _) in chars.items() if gc == "Nd"}
    # The word characters of Unicode regular expressions: Alphabetic, marks,
    # decimal digits, connector punctuation and the join controls.
    word = alphabetic | join_control | digit | {
        cp for cp, (gc, _, _) in chars.items() if gc in ("Mn", "Mc", "Me", "Pc")}

    parts = [
        "// Generated by scripts/gen_unicode_tables.py from the Unicode Character\n"
        f"// Database {unicode_version(ucd)}. Do not edit.\n",
        "// One-to-one full case mappings: every stride-th code point from first to\n"
        "// last maps to itself plus delta.\n",
        c_runs("kUpperRuns", upper_runs),
        c_runs("kLowerRuns", lower_runs),
        "// Full case mappings to two or three characters (unconditional).\n",
        c_special("kUpperSpecial", multi_upper),
        c_special("kLowerSpecial", multi_lower),
        "// Character sets as sorted, disjoint ranges.\n",
        c_ranges("kCased", ranges_of(cased)),
        c_ranges("kCaseIgnorable", ranges_of(case_ignorable)),
        c_ranges("kWhiteSpace", ranges_of(white_space)),
        c_ranges("kDecimalDigit", ranges_of(digit)),
        c_ranges("kWordChar", ranges_of(word)),
    ]
    with open(out_path, "w", encoding="utf-8") as f:
        f.write("\n".join(parts))


if __name__ == "__main__":
    main()
