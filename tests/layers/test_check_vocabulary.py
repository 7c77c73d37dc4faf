#!/usr/bin/python3
"""scripts/check_vocabulary.py over small synthetic trees: each rule's finding gives exit 1 with
its file and line; the same text in comments or literals, in the file the rule leaves free, or
under an allow marker gives exit 0 (for catches: one that rethrows, reports or says why nothing
is lost)."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts", "check_vocabulary.py")
sys.path[:0] = [os.path.dirname(SCRIPT), HERE]
import check_vocabulary  # noqa: E402
from test_check_layers import copy_real_tree, insert_line  # noqa: E402


def run(files):
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "CommonLib"))
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        r = subprocess.run(["/usr/bin/python3", SCRIPT, root], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return r.returncode, r.stdout.decode()


class Vocabulary(unittest.TestCase):
    def test_each_rule_finds_its_drift_with_its_place(self):
        cases = [
            ("a locale compare in the engine", "CommonLib/convert/A.cpp",
             "#include <cctype>\n\nbool Same(char a, char b) {\n  return std::tolower(a) == b;\n}\n",
             "CommonLib/convert/A.cpp:4: [locale-case]"),
            ("a wide locale compare", "CommonLib/formats/B.cpp", "int x = wcscasecmp(a, b);\n",
             "CommonLib/formats/B.cpp:1: [locale-case]"),
            ("Boost's case-blind compare", "CommonLib/applemail/C.cpp", "bool s = boost::iequals(a, b);\n",
             "CommonLib/applemail/C.cpp:1: [locale-case]"),
            ("a Unicode tag by number", "CommonLib/export/D.cpp", "auto t = 0x0037001F;\n",
             "CommonLib/export/D.cpp:1: [tag-literal] a property tag written as a number (name it in prop_tags.h): "
             "0x0037001F"),
            ("a binary tag with a suffix, in pst/", "CommonLib/pst/ltp/E.cpp", "prop_tag t = 0x10090102u;\n",
             "CommonLib/pst/ltp/E.cpp:1: [tag-literal]"),
            ("a multi-valued tag in a tool", "tools/F.cpp", "write(bag, 0x8001101f);\n",
             "tools/F.cpp:1: [tag-literal]"),
            ("a tag built by shifting", "CommonLib/convert/G.cpp",
             "prop_tag t = static_cast<prop_tag>(id) << 16 | 0x001F;\n", "CommonLib/convert/G.cpp:1: [tag-shift]"),
            ("a tag built over two lines", "tools/H.cpp", "prop_tag t =\n    prop_tag(map.lookup(x))\n"
             "    << 16 |\n    type;\n", "tools/H.cpp:3: [tag-shift]"),
            ("the FILETIME epoch again", "CommonLib/pst/ltp/I.cpp", "const long long e = 116444736000000000LL;\n",
             "CommonLib/pst/ltp/I.cpp:1: [epoch] an epoch offset spelt again (DateTimeUtils.h holds it): "
             "116444736000000000"),
            ("the OLE epoch as a double", "CommonLib/convert/J.cpp", "double s = (d - 25569.0) * 86400.0;\n",
             "CommonLib/convert/J.cpp:1: [epoch]"),
            ("an epoch with digit separators", "app/K.cpp", "auto s = 11'644'473'600;\n", "app/K.cpp:1: [epoch]"),
            ("the Apple reference date", "cli/L.cpp", "double t = 978307200.0 + x;\n", "cli/L.cpp:1: [epoch]"),
            ("a private little-endian read", "CommonLib/convert/M.cpp",
             "uint32_t R(const unsigned char* p) {\n  return p[0] | uint32_t(p[1]) << 8;\n}\n",
             "CommonLib/convert/M.cpp:2: [byte-shift]"),
            ("a big-endian word from a vector", "CommonLib/formats/N.cpp", "size_t w = in[r] << 8 | in[r + 1];\n",
             "CommonLib/formats/N.cpp:1: [byte-shift]"),
            ("a hex digit decoded by hand", "CommonLib/convert/R.cpp",
             "int Hex(char c) {\n  if (c >= '0' && c <= '9') return c - '0';\n  if (c >= 'a' && c <= 'f') return c - 'a' + 10;\n"
             "  return -1;\n}\n", "CommonLib/convert/R.cpp:3: [hex-digit]"),
            ("an upper-case hex digit in a tool, spaced out", "tools/S.cpp", "int v = (c -  'A'  +  10);\n",
             "tools/S.cpp:1: [hex-digit]"),
            ("code after literals", "CommonLib/core/Q.cpp",
             "auto s = R\"(a\n)\"; char q = '\\''; auto w = L\"\\\"\";\nauto t = 0x0037001F;\n",
             "CommonLib/core/Q.cpp:3: [tag-literal]"),
            ("a marker for another rule", "CommonLib/core/O.cpp",
             "auto t = 0x0037001F;  // vocabulary: allow epoch\n", "CommonLib/core/O.cpp:1: [tag-literal]"),
            ("a marker two lines above", "CommonLib/core/P.cpp",
             "// vocabulary: allow tag-literal\n\nauto t = 0x0037001F;\n", "CommonLib/core/P.cpp:3: [tag-literal]"),
            ("a catch that answers 'no rows'", "CommonLib/formats/R.cpp",
             "bool Open() {\n  try {\n    input = Read(path);\n  } catch (const fs::filesystem_error&) {\n"
             "    return false;\n  }\n  return true;\n}\n",
             "CommonLib/formats/R.cpp:4: [hidden-catch] a catch that neither rethrows nor reports"),
            ("an empty catch-all", "CommonLib/pst/ndb/S.cpp", "try { flush(); } catch (...) {}\n",
             "CommonLib/pst/ndb/S.cpp:1: [hidden-catch]"),
            ("a reason that does not begin with the words", "CommonLib/applemail/T.cpp",
             "try {\n  f();\n} catch (...) {\n  return {};  // the file went away, so nothing lost: none\n}\n",
             "CommonLib/applemail/T.cpp:3: [hidden-catch]"),
            ("the words in the try block, not the catch", "CommonLib/export/U.cpp",
             "try {\n  f();  // nothing lost: said of the call, not of its failure\n} catch (const E&) {\n"
             "  return 0;\n}\n", "CommonLib/export/U.cpp:3: [hidden-catch]"),
            ("a report only in a comment or a literal", "CommonLib/convert/V.cpp",
             "} catch (const std::exception&) {\n  // ErrorPrintf would say it; throw\n  return \"error\";\n}\n",
             "CommonLib/convert/V.cpp:1: [hidden-catch]"),
            ("the second handler of a chain", "CommonLib/core/W.cpp",
             "try {\n  f();\n} catch (const Stop&) {\n  throw;\n} catch (...) {\n  return kResultOK;\n}\n",
             "CommonLib/core/W.cpp:5: [hidden-catch]"),
            ("a marker for another rule on a catch", "CommonLib/core/X.cpp",
             "// vocabulary: allow epoch\ntry { f(); } catch (...) {}\n", "CommonLib/core/X.cpp:2: [hidden-catch]"),
        ]
        for name, rel, text, expected in cases:
            with self.subTest(name):
                code, out = run({rel: text})
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)
                self.assertIn("vocabulary: 1 finding(s)", out)

    def test_what_is_no_drift_passes(self):
        cases = [
            ("comments and literals", "CommonLib/convert/A.cpp",
             '// std::tolower(c) and 0x0037001F, id << 16 | type, 116444736000000000\n'
             '/* b[i] << 8 | b[i + 1]\n   strcasecmp */\n'
             'const char* s = "tolower 0x0037001F << 16 | 25569";\n'
             "const char* r = R\"x(p[0] << 8 | p[1] \"tolower\")x\";\nchar q = '\\'';\nint n = 0;\n"
             "auto w = LR\"(tolower)\"; auto u = u8R\"-(0x0037001F)-\";\n"),
            ("locale compares outside the engine", "tools/B.cpp",
             "bool same = std::towlower(a) == std::towlower(b);\n"),
            ("names that only contain the words", "CommonLib/core/C.cpp",
             "inline char AsciiToLower(char c);\nint my_tolower_count = 0;\n"),
            ("the tag list itself", "CommonLib/pst/ltp/prop_tags.h",
             "inline constexpr prop_tag pr_subject = 0x0037001F;\n"),
            ("8 hex digits that are no tag", "CommonLib/convert/D.cpp",
             "constexpr uint32_t kLZFu = 0x75465A4C;\nconstexpr uint32_t kMask = 0xFFFF0000;\nint z = 0x00000003;\n"),
            ("shifts by 16 in the PST engine", "CommonLib/pst/ltp/E.cpp",
             "prop_tag t = static_cast<prop_tag>(id) << 16 | type;\n"),
            ("shifts by 16 that build no tag", "CommonLib/formats/F.cpp",
             "std::vector<char> buffer(1 << 16);\nbool b = (x << 16) || y;\nx <<= 16;\nz = (y << 16) |= 3;\n"),
            ("the epochs' own header", "CommonLib/core/text/DateTimeUtils.h",
             "constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600LL;\n"),
            ("numbers that merely contain an epoch", "CommonLib/convert/G.cpp",
             "int a = 125569;\nint b = 255690;\ndouble c = 0.25569;\nint d = x25569;\n"),
            ("the byte reader itself", "CommonLib/core/io/Coding.h", "v |= static_cast<uint64_t>(p[1]) << 8;\n"),
            ("shifts that are not of bytes by whole bytes", "CommonLib/convert/H.cpp",
             "v = a[i] << 3;\nw = x << 8 | y;\nm = (bits[k]) >> 8;\n"),
            ("the hex digit's own header", "CommonLib/core/text/HexDigit.h",
             "constexpr int HexDigitValue(unsigned char c) {\n  if (c >= 'a' && c <= 'f') return c - 'a' + 10;\n}\n"),
            ("10 added to other letters, or after a shift of case", "CommonLib/convert/J.cpp",
             "int r = c - 'x' + 10;\nchar l = c - 'A' + 'a';\nint k = c - 'a' + 100;\n"),
            ("markers on the line and on the line above", "CommonLib/convert/I.cpp",
             "auto t = 0x0037001F;  // vocabulary: allow tag-literal (the seed's own value)\n"
             "// vocabulary: allow byte-shift: a checksum over a window, not an integer\n"
             "h = h ^ (w[i] << 8);\n"),
            ("catches that rethrow, carry or report", "CommonLib/export/J.cpp",
             "try { a(); } catch (...) {\n  amap.free(address);\n  throw;\n}\n"
             "try { b(); } catch (const key_not_found<guid>&) { throw key_not_found<named_prop>(p); }\n"
             "try { c(); } catch (...) {\n  if (ok) {\n    prepared.failure = std::current_exception();\n  }\n}\n"
             "try { d(); } catch (const std::exception& e) {\n  ErrorPrintf(\"ERROR: %s\\n\", e.what());\n}\n"
             "try { e(); } catch (const std::exception&) {\n  WriteErrorText(\"ERROR: Corrupt\\n\");\n}\n"
             "try { f(); } catch (const std::exception& e) {\n  logger->Log(Text(e), false, true);\n}\n"
             "try { g(); } catch (...) {\n  problems_ = true;\n}\n"
             "try { h(); } catch (...) {\n  return kResultFailed;\n}\n"
             "try { i(); } catch (...) {\n  FolderNotRead(folder, L\"its items could not be listed\");\n}\n"
             "try { j(); } catch (const std::exception& e) {\n  noteFault(damagedRows, e);\n}\n"
             "try { k(); } catch (...) {\n  readWarning_ = Text();\n}\n"),
            ("catches that say why nothing is lost", "CommonLib/pst/ltp/K.cpp",
             "try { a(); } catch (const key_not_found<node_id>&) {\n"
             "  return nullptr;  // nothing lost: the table has no such row, as the caller asks\n}\n"
             "try { b(); } catch (const key_not_found<named_prop>&) {\n"
             "  // nothing lost: the name is new, and is added below.\n}\n"
             "try { c(); } catch (...) {  // nothing lost: a destructor lets nothing escape\n}\n"
             "try { d(); } catch (const E&) {\n  /* a long reason,\n   * nothing lost: the list is made again */\n"
             "  rebuild();\n}\n"
             "try { e(); } catch (const E&) {  // vocabulary: allow hidden-catch (a probe)\n  return {};\n}\n"),
            ("catches outside the engine", "tools/L.cpp", "try { f(); } catch (...) {}\n"),
            ("the word in comments, literals and names", "CommonLib/core/M.cpp",
             "// catch (...) {}\nconst char* s = \"catch (...) {}\";\nint catch_count = 0;\n"),
        ]
        for name, rel, text in cases:
            with self.subTest(name):
                code, out = run({rel: text})
                self.assertEqual(code, 0, out)
                self.assertIn("vocabulary: the code keeps to the shared names", out)

    def test_comments_and_literals_keep_their_lines(self):
        code, _ = check_vocabulary.strip_code('a /* x\ny */ "s\\"t" \'\\n\' R"d(q\nr)d" 1\'000\n// c\nb\n')
        self.assertEqual(code.count("\n"), 5)
        self.assertNotIn("x", code)
        self.assertNotIn("q", code)
        self.assertIn("1000", code)
        self.assertTrue(code.rstrip().endswith("b"))

    def test_one_drift_in_a_copy_of_the_real_tree(self):
        with tempfile.TemporaryDirectory() as root:
            copy_real_tree(root)
            self.assertEqual(check_vocabulary.check(root), [])
            victim = os.path.join(root, "CommonLib", "convert", "PSTContactToVCF.cpp")
            line = insert_line(victim, "namespace {", "constexpr unsigned int kSubject = 0x0037001F;")
            self.assertEqual(check_vocabulary.check(root), [
                "CommonLib/convert/PSTContactToVCF.cpp:%d: [tag-literal] a property tag written as a number "
                "(name it in prop_tags.h): 0x0037001F" % line])

    def test_a_catch_without_its_reason_in_a_copy_of_the_real_tree(self):
        # The real tree passes because its quiet catches say why nothing is lost: without the
        # words, a "no such row" answer is a finding again.
        with tempfile.TemporaryDirectory() as root:
            copy_real_tree(root)
            victim = os.path.join(root, "CommonLib", "pst", "ltp", "table.cpp")
            with open(victim, encoding="utf-8") as f:
                text = f.read()
            reason = "  // nothing lost: the table has no such row, as the caller asks"
            self.assertIn(reason, text)
            line = text[:text.index(reason)].count("\n")  # the catch, on the line above
            with open(victim, "w", encoding="utf-8") as f:
                f.write(text.replace(reason, "", 1))
            self.assertEqual(check_vocabulary.check(root), [
                "CommonLib/pst/ltp/table.cpp:%d: [hidden-catch] a catch that neither rethrows nor reports (nor "
                "says why nothing is lost in a comment beginning \"nothing lost:\")" % line])


if __name__ == "__main__":
    unittest.main()
