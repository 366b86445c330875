#!/usr/bin/env python3
"""Fails when the objects built from src use each other's symbols in a circle.

Usage: symbol_cycles.py [--sources DIR] NM FILE...   (archives or object files)

Each object file depends on the object files that define the symbols it leaves undefined.
A group of two or more objects that reach one another that way (a strongly connected part
of that graph) is printed with the symbols that close it, and the check fails. A symbol
defined in several objects (an inline function, a template, a vtable emitted wherever it is
used) is nobody's: it makes no dependency. With --sources, every .cpp file under DIR must have
its object among the files (CMake names it FILE.cpp.o), so that no source escapes the check.
"""
import os
import subprocess
import sys


def read_symbols(nm, files):
    """Maps each object to (its defined symbols, its undefined symbols)."""
    objects = {}
    for path in files:
        out = subprocess.run([nm, "-A", "-P", path], check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            # "archive[member.o]: symbol type ..." or "object.o: symbol type ..."
            where, _, rest = line.partition(": ")
            fields = rest.split()
            if len(fields) < 2:
                continue
            name, kind = fields[0], fields[1]
            obj = where[where.find("[") + 1:-1] if where.endswith("]") else where
            obj = obj.rsplit("/", 1)[-1]
            defined, undefined = objects.setdefault(obj, (set(), set()))
            if kind == "U":
                undefined.add(name)
            elif kind not in ("w", "v"):
                defined.add(name)
    return objects


def dependencies(objects):
    owners = {}
    for obj, (defined, _) in objects.items():
        for name in defined:
            owners.setdefault(name, set()).add(obj)
    edges = {obj: {} for obj in objects}
    for obj, (_, undefined) in objects.items():
        for name in undefined:
            found = owners.get(name, set())
            if len(found) == 1:
                (owner,) = found
                if owner != obj:
                    edges[obj].setdefault(owner, []).append(name)
    return edges


def strongly_connected(edges):
    """Tarjan's algorithm, iterative: the groups of objects that reach one another."""
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    counter = 0
    for root in sorted(edges):
        if root in index:
            continue
        work = [(root, iter(sorted(edges[root])))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges[child]))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                groups.append(sorted(group))
    return groups


def demangle(names):
    try:
        out = subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True, text=True)
        return out.stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        return names


def main():
    args = sys.argv[1:]
    sources = None
    if args[:1] == ["--sources"] and len(args) > 1:
        sources, args = args[1], args[2:]
    if len(args) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    objects = read_symbols(args[0], args[1:])
    if sources is not None:
        missing = sorted(
            os.path.relpath(os.path.join(top, name), sources)
            for top, _, names in os.walk(sources)
            for name in names
            if name.endswith(".cpp") and name + ".o" not in objects
        )
        for name in missing:
            print(f"no object of {name} among the files checked")
        if missing:
            return 1
    edges = dependencies(objects)
    circles = [g for g in strongly_connected(edges) if len(g) > 1]
    for group in circles:
        print("these objects use each other's symbols: " + ", ".join(group))
        for obj in group:
            for owner in sorted(edges[obj]):
                if owner in group:
                    names = demangle(sorted(edges[obj][owner]))
                    print(f"  {obj} takes from {owner}: " + "; ".join(names))
    print(f"{len(objects)} objects, {len(circles)} circles")
    return 1 if circles else 0


if __name__ == "__main__":
    sys.exit(main())
