#!/usr/bin/env python3
"""Reads the picture that `kaltro-query plot` draws, for the tests.

  svg_check.py FILE.svg

Parses FILE.svg as XML (a document that is not well formed fails here), checks that it is a
self-contained SVG document of 800 by 600 whose drawing stays inside it, and prints the data
it shows, for the test to compare with the store:

  pi X N      the store's curve passes through pi(X) = N
  gap G N     the bar of the gaps of size G stands for N of them

Exit status 0 when every check holds, 1 with the problems on standard output otherwise.
"""

import sys
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"
WIDTH, HEIGHT = 800.0, 600.0


def problems_of(root, out):
    problems = []
    if root.tag != SVG + "svg":
        return [f"the root element is {root.tag}, not svg"]
    if (root.get("width"), root.get("height"), root.get("viewBox")) != ("800.0", "600.0", "0 0 800.0 600.0"):
        problems.append("the document is not 800 by 600")
    for element in root.iter():
        for name, value in element.attrib.items():
            if name in ("href", "{http://www.w3.org/1999/xlink}href") or "url(" in value:
                problems.append(f"{element.tag} refers to something outside: {value}")
        if element.tag in (SVG + "image", SVG + "script", SVG + "foreignObject", SVG + "style"):
            problems.append(f"the document holds a {element.tag}")

    def inside(x, y, what):
        if not (0 <= x <= WIDTH and 0 <= y <= HEIGHT):
            problems.append(f"{what} has the point {x},{y} outside the picture")

    for line in root.iter(SVG + "polyline"):
        points = [tuple(map(float, p.split(","))) for p in line.get("points").split()]
        for x, y in points:
            inside(x, y, "a polyline")
    curves = [l for l in root.iter(SVG + "polyline") if l.get("id") == "pi"]
    if len(curves) != 1:
        return problems + [f"{len(curves)} curves of pi(x) instead of one"]
    curve = curves[0]
    xs = [int(v) for v in curve.get("data-x").split()]
    pis = [int(v) for v in curve.get("data-pi").split()]
    points = [tuple(map(float, p.split(","))) for p in curve.get("points").split()]
    if not len(xs) == len(pis) == len(points):
        problems.append(f"the curve has {len(points)} points for {len(xs)} values of x and {len(pis)} of pi")
    for k in range(1, len(points)):
        # Going right, pi(x) never goes down: in the picture its y never grows.
        if not (xs[k] > xs[k - 1] and pis[k] >= pis[k - 1] and points[k][0] > points[k - 1][0]
                and points[k][1] <= points[k - 1][1]):
            problems.append(f"the curve does not rise from point {k - 1} to point {k}")
    for x, pi in zip(xs, pis):
        out.append(f"pi {x} {pi}")
    for bar in root.iter(SVG + "rect"):
        if bar.get("data-gap") is None:
            continue
        x, y = float(bar.get("x")), float(bar.get("y"))
        inside(x, y, "a bar")
        inside(x + float(bar.get("width")), y + float(bar.get("height")), "a bar")
        out.append(f"gap {int(bar.get('data-gap'))} {int(bar.get('data-count'))}")
    texts = ["".join(t.itertext()) for t in root.iter(SVG + "text")]
    for title in ("primes up to x", "size of the gap", "gaps of that size", "li(x)", "x / ln x"):
        if not any(title in t for t in texts):
            problems.append(f"no label {title!r}")
    return problems


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip())
        return 1
    try:
        root = ET.parse(sys.argv[1]).getroot()
    except ET.ParseError as e:
        print(f"{sys.argv[1]} is not well-formed XML: {e}")
        return 1
    out = []
    problems = problems_of(root, out)
    for line in problems or out:
        print(line)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
