#!/usr/bin/python3
"""scripts/check_layers.py over small synthetic trees: one wrong include or link each gives exit 1
and names the file and line; includes that point down or stay in the layer give exit 0, and so
does a tree whose every declared link has an include behind it."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts", "check_layers.py")
sys.path.insert(0, os.path.dirname(SCRIPT))
import check_layers  # noqa: E402

# Each engine library links every lower one and includes a header of each, as a sound tree would.
# The PST engine's three layers share the folder pst/, each in a sub-folder of its own.
ENGINE = [("core", "cv_core"), ("pst/ndb", "cv_pst_ndb"), ("pst/ltp", "cv_pst_ltp"),
          ("pst/messaging", "cv_pst_messaging"), ("convert", "cv_convert"), ("formats", "cv_formats"),
          ("applemail", "cv_applemail"), ("pststore", "cv_pststore"), ("source", "cv_source"),
          ("export", "cv_export")]
APPLEMAIL = [layer for layer, _ in ENGINE].index("applemail")
PSTSTORE = [layer for layer, _ in ENGINE].index("pststore")
EXPORT = [layer for layer, _ in ENGINE].index("export")


def cmake(i, deps=None):
    if deps is None:
        deps = [lib for _, lib in ENGINE[:i]] or ["Threads::Threads"]
    return "cv_add_engine_library(NAME %s\n  DEPS %s\n  PRIVATE_DEPS ZLIB::ZLIB)\n" % (ENGINE[i][1], " ".join(deps))


def uses(i, layers=None):
    """A source of layer i that includes Base.h of each of those layers (by default every lower one)."""
    if layers is None:
        layers = [layer for layer, _ in ENGINE[:i]]
    return "".join('#include "%s/Base.h"\n' % layer for layer in layers)


def write_tree(root, extra):
    files = {}
    for i, (layer, _) in enumerate(ENGINE):
        files["CommonLib/%s/CMakeLists.txt" % layer] = cmake(i)
        files["CommonLib/%s/Base.h" % layer] = "#pragma once\n#include <string>\n"
        files["CommonLib/%s/Uses.cpp" % layer] = uses(i)
    files["tools/DevCommand.h"] = "#pragma once\n"
    files["cli/SourceStores.h"] = '#pragma once\n#include "export/Base.h"\n'
    files.update(extra)
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def run(extra):
    with tempfile.TemporaryDirectory() as root:
        write_tree(root, extra)
        r = subprocess.run(["/usr/bin/python3", SCRIPT, root], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return r.returncode, r.stdout.decode()


def copy_real_tree(root):
    """The checked folders of this checkout, copied into root."""
    checkout = os.path.dirname(os.path.dirname(HERE))
    for top in ("CommonLib", "cli", "tools", "app"):
        src = os.path.join(checkout, top)
        if os.path.isdir(src):
            shutil.copytree(src, os.path.join(root, top),
                            ignore=shutil.ignore_patterns("*.pst", "*.zst", "*.png", "*.ico"))


def insert_line(path, after_prefix, text):
    """Puts text on a line of its own after the first line of path that starts with after_prefix;
    its line number."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    at = next(i for i, line in enumerate(lines) if line.startswith(after_prefix)) + 1
    lines.insert(at, text)
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    return at + 1


class Layers(unittest.TestCase):
    def test_wrong_includes_and_links_are_found_with_their_place(self):
        cases = [
            ("core names export", {"CommonLib/core/Log.cpp": '#include "core/Base.h"\n\n#include "export/Base.h"\n'},
             'CommonLib/core/Log.cpp:3: core includes "export/Base.h" of the higher layer export'),
            ("ndb names ltp", {"CommonLib/pst/ndb/node.h": '#pragma once\n#include "pst/ltp/Base.h"\n'},
             "CommonLib/pst/ndb/node.h:2: pst/ndb includes"),
            ("a climbing relative path", {"CommonLib/formats/Mbox.cpp": '#include "../applemail/Base.h"\n'},
             'CommonLib/formats/Mbox.cpp:1: formats includes "../applemail/Base.h" of the higher layer applemail'),
            ("angle brackets and spaces", {"CommonLib/convert/C.inl": '#  include <formats/Base.h>\n'},
             "CommonLib/convert/C.inl:1: convert includes"),
            ("a front's header by bare name", {"CommonLib/export/Run.cpp": '#include "DevCommand.h"\n'},
             'CommonLib/export/Run.cpp:1: export includes "DevCommand.h" of the higher layer fronts'),
            ("a lower layer not linked", {"CommonLib/applemail/Item.cpp": '#include "pst/ltp/Base.h"\n',
                                          "CommonLib/applemail/Uses.cpp": uses(APPLEMAIL, ["formats", "convert", "core"]),
                                          "CommonLib/applemail/CMakeLists.txt": cmake(APPLEMAIL, ["cv_formats", "cv_convert", "cv_core"])},
             'CommonLib/applemail/Item.cpp:1: applemail includes "pst/ltp/Base.h" of pst/ltp, which cv_applemail does not link'),
            # A declared link with nothing behind it: an include only in a comment or a string
            # does not count, nor does one in another layer.
            ("a link nothing includes", {"CommonLib/export/Uses.cpp": uses(EXPORT, [layer for layer, _ in ENGINE[:EXPORT]
                                                                                   if layer != "applemail"]) +
                                         '// #include "applemail/Base.h"\nconst char* k = "#include <applemail/Base.h>";\n'},
             "CommonLib/export/CMakeLists.txt:2: cv_export links cv_applemail, but no source of export includes a header of applemail"),
            ("a private link nothing includes", {"CommonLib/pst/ltp/Uses.cpp": "",
                                                 "CommonLib/pst/ltp/CMakeLists.txt":
                                                     "cv_add_engine_library(NAME cv_pst_ltp\n  DEPS cv_pst_ndb\n"
                                                     "  PRIVATE_DEPS cv_core)\n",
                                                 "CommonLib/pst/ltp/table.cpp": '#include "../ndb/Base.h"\n'},
             "CommonLib/pst/ltp/CMakeLists.txt:3: cv_pst_ltp links cv_core, but no source of pst/ltp includes a header of core"),
            ("a link upward", {"CommonLib/core/CMakeLists.txt": "cv_add_engine_library(NAME cv_core\n  DEPS\n    cv_export)\n"},
             "CommonLib/core/CMakeLists.txt:3: cv_core links cv_export, a higher layer (export)"),
            ("the PST store names the driver", {"CommonLib/pststore/Store.cpp": '#include "export/Base.h"\n'},
             'CommonLib/pststore/Store.cpp:1: pststore includes "export/Base.h" of the higher layer export'),
            ("tables name messaging", {"CommonLib/pst/ltp/table.cpp": '#include "pst/messaging/Base.h"\n'},
             'CommonLib/pst/ltp/table.cpp:1: pst/ltp includes "pst/messaging/Base.h" of the higher layer '
             'pst/messaging'),
            ("messaging through a relative path", {"CommonLib/pst/ltp/heap.cpp": '#include "messaging/Base.h"\n'
                                                   '#include "../messaging/Base.h"\n'},
             'CommonLib/pst/ltp/heap.cpp:2: pst/ltp includes "../messaging/Base.h" of the higher layer'),
            ("messaging not linked", {"CommonLib/formats/Item.cpp": '#include "pst/messaging/Base.h"\n',
                                      "CommonLib/formats/Uses.cpp": uses(APPLEMAIL - 1, ["convert", "pst/ltp", "core"]),
                                      "CommonLib/formats/CMakeLists.txt": cmake(APPLEMAIL - 1, ["cv_convert", "cv_pst_ltp", "cv_core"])},
             'CommonLib/formats/Item.cpp:1: formats includes "pst/messaging/Base.h" of pst/messaging, which '
             'cv_formats does not link'),
            ("the store links the driver", {"CommonLib/pststore/Uses.cpp": uses(PSTSTORE, ["core"]),
                                            "CommonLib/pststore/CMakeLists.txt":
                                            "cv_add_engine_library(NAME cv_pststore\n  DEPS cv_export cv_core)\n"},
             "CommonLib/pststore/CMakeLists.txt:2: cv_pststore links cv_export, a higher layer (export)"),
            # A library inside another's folder: its sources would be built into both.
            ("a library inside another's folder", {"CommonLib/export/pst/CMakeLists.txt":
                                                   "\ncv_add_engine_library(NAME cv_export_pst\n  DEPS cv_core)\n"},
             "CommonLib/export/pst/CMakeLists.txt:2: a library inside the folder of cv_export; each library has a "
             "folder of its own"),
        ]
        for name, extra, expected in cases:
            with self.subTest(name):
                code, out = run(extra)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)
                self.assertIn("layers: 1 finding(s)", out)

    def test_includes_that_point_down_or_stay_pass(self):
        code, out = run({
            "CommonLib/export/Run.cpp": '#include "Base.h"\n#include "export/Base.h"\n#include "pst/ndb/Base.h"\n'
                                        '#include "core/Base.h"\n#include <vector>\n#include "BuildInfo.h"\n',
            "CommonLib/pst/ltp/table.cpp": '#include "../ndb/Base.h"\n// #include "export/Base.h"\n',
            "CommonLib/pststore/Store.cpp": '#include "pststore/Base.h"\n#include "pst/messaging/Base.h"\n',
            "CommonLib/pst/messaging/message.cpp": '#include "pst/ltp/Base.h"\n#include "../ltp/Base.h"\n',
            # A room of a library may keep a CMakeLists.txt that builds no library of its own.
            "CommonLib/export/room/CMakeLists.txt": "# nothing built here\n",
            "CommonLib/core/io/Stream.cpp": '#include "core/model/Asset.h"\n#include "../text/Case.h"\n',
            "cli/main.cpp": '#include "SourceStores.h"\n#include "DevCommand.h"\n#include "applemail/Base.h"\n',
            "tools/cmd_x.cpp": '#include "export/Base.h"\n#include "DevCommand.h"\n',
        })
        self.assertEqual(code, 0, out)

    def test_one_wrong_include_in_a_copy_of_the_real_tree(self):
        with tempfile.TemporaryDirectory() as root:
            copy_real_tree(root)
            self.assertEqual(check_layers.check(root), [])
            ndb = os.path.join(root, "CommonLib", "pst", "ndb")
            victim = os.path.join(ndb, sorted(n for n in os.listdir(ndb) if n.endswith(".h"))[0])
            line = insert_line(victim, "#include", '#include "convert/MailTextCodecs.h"')
            self.assertEqual(check_layers.check(root), [
                '%s:%d: pst/ndb includes "convert/MailTextCodecs.h" of the higher layer convert' % (
                    os.path.relpath(victim, root), line)])


if __name__ == "__main__":
    unittest.main()
