// The property-list reader on XML and binary lists written by Python's plistlib, and on
// damaged input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "applemail/PropertyList.h"

using namespace CorvaneMIMEEngineCommon;

namespace {

// One list with every kind of value, as Accounts.plist and BackupTOC.plist use them.
const char kWriteLists[] = R"PY(
import datetime, plistlib, sys
value = {
    "MailAccounts": [
        {"AccountType": "IMAPAccount", "Username": "alex", "Hostname": "imap.example.com",
         "AccountPath": "~/Library/Mail/V2/IMAP-alex@imap.example.com"},
        {"AccountType": "LocalAccount", "AccountName": "On My Mac \u00e9"},
    ],
    "mailboxes": [{"type": 8, "account-id": "A-1", "path": "./IMAP-alex/INBOX.mbox"},
                  {"type": "8", "mailboxes": []}],
    "negative": -42, "big": 8589934721, "real": 2.5, "yes": True, "no": False,
    "data": b"\x00\x01bytes", "when": datetime.datetime(2024, 1, 1, 10, 0, 0),
}
for fmt, name in ((plistlib.FMT_XML, "xml"), (plistlib.FMT_BINARY, "bin")):
    with open(sys.argv[1] + "/list." + name, "wb") as f:
        plistlib.dump(value, f, fmt=fmt, sort_keys=False)
deep = []
for _ in range(200):
    deep = [deep]
with open(sys.argv[1] + "/deep.bin", "wb") as f:
    plistlib.dump({"deep": deep, "after": "kept"}, f, fmt=plistlib.FMT_BINARY)
)PY";

class PropertyListFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    cvtest::WriteFileBytes(dir_ / "write.py", kWriteLists);
    auto run = cvtest::RunCommand("/usr/bin/python3 " + cvtest::ShellQuote((dir_ / "write.py").string()) + " " +
                                  cvtest::ShellQuote(dir_.path().string()));
    ASSERT_EQ(run.exitCode, 0);
  }
  cvtest::TempDir dir_;
};

TEST_F(PropertyListFiles, XMLAndBinaryGiveTheSameTree) {
  for (const char* name : {"list.xml", "list.bin"}) {
    SCOPED_TRACE(name);
    std::string error;
    PropertyListValue root = ReadPropertyListFile((dir_ / name).string(), &error);
    ASSERT_TRUE(root.IsDictionary()) << error;

    PropertyListValue accounts = root.Get("MailAccounts");
    ASSERT_EQ(accounts.GetCount(), 2u);
    EXPECT_EQ(accounts.At(0).Get("AccountType").GetText(), "IMAPAccount");
    EXPECT_EQ(accounts.At(0).Get("AccountPath").GetText(), "~/Library/Mail/V2/IMAP-alex@imap.example.com");
    EXPECT_EQ(accounts.At(1).Get("AccountName").GetText(), "On My Mac \xC3\xA9");
    EXPECT_EQ(accounts.At(1).Get("Username").GetText(), "");  // missing reads as empty
    EXPECT_TRUE(accounts.At(2).IsMissing());
    EXPECT_EQ(accounts.At(0).GetKeys(),
              (std::vector<std::string>{"AccountType", "Username", "Hostname", "AccountPath"}));

    // "type" may be stored as an integer or as text.
    PropertyListValue mailboxes = root.Get("mailboxes");
    EXPECT_EQ(mailboxes.At(0).Get("type").GetInteger(), 8);
    EXPECT_EQ(mailboxes.At(1).Get("type").GetInteger(), 8);
    EXPECT_TRUE(mailboxes.At(1).Get("mailboxes").IsArray());
    EXPECT_EQ(mailboxes.At(1).Get("mailboxes").GetCount(), 0u);

    EXPECT_EQ(root.Get("negative").GetInteger(), -42);
    EXPECT_EQ(root.Get("big").GetInteger(), 8589934721LL);
    EXPECT_EQ(root.Get("big").GetText(), "8589934721");
    EXPECT_EQ(root.Get("real").GetText(), "2.5");
    EXPECT_EQ(root.Get("yes").GetText(), "true");
    EXPECT_EQ(root.Get("no").GetText(), "false");
    EXPECT_EQ(root.Get("data").GetData(), std::string("\x00\x01" "bytes", 7));
    EXPECT_EQ(root.Get("when").GetUnixTime(), 1704103200.0);
    EXPECT_FALSE(root.Get("MailAccounts").GetInteger().has_value());
    EXPECT_TRUE(root.Get("nothing").Get("deeper").IsMissing());
  }
}

TEST_F(PropertyListFiles, DeepNestingIsCutOffNotFollowed) {
  PropertyListValue root = ReadPropertyListFile((dir_ / "deep.bin").string());
  ASSERT_TRUE(root.IsDictionary());
  EXPECT_EQ(root.Get("after").GetText(), "kept");
  PropertyListValue v = root.Get("deep");
  int levels = 0;
  while (v.IsArray()) {
    v = v.At(0);
    ++levels;
  }
  EXPECT_LT(levels, 200);
}

TEST(PropertyList, DamagedOrMissingInputIsMissingWithAReason) {
  const std::string cases[] = {"", "not a list", "bplist00\xff\xff\xff", "<?xml version=\"1.0\"?><plist><dict><key>a"};
  for (const std::string& bytes : cases) {
    std::string error;
    EXPECT_TRUE(ParsePropertyList(bytes.data(), bytes.size(), &error).IsMissing()) << bytes;
    EXPECT_FALSE(error.empty());
  }
  std::string error;
  EXPECT_TRUE(ReadPropertyListFile("/nonexistent/Accounts.plist", &error).IsMissing());
  EXPECT_NE(error.find("/nonexistent/Accounts.plist"), std::string::npos);
  // A value of the wrong kind answers empty, never throws.
  PropertyListValue missing;
  EXPECT_EQ(missing.Get("x").At(3).GetText(), "");
  EXPECT_EQ(missing.GetCount(), 0u);
}

}  // namespace

// A NUL inside a text must not stop the process (libplist's copying getters abort on it): a
// value ends at its first NUL (in XML lists libplist keeps nothing after one), and a list
// whose key holds one is refused.
TEST(PropertyList, NulCharactersInTextsAndKeys) {
  // Binary lists as plistlib writes them: one dictionary {KEY: VALUE}, both strings stored
  // as UTF-16 (marker 0x6_) so that the NUL reaches libplist, or as ASCII (0x5_).
  auto binary = [](const std::u16string& key, const std::u16string& value) {
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    offsets.push_back(out.size());
    out += "\xD1\x01\x02";  // dictionary of one entry: key object 1, value object 2
    for (const std::u16string* s : {&key, &value}) {
      offsets.push_back(out.size());
      out += static_cast<char>(0x60 | s->size());
      for (char16_t c : *s) {
        out += static_cast<char>(c >> 8);
        out += static_cast<char>(c & 0xFF);
      }
    }
    const uint64_t table = out.size();
    for (uint64_t o : offsets) out += static_cast<char>(o);
    std::string trailer(32, '\0');
    trailer[6] = 1;   // offset width
    trailer[7] = 1;   // reference width
    trailer[15] = 3;  // objects
    trailer[31] = static_cast<char>(table);
    return out + trailer;
  };
  const std::string xml = std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Name</key><string>Pro") +
                          '\0' + "jects</string></dict></plist>";
  struct Case {
    const char* what;
    std::string bytes;
    bool missing;
    std::string name;  // the text under "Name"
  };
  const Case cases[] = {
      {"XML value", xml, false, "Pro"},
      {"binary value", binary(u"Name", std::u16string(u"Pro\0jects\u00e9", 10)), false, "Pro"},
      {"binary key", binary(std::u16string(u"Na\0me\u00e9", 6), u"Projects"), true, ""},
      {"binary control", binary(u"Name", u"Projects\u00e9"), false, "Projects\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    PropertyListValue root = ParsePropertyList(c.bytes.data(), c.bytes.size(), &error);
    EXPECT_EQ(root.IsMissing(), c.missing) << error;
    if (c.missing) {
      EXPECT_NE(error.find("NUL"), std::string::npos) << error;
    }
    EXPECT_EQ(root.Get("Name").GetText(), c.name);
  }
}
