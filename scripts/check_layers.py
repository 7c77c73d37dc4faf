#!/usr/bin/python3
"""Checks that the code's layers point down only.

usage: check_layers.py [ROOT]      (ROOT: the checkout, by default the one holding this script)

The layers, lowest first:
    core <- pst/ndb <- pst/ltp <- pst/messaging <- convert <- formats <- applemail
        <- pststore <- source <- export <- fronts (cli, tools, app, programs)

Five rules, each finding printed as "FILE:LINE: what" (FILE relative to ROOT):
- an #include in a layer's sources names a header of a higher layer (by its "layer/..." path,
  a "../" path, or the bare name of a front's header);
- an #include in an engine library names a header of another engine library that the library
  does not link directly (its DEPS in CMakeLists.txt), so every dependency is declared where the
  build sees it;
- an engine library's CMakeLists.txt links a library of a higher layer;
- an engine library's CMakeLists.txt links a lower library none of its sources includes a header
  of: a declared dependency that nothing uses;
- a CMakeLists.txt below an engine library's own folder builds a library: each library has a
  folder of its own, beside the others, and its folder's sub-folders are rooms of it.
Exit 0 when nothing is found, 1 with findings, 2 on a usage error.
"""
import os
import re
import sys

# (layer name, library, folders relative to ROOT), lowest first.
LAYERS = [
    ("core", "cv_core", ["CommonLib/core"]),
    ("pst/ndb", "cv_pst_ndb", ["CommonLib/pst/ndb"]),
    ("pst/ltp", "cv_pst_ltp", ["CommonLib/pst/ltp"]),
    ("pst/messaging", "cv_pst_messaging", ["CommonLib/pst/messaging"]),
    ("convert", "cv_convert", ["CommonLib/convert"]),
    ("formats", "cv_formats", ["CommonLib/formats"]),
    ("applemail", "cv_applemail", ["CommonLib/applemail"]),
    ("pststore", "cv_pststore", ["CommonLib/pststore"]),
    ("source", "cv_source", ["CommonLib/source"]),
    ("export", "cv_export", ["CommonLib/export"]),
    ("fronts", "cv_cli", ["cli", "tools", "app", "programs"]),
]
RANK = {name: i for i, (name, _, _) in enumerate(LAYERS)}
LIBRARY_RANK = {lib: i for i, (_, lib, _) in enumerate(LAYERS)}
FRONTS = RANK["fronts"]
SOURCE_SUFFIXES = (".h", ".hpp", ".hh", ".c", ".cc", ".cpp", ".cxx", ".inl", ".ipp")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
ENGINE_LIBRARY = re.compile(r"cv_add_engine_library\s*\(\s*NAME\s+(\S+)(.*?)\)", re.S)

def layer_of_path(root, path):
    """Rank of the layer whose folder holds PATH (absolute), or None."""
    rel = os.path.relpath(path, root).replace(os.sep, "/")
    best = None
    for i, (_, _, folders) in enumerate(LAYERS):
        for folder in folders:
            if rel == folder or rel.startswith(folder + "/"):
                if best is None or len(folder) > best[1]:
                    best = (i, len(folder))
    return None if best is None else best[0]


def layer_of_include(root, including_file, name):
    """Rank of the layer an include names, or None for system, generated and outside headers."""
    if name.startswith("../") or name.startswith("./"):
        return layer_of_path(root, os.path.normpath(os.path.join(os.path.dirname(including_file), name)))
    # The longest layer name wins, should one layer's name begin with another's.
    best = None
    for i, (layer, _, _) in enumerate(LAYERS[:FRONTS]):
        if name.startswith(layer + "/") and (best is None or len(layer) > len(LAYERS[best][0])):
            best = i
    if best is not None:
        return best
    if "/" not in name:
        if os.path.isfile(os.path.join(os.path.dirname(including_file), name)):
            return layer_of_path(root, including_file)
        # A front's own header, reachable only through that front's include folder.
        for folder in LAYERS[FRONTS][2]:
            if os.path.isfile(os.path.join(root, folder, name)):
                return FRONTS
    return None


def declared_deps(root):
    """Engine library rank -> (CMakeLists path, {linked library: line}) from cv_add_engine_library."""
    out = {}
    for i, (_, lib, folders) in enumerate(LAYERS[:FRONTS]):
        path = os.path.join(root, folders[0], "CMakeLists.txt")
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except OSError:
            continue
        for m in ENGINE_LIBRARY.finditer(text):
            if m.group(1) != lib:
                continue
            links = {}
            offset = m.start(2)
            for tok in re.finditer(r"[A-Za-z_][\w:]*", m.group(2)):
                if tok.group(0) in LIBRARY_RANK:
                    links[tok.group(0)] = text.count("\n", 0, offset + tok.start()) + 1
            out[i] = (path, links)
    return out


def sources(root):
    """Every source file of every layer once."""
    seen = set()
    for _, _, folders in LAYERS:
        for folder in folders:
            top = os.path.join(root, folder)
            for dirpath, dirnames, filenames in os.walk(top):
                dirnames.sort()
                for name in sorted(filenames):
                    path = os.path.join(dirpath, name)
                    if name.endswith(SOURCE_SUFFIXES) and path not in seen:
                        seen.add(path)
                        yield path


def nested_libraries(root):
    """Findings for each CMakeLists.txt below an engine library's own folder that builds a library."""
    findings = []
    for _, lib, folders in LAYERS[:FRONTS]:
        top = os.path.join(root, folders[0])
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames.sort()
            if dirpath == top or "CMakeLists.txt" not in filenames:
                continue
            path = os.path.join(dirpath, "CMakeLists.txt")
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    if re.match(r"\s*(cv_add_engine_library|add_library)\s*\(", line):
                        findings.append("%s:%d: a library inside the folder of %s; each library has a folder "
                                        "of its own" % (os.path.relpath(path, root), number, lib))
    return findings


def check(root):
    """Findings as "FILE:LINE: text" strings, in a stable order."""
    root = os.path.abspath(root)
    findings = nested_libraries(root)
    deps = declared_deps(root)

    for rank, (path, links) in sorted(deps.items()):
        for lib, line in sorted(links.items(), key=lambda kv: kv[1]):
            if LIBRARY_RANK[lib] > rank:
                findings.append("%s:%d: %s links %s, a higher layer (%s)" % (
                    os.path.relpath(path, root), line, LAYERS[rank][1], lib, LAYERS[LIBRARY_RANK[lib]][0]))

    included = {}  # layer rank -> ranks of the other layers its sources include
    for path in sources(root):
        rank = layer_of_path(root, path)
        rel = os.path.relpath(path, root)
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = layer_of_include(root, path, m.group(1))
                if target is None or target == rank:
                    continue
                included.setdefault(rank, set()).add(target)
                if target > rank:
                    findings.append('%s:%d: %s includes "%s" of the higher layer %s' % (
                        rel, number, LAYERS[rank][0], m.group(1), LAYERS[target][0]))
                elif rank < FRONTS and rank in deps and LAYERS[target][1] not in deps[rank][1]:
                    findings.append('%s:%d: %s includes "%s" of %s, which %s does not link (DEPS in %s)' % (
                        rel, number, LAYERS[rank][0], m.group(1), LAYERS[target][0], LAYERS[rank][1],
                        os.path.relpath(deps[rank][0], root)))

    for rank, (path, links) in sorted(deps.items()):
        for lib, line in sorted(links.items(), key=lambda kv: kv[1]):
            target = LIBRARY_RANK[lib]
            if target < rank and target not in included.get(rank, set()):
                findings.append("%s:%d: %s links %s, but no source of %s includes a header of %s" % (
                    os.path.relpath(path, root), line, LAYERS[rank][1], lib, LAYERS[rank][0], LAYERS[target][0]))
    return findings


def run_main(argv, doc, name, check_tree, clean_text):
    """The command line of a check over the tree: usage, the root, the findings and the exit code."""
    if len(argv) > 2 or (len(argv) == 2 and argv[1].startswith("-")):
        print(doc.strip(), file=sys.stderr)
        return 2
    checkout = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    root = argv[1] if len(argv) == 2 else checkout
    if not os.path.isdir(os.path.join(root, "CommonLib")):
        print("%s: %s holds no CommonLib folder" % (os.path.basename(argv[0]), root), file=sys.stderr)
        return 2
    findings = check_tree(root)
    for f in findings:
        print(f)
    if findings:
        print("%s: %d finding(s)" % (name, len(findings)))
        return 1
    print("%s: %s" % (name, clean_text))
    return 0


def main(argv):
    return run_main(argv, __doc__, "layers", check, "every include and link points down")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
