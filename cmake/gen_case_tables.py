#!/usr/bin/env python3
"""Generates the lower-case tables for channel normalisation from the Unicode
character database (UnicodeData.txt, SpecialCasing.txt,
DerivedCoreProperties.txt)."""
import os
import sys


def load_lower(ucd):
    lower = {}
    with open(os.path.join(ucd, "UnicodeData.txt"), encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            if fields[13]:
                lower[int(fields[0], 16)] = [int(fields[13], 16)]
    # Unconditional full mappings replace the simple ones (U+0130 -> i + dot).
    with open(os.path.join(ucd, "SpecialCasing.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = [x.strip() for x in line.split(";")]
            if len(fields) > 4 and fields[4]:
                continue  # conditional (language or context): Final_Sigma is done in code
            cp = int(fields[0], 16)
            to = [int(x, 16) for x in fields[1].split()]
            if to != [cp]:
                lower[cp] = to
            else:
                lower.pop(cp, None)
    return lower


def load_property(ucd, name):
    ranges = []
    with open(os.path.join(ucd, "DerivedCoreProperties.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            cps, prop = [x.strip() for x in line.split(";")]
            if prop != name:
                continue
            if ".." in cps:
                a, b = cps.split("..")
                ranges.append((int(a, 16), int(b, 16)))
            else:
                ranges.append((int(cps, 16), int(cps, 16)))
    ranges.sort()
    merged = []
    for a, b in ranges:
        if merged and a <= merged[-1][1] + 1:
            merged[-1] = (merged[-1][0], max(b, merged[-1][1]))
        else:
            merged.append((a, b))
    return merged


def main():
    ucd, out = sys.argv[1], sys.argv[2]
    lower = load_lower(ucd)
    cased = load_property(ucd, "Cased")
    ignorable = load_property(ucd, "Case_Ignorable")
    lines = [
        "// Generated from the Unicode character database. Do not edit.",
        '#include "text/case_tables.hpp"',
        "namespace nimbra::text::tables {",
        "const LowerEntry lower_map[] = {",
    ]
    for cp in sorted(lower):
        to = lower[cp] + [0] * (3 - len(lower[cp]))
        lines.append("  {0x%X, {0x%X, 0x%X, 0x%X}}," % (cp, *to))
    lines.append("};")
    lines.append("const std::size_t lower_map_size = sizeof lower_map / sizeof lower_map[0];")
    for name, ranges in (("cased", cased), ("case_ignorable", ignorable)):
        lines.append("const Range %s[] = {" % name)
        lines.extend("  {0x%X, 0x%X}," % r for r in ranges)
        lines.append("};")
        lines.append("const std::size_t %s_size = sizeof %s / sizeof %s[0];" % (name, name, name))
    lines.append("}  // namespace nimbra::text::tables")
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
