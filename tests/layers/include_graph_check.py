#!/usr/bin/env python3
"""The include graph against the link graph: a library's files include a header of another of
our libraries only when they link it (directly or through the libraries they link).

    include_graph_check.py <source root> <folders file> <graph file>

<folders file>: one "<folder> <library>" line per folder a library is built from (the
configuration writes it); <graph file>: the library graph the configuration writes
("velko_a -> velko_b" lines). A header belongs to the library of the deepest listed folder
above it; headers of no listed folder (third-party) are not judged. The tests' files beside a
library's (*_test.cpp, *TestSupport.h, *Testing.h) belong to its test binary, which links the
test support, and are not judged either. Prints each
include that reaches an unlinked library and exits 1 when there is one."""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main(root, folders_file, graph_file):
    folders = {}
    for line in open(folders_file):
        parts = line.split()
        if len(parts) == 2:
            folders[parts[0].rstrip('/')] = parts[1]
    links = {}
    for line in open(graph_file):
        m = re.match(r'^(\S+) -> (\S+)$', line.strip())
        if m:
            links.setdefault(m.group(1), set()).add(m.group(2))

    def owner(path):
        folder = os.path.dirname(path)
        while folder:
            if folder in folders:
                return folders[folder]
            folder = os.path.dirname(folder)
        return None

    reach = {}

    def reached(lib):
        if lib not in reach:
            reach[lib] = set()
            seen, todo = set(), [lib]
            while todo:
                for dep in links.get(todo.pop(), ()):
                    if dep not in seen:
                        seen.add(dep)
                        todo.append(dep)
            reach[lib] = seen
        return reach[lib]

    violations = []
    for folder, lib in sorted(folders.items()):
        directory = os.path.join(root, folder)
        for name in sorted(os.listdir(directory)):
            if not name.endswith(('.h', '.cpp')) or name.endswith(('_test.cpp', 'TestSupport.h', 'Testing.h')):
                continue
            path = os.path.join(folder, name)
            text = open(os.path.join(root, path), encoding='utf-8', errors='replace').read()
            for included in INCLUDE.findall(text):
                target = owner(included)
                if target is None or target == lib or target in reached(lib):
                    continue
                violations.append(f'{path} ({lib}) includes {included} ({target}), which {lib} does not link')
    for v in violations:
        print(v)
    print(f'{len(violations)} includes of unlinked libraries')
    return 1 if violations else 0


if __name__ == '__main__':
    sys.exit(main(*sys.argv[1:]))
