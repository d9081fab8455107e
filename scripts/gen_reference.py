#!/usr/bin/env python3
"""Writes docs/reference.md, the list of the natives and the stdlib's
definitions, from where each is described: the rows of the native table
(src/natives/table.cpp: name, "signature\\nsentence", function), grouped by
the family header under src/natives/ that declares the function, and the
docstrings of stdlib/stdlib.qv, grouped by the file's section comments,
with the variants of the stdlib's data types. The texts are the functions'
own; a note follows those whose signature says `Vector` for a result that
is a list.

usage: scripts/gen_reference.py          write docs/reference.md
       scripts/gen_reference.py --check  fail when docs/reference.md differs
                                         from what would be written
"""
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
TABLE = os.path.join(ROOT, "src", "natives", "table.cpp")
NATIVES = os.path.join(ROOT, "src", "natives")
STDLIB = os.path.join(ROOT, "stdlib", "stdlib.qv")
OUT = os.path.join(ROOT, "docs", "reference.md")

# The family headers in the order the reference lists them, with their titles.
FAMILIES = [
    ("arith.hpp", "Arithmetic and comparison"),
    ("math.hpp", "Numbers: math, integer division, bits, parsing"),
    ("coll.hpp", "Collections"),
    ("higher_order.hpp", "Higher-order functions"),
    ("sorting.hpp", "Sorting"),
    ("strings.hpp", "Strings and printing"),
    ("regex_natives.hpp", "Regular expressions"),
    ("read_string.hpp", "Reading data"),
    ("predicates.hpp", "Atoms, types and predicates"),
    ("optics_natives.hpp", "Optics"),
    ("effects.hpp", "Effects"),
    ("internal.hpp", "Internal"),
]

# The functions whose documented signature says `Vector` where the result is
# a list, always or when the collection given is one.
LIST_RESULT = {"range", "repeat", "reverse", "keys", "vals", "sort", "sort-by", "re-seq", "map-indexed",
               "keep-indexed"}
KIND_KEPT = {"map", "filter", "take", "drop", "remove", "keep"}

# Notes on what a definition does beyond its own text.
NOTES = {
    "reduce": " It stops at a value made with `Reduced` and answers the value inside.",
    "subs": " `(subs s start end)` takes an end index too, and stops before it.",
}


def note_of(name):
    note = NOTES.get(name, "")
    if name in LIST_RESULT:
        note += " (The result is a list.)"
    elif name in KIND_KEPT:
        note += " (The result is of the collection's kind: a list for a list.)"
    return note


ROW = re.compile(r'\{\s*"((?:[^"\\]|\\.)*)"\s*,\s*"((?:[^"\\]|\\.)*)"\s*,\s*(?:nullptr\s*,\s*)?(native_\w+)')


def unescape_cpp(s):
    return re.sub(r'\\(.)', lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), s)


def native_rows():
    with open(TABLE, encoding="utf-8") as f:
        text = f.read()
    body = text[text.index("kRows[] = {"):]
    body = body[:body.index("\n};")]
    rows = [(unescape_cpp(n), unescape_cpp(d), fn) for n, d, fn in ROW.findall(body)]
    if len(rows) != body.count('{"'):
        sys.exit("gen_reference: a row of the native table was not understood")
    return rows


def family_of():
    owner = {}
    for header, _ in FAMILIES:
        with open(os.path.join(NATIVES, header), encoding="utf-8") as f:
            for fn in re.findall(r'\b(native_\w+)\s*\(', f.read()):
                owner.setdefault(fn, header)
    return owner


def split_doc(doc):
    sig, _, sentence = doc.partition("\n")
    return sig.strip(), sentence.strip()


def read_string_literal(text, i):
    """The string literal starting at text[i] (a double quote): (value, end)."""
    out, i = [], i + 1
    while text[i] != '"':
        if text[i] == "\\":
            i += 1
            out.append({"n": "\n", "t": "\t", "r": "\r"}.get(text[i], text[i]))
        else:
            out.append(text[i])
        i += 1
    return "".join(out), i + 1


def skip_form(text, i):
    """The position after the form starting at text[i]."""
    depth = 0
    while i < len(text):
        c = text[i]
        if c == '"':
            _, i = read_string_literal(text, i)
            if depth == 0:
                return i
            continue
        if c == ";":
            i = text.index("\n", i)
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


DEF = re.compile(r'\((defn|defmacro|def)\s+(\S+)\s+"')
DEFDATA = re.compile(r'\(defdata\s+(\S+)((?:\s*\(\S+\s+\[[^\]]*\]\))+)\)')
VARIANT = re.compile(r'\((\S+)\s+\[([^\]]*)\]\)')


def stdlib_sections():
    """[(section title, [(kind, name, signature, sentence)])] in file order."""
    with open(STDLIB, encoding="utf-8") as f:
        text = f.read()
    sections, i = [], 0
    while i < len(text):
        if text[i].isspace():
            i += 1
            continue
        if text[i] == ";":
            end = text.index("\n", i)
            line = text[i:end]
            # A section title: a comment line standing alone between blank lines.
            alone = text[max(0, i - 2):i] == "\n\n" and text[end:end + 2] == "\n\n"
            if alone and line.startswith(";; "):
                sections.append((line[3:].strip(), []))
            i = end + 1
            continue
        m = DEFDATA.match(text, i)
        if m:
            if not sections:
                sys.exit("gen_reference: a definition of the stdlib comes before its first section")
            for variant, fields in VARIANT.findall(m.group(2)):
                sig = f"({variant} {fields.strip()})".replace(" )", ")")
                sentence = f"A variant of the data type `{m.group(1)}` (`defdata`); `({m.group(1)}? x)` tells it."
                sections[-1][1].append(("defdata", variant, sig, sentence))
            i = m.end()
            continue
        m = DEF.match(text, i)
        if m:
            doc, _ = read_string_literal(text, m.end() - 1)
            if not sections:
                sys.exit("gen_reference: a definition of the stdlib comes before its first section")
            sections[-1][1].append((m.group(1), m.group(2), *split_doc(doc)))
        i = skip_form(text, i)
    return [(title, defs) for title, defs in sections if defs]


def entry(name, sig, sentence, note=""):
    return f"- `{name}` `{sig}`: {sentence}{note}\n" if sig else f"- `{name}`: {sentence}{note}\n"


def render():
    rows = native_rows()
    owner = family_of()
    sections = stdlib_sections()
    redefined = {name for _, defs in sections for _, name, _, _ in defs}
    out = [
        "# quorvel reference\n\n",
        "<!-- Written by scripts/gen_reference.py from src/natives/table.cpp and stdlib/stdlib.qv;\n",
        "     edit those and run the script again. The test Guide.reference checks this file. -->\n\n",
        "Every global that the native table or the stdlib documents, with its signature and its\n",
        "description. A signature lists the argument types joined by `×`, then `->` and the result;\n",
        "`a ...` takes any number of arguments, `a | Nil` is one or the other, and `<console>` or\n",
        "`<random>` names an effect that the function performs. The guide, `docs/language.md`, explains\n",
        "how they fit together. Internal natives, which compiled code calls, are left out. Some\n",
        "signatures say `Vector` for a result that is a list; a note says so at each of them.\n\n",
        "## Natives\n\n",
        "Built into the machine, present also in a bare runtime (without the stdlib).\n",
    ]
    for header, title in FAMILIES:
        listed = [(n, d) for n, d, fn in rows if owner.get(fn) == header and d]
        if not listed:
            continue
        out.append(f"\n### {title}\n\n")
        for name, doc in listed:
            note = note_of(name) + (" (The stdlib redefines it: see below.)" if name in redefined else "")
            out.append(entry(name, *split_doc(doc), note))
    orphans = [n for n, d, fn in rows if d and fn not in owner]
    if orphans:
        sys.exit("gen_reference: no family header declares the natives " + ", ".join(orphans))
    out.append("\n## Stdlib\n\n")
    out.append("Written in the language in `stdlib/stdlib.qv`, evaluated when a full runtime is created.\n")
    for title, defs in sections:
        out.append(f"\n### {title}\n\n")
        for kind, name, sig, sentence in defs:
            out.append(entry(name, sig, sentence, note_of(name) + (" (macro)" if kind == "defmacro" else "")))
    return "".join(out)


def main():
    text = render()
    if sys.argv[1:] == ["--check"]:
        try:
            with open(OUT, encoding="utf-8") as f:
                current = f.read()
        except FileNotFoundError:
            current = None
        if current != text:
            sys.exit("docs/reference.md is out of date: run scripts/gen_reference.py")
        return
    if sys.argv[1:]:
        sys.exit(__doc__)
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
