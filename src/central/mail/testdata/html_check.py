#!/usr/bin/python3
"""Parses HTML documents strictly, for tests.

Reads a JSON list of documents from the file named by the first argument and prints a JSON
list with, per document: "error" (the first parse error, or null), "elements" (every element
as "tag attr1 attr2...", attributes sorted) and "hrefs" (every href value).
"""
import json
import sys

import html5lib


def check(doc):
    parser = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False)
    try:
        tree = parser.parse(doc)
    except Exception as e:  # strict mode raises on the first parse error
        return {"error": "%s: %s" % (type(e).__name__, e), "elements": [], "hrefs": []}
    elements, hrefs = [], []
    for el in tree.iter():
        if not isinstance(el.tag, str):
            continue
        elements.append(" ".join([el.tag] + sorted(el.attrib)))
        if "href" in el.attrib:
            hrefs.append(el.attrib["href"])
    return {"error": None, "elements": elements, "hrefs": hrefs}


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        docs = json.load(f)
    print(json.dumps([check(d) for d in docs]))


if __name__ == "__main__":
    main()
