// Notes written as text: the plain body in the file's text form, else the HTML body's text.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ConvertTestSupport.h"
#include "NdbWriteSupport.h"
#include "TestSupport.h"
#include "convert/PSTNoteToText.h"
#include "core/text/TextEncoding.h"
#include "pst/ltp/prop_tags.h"
#include "pst/ltp/property.h"
#include "pst/ltp/property_write.h"
#include "pst/ndb/database.h"

namespace fs = std::filesystem;

namespace {

std::vector<unsigned char> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::string UTF16LE(const std::string& utf8) {
  const auto b = CorvaneStringUtilities::WStringToUTF16LEBytes(CorvaneStringUtilities::UTF8ToWString(utf8));
  return {b.begin(), b.end()};
}

std::string Trimmed(std::string s) {
  const auto first = s.find_first_not_of(" \r\n\t");
  if (first == std::string::npos) return "";
  s.erase(0, first);
  s.erase(s.find_last_not_of(" \r\n\t") + 1);
  return s;
}

struct Property {
  cvpst::prop_tag tag;
  std::string bytes;  // written as stored; an inline 4-byte value when `value` is set
  bool inlineValue = false;
  uint32_t value = 0;
};

class PSTNoteToText : public ::testing::Test {
 protected:
  void SetUp() override { CV_REQUIRE_PYTHON(); }

  // Writes the properties into a new message node of a seed file of the format and converts it.
  std::string Convert(const std::string& format, const std::vector<Property>& props) {
    const fs::path seed = ndbtest::MakeSeed(dir.path(), format);
    auto db = cvpst::open_database(seed.string(), false);
    cvpst::property_bag bag(db->create_node(cvpst::make_nid(cvpst::nid_type_normal_message, 0x600)));
    for (const auto& p : props) {
      if (p.inlineValue)
        cvpst::write_inline_prop(bag, p.tag, p.value);
      else
        cvpst::write_prop_bytes(bag, p.tag, Bytes(p.bytes));
    }
    std::ostringstream out;
    EXPECT_EQ(PSTMessageToNoteConverter().Convert(bag, db, out), 0);
    return out.str();
  }

  cvtest::TempDir dir;
};

TEST_F(PSTNoteToText, PlainBodyInTheFilesTextForm) {
  // Eight letters in UTF-16 come out as eight bytes: no byte-order mark, no added line end.
  EXPECT_EQ(Convert("unicode", {{0x1000001F, UTF16LE("Notebook")}}), "Notebook");
  EXPECT_EQ(Convert("unicode", {{0x1000001F, UTF16LE("Grüße\r\nzwei")}}), "Grüße\r\nzwei");
  EXPECT_EQ(Convert("ansi", {{0x1000001E, "caf\xE9"}}), "caf\xC3\xA9");
  // The plain body wins over the HTML body.
  EXPECT_EQ(Convert("unicode", {{0x1000001F, UTF16LE("plain")}, {cvpst::pr_html, "<p>html</p>"}}), "plain");
}

TEST_F(PSTNoteToText, HTMLBodyWhenThereIsNoPlainText) {
  const struct {
    const char* name;
    const char* format;
    std::vector<Property> props;
    std::string text;
  } cases[] = {
      {"code page named by the message", "unicode",
       {{cvpst::pr_html, "<p>caf\xE9</p>"}, {cvpst::pr_internet_cpid, "", true, 1252}}, "caf\xC3\xA9"},
      {"Unicode file without a code page: UTF-8", "unicode", {{cvpst::pr_html, "<p>Gr\xC3\xBC\xC3\x9F" "e</p>"}},
       "Gr\xC3\xBC\xC3\x9F" "e"},
      {"ANSI file without a code page: the file's", "ansi", {{cvpst::pr_html, "<p>caf\xE9</p>"}}, "caf\xC3\xA9"},
      // HTML held as UTF-16 text (as in a PST copy of an 8-bit HTML body) is that, whatever the
      // charset the message declares.
      {"string form under a declared code page", "unicode",
       {{0x1013001F, UTF16LE("<p>Grüße 東京</p>")}, {cvpst::pr_internet_cpid, "", true, 1252}},
       "Gr\xC3\xBC\xC3\x9F" "e \xE6\x9D\xB1\xE4\xBA\xAC"},
      {"string form in an ANSI file", "ansi", {{0x1013001F, UTF16LE("<p>café</p>")}}, "caf\xC3\xA9"},
      {"empty plain body falls through to the HTML", "unicode",
       {{0x1000001F, ""}, {cvpst::pr_html, "<p>from html</p>"}}, "from html"},
      {"empty plain body and no HTML", "unicode", {{0x1000001F, ""}}, ""},
      {"neither body", "unicode", {{0x0037001F, UTF16LE("subject only")}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Trimmed(Convert(c.format, c.props)), c.text) << c.name;
}

}  // namespace
