#!/usr/bin/env python3
"""The SYNOPSIS of a section-3 page, made from the exported prototypes of its
headers: .In for each header, then .Ft and .Fn for each function it exports
(declared with DIAGHW_API or VELIPC_API), in header order.

  scripts/man-synopsis.py HEADER...            print the SYNOPSIS body
  scripts/man-synopsis.py --check PAGE HEADER...
      exit 1, showing the difference, when the page's SYNOPSIS is not it
"""
import difflib
import os
import re
import sys

API = re.compile(r"^\s*(?:DIAGHW_API|VELIPC_API)\s+(.*?)\s*;", re.S | re.M)


def prototypes(header):
    text = open(header).read()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    out = []
    for m in API.finditer(text):
        decl = " ".join(m.group(1).split())
        decl = re.sub(r"\s*__attribute__\s*\(\(.*\)\)\s*$", "", decl)
        head, args = decl.split("(", 1)
        args = args.rsplit(")", 1)[0]
        name = re.search(r"(\w+)\s*$", head).group(1)
        ftype = head[: head.rfind(name)].strip()
        params = ["void"] if args.strip() in ("", "void") else [a.strip() for a in args.split(",")]
        out.append((ftype, name, params))
    return out


def synopsis(headers):
    lines = []
    for h in headers:
        lines.append(".In " + os.path.basename(h))
        for ftype, name, params in prototypes(h):
            lines.append(".Ft " + ftype)
            quoted = " ".join(p if p == "void" else '"%s"' % p for p in params)
            lines.append((".Fn " + name + " " + quoted).rstrip())
    return lines


def page_synopsis(page):
    lines = open(page).read().split("\n")
    start = lines.index(".Sh SYNOPSIS") + 1
    end = next(i for i in range(start, len(lines)) if lines[i].startswith(".Sh "))
    return lines[start:end]


def main(argv):
    if argv and argv[0] == "--check":
        page, headers = argv[1], argv[2:]
        want, have = synopsis(headers), page_synopsis(page)
        if want != have:
            sys.stdout.writelines(l + "\n" for l in difflib.unified_diff(have, want, page, "headers", lineterm=""))
            return 1
        return 0
    print("\n".join(synopsis(argv)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
