// The .emlx item: the line reader, the property-list trailer, byte counts that are blank,
// damaged or too large, detached parts from ".emlxpart" files, the writers' answers, and the
// real Apple Mail messages of the shared fixtures. The generated variants (attachment folders,
// zipped folders, hostile names) are checked by check_applemail_source.py.
#include <gtest/gtest.h>

#include <gmime/gmime.h>
#include <pugixml.hpp>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BoundedRun.h"
#include "TestSupport.h"
#include "applemail/EMLXEmailAsset.h"
#include "convert/MimeHeaderBounds.h"
#include "core/io/DataStream.h"
#include "core/runtime/ErrorStream.h"
#include "core/io/GObjectPtr.h"
#include "core/io/ReadLine.h"
#include "core/text/TextEncoding.h"

using namespace CorvaneMIMEEngineCommon;
namespace fs = std::filesystem;

namespace {

const char kMessage[] =
    "From: \"Vera Variant\" <vera@example.org>\n"
    "To: alex@example.com\n"
    "Subject: =?utf-8?B?R3LDvMOfZQ==?=\n"
    "Date: Mon, 01 Jan 2024 10:00:00 +0000\n"
    "Message-Id: <item-1@corvane.test>\n"
    "MIME-Version: 1.0\n"
    "Content-Type: text/plain; charset=us-ascii\n"
    "\n"
    "Hello,\n"
    "From here on the body.\n";

std::string Plist(const std::string& dictBody) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + dictBody + "</dict>\n</plist>\n";
}

std::string FlagsPlist(const std::string& flags) { return Plist("\t<key>flags</key>\n\t<integer>" + flags + "</integer>\n"); }

std::string Emlx(const std::string& message, const std::string& trailer = FlagsPlist("0")) {
  return std::to_string(message.size()) + "\n" + message + trailer;
}

std::string MIMEOf(EMLXEmailAsset& item, bool* ok = nullptr) {
  auto bytes = std::make_shared<std::vector<unsigned char>>();
  bool written = item.WriteMIME(MakeMemoryStream(bytes));
  if (ok) *ok = written;
  return std::string(bytes->begin(), bytes->end());
}

std::wstring Wide(const std::string& s) { return CorvaneStringUtilities::UTF8ToWString(s); }

GObjectPtr<GMimeMessage> ParseMessage(const std::string& text) {
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  return GObjectPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

// The decoded body of every leaf part with a file name, by file name.
std::map<std::string, std::string> DecodedAttachments(GMimeMessage* message) {
  std::map<std::string, std::string> out;
  GMimePartIter* iter = g_mime_part_iter_new(GMIME_OBJECT(message));
  do {
    GMimeObject* current = g_mime_part_iter_get_current(iter);
    if (!current || !GMIME_IS_PART(current)) continue;
    const char* name = g_mime_part_get_filename(GMIME_PART(current));
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(current));
    if (!name || !content) continue;
    GObjectPtr<GMimeStream> mem(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, mem.get());
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
    out[name] = std::string(reinterpret_cast<const char*>(array->data), array->len);
  } while (g_mime_part_iter_next(iter));
  g_mime_part_iter_free(iter);
  return out;
}

// An output stream that refuses every byte.
class FullDisk : public CVDataStreamOut {
 public:
  void Lock() override {}
  void Unlock() override {}
  uint64_t Write(const void*, uint64_t) override { return 0; }
  bool Flush() override { return false; }
};


TEST(ReadLine, LineEndsAndTheEnd) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;  // every line ReadLine answers true for
  };
  const Case cases[] = {
      {"a\rb", {"a", "b"}},
      {"", {}},
      {"x\r\n\ny\n", {"x", "", "y"}},
      {"\r\r\n", {"", ""}},
      {"last without end", {"last without end"}},
      {std::string("nul\0inside\n", 11), {std::string("nul\0inside", 10)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::istringstream in(c.input);
    std::vector<unsigned char> line{'s', 't', 'a', 'l', 'e'};
    std::vector<std::string> got;
    while (ReadLine(in, line)) got.emplace_back(line.begin(), line.end());
    EXPECT_EQ(got, c.lines);
    EXPECT_TRUE(line.empty());
  }
}

TEST(ReadPlistDictionary, TopLevelKeysOnly) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(
      "<plist><dict>"
      "<key>flags</key><integer>8589934721</integer>"
      "<key>nested</key><dict><key>inner</key><string>x</string></dict>"
      "<key>list</key><array><string>y</string></array>"
      "<key>flags</key><integer>2</integer>"  // a repeated key takes the later value
      "<key>text</key>\n  <!-- comment --> <string>hello</string>"
      "<key>last</key>"
      "</dict><dict><key>second</key><string>ignored</string></dict></plist>"));
  std::map<std::string, std::string> values;
  ReadPlistDictionary(doc, values);
  const std::map<std::string, std::string> want = {
      {"flags", "2"}, {"nested", ""}, {"list", ""}, {"text", "hello"}, {"last", ""}};
  EXPECT_EQ(values, want);

  pugi::xml_document empty;
  values.clear();
  ReadPlistDictionary(empty, values);
  EXPECT_TRUE(values.empty());
}

class EmlxFiles : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    fs::create_directories(dir_ / "Box/Messages");
    const fs::path p = dir_ / "Box/Messages" / name;
    cvtest::WriteFileBytes(p, bytes);
    return p.string();
  }
  cvtest::TempDir dir_;
};

// Subject and sender folded into several encoded words arrive whole in the summary (and so in
// the log) and in the file title.
TEST_F(EmlxFiles, SummaryAndTitleDecodeFoldedEncodedWords) {
  const std::string message =
      "From: =?utf-8?b?VmVy?= =?utf-8?b?w6E=?= <vera@example.org>\n"
      "Subject: =?utf-8?b?w5xiZXI=?=\n =?utf-8?b?IMOEcGZlbA==?=\nMessage-ID: <fold@x>\n\nbody\n";
  EMLXEmailAsset item(Write("8.emlx", Emlx(message)));
  EXPECT_EQ(item.GetFileTitle(), L"Uber Apfel");
  const std::wstring summary = item.GetPreviewText();
  EXPECT_EQ(summary.rfind(L"From : Ver\u00e1 <vera@example.org>\r\nDate : ", 0), 0u) << summary.size();
  EXPECT_NE(summary.find(L"\r\nSubject : \u00dcber \u00c4pfel"), std::wstring::npos);
}

TEST_F(EmlxFiles, ParsedMessageSummaryIdTitleAndUnchangedBytes) {
  const std::string path = Write("7.emlx", Emlx(kMessage, FlagsPlist("8589934721")));
  EMLXEmailAsset item(path);
  EXPECT_EQ(item.GetSize(), 1u);
  EXPECT_EQ(item.GetAssetType(), kAssetTypeEmail);
  EXPECT_EQ(item.GetAssetFlags(), kAssetFlagRead);
  EXPECT_EQ(item.GetItemId(), "item-1@corvane.test");
  EXPECT_EQ(item.GetFileTitle(), L"Grusse");
  const std::wstring summary = item.GetPreviewText();
  EXPECT_EQ(summary.rfind(L"From : Vera Variant <vera@example.org>\r\nDate : ", 0), 0u) << summary.size();
  EXPECT_NE(summary.find(L"\r\nSubject : Gr\u00fc\u00dfe"), std::wstring::npos);
  EXPECT_EQ(summary.find(L"Warning"), std::wstring::npos);

  bool ok = false;
  EXPECT_EQ(MIMEOf(item, &ok), kMessage);
  EXPECT_TRUE(ok);

  std::ostringstream mbox;
  ASSERT_TRUE(item.WriteMBOXEntry(mbox));
  const std::string entry = mbox.str();
  EXPECT_EQ(entry.rfind("From - Mon Jan 01 ", 0), 0u) << entry;
  EXPECT_NE(entry.find("\n>From here on the body.\n"), std::string::npos) << entry;  // mbox quoting
  EXPECT_EQ(entry.substr(entry.size() - 2), "\n\n");
}

TEST_F(EmlxFiles, ByteCountLineForms) {
  const std::string message = kMessage;
  const std::string n = std::to_string(message.size());
  for (const std::string& line : {n + "\n", " " + n + " \r\n", n + "\r", "\t" + n + "\t\n", "+" + n + "\n"}) {
    SCOPED_TRACE(line);
    EMLXEmailAsset item(Write("1.emlx", line + message + FlagsPlist("1")));
    EXPECT_EQ(item.GetSize(), 1u);
    EXPECT_EQ(item.GetAssetFlags(), kAssetFlagRead);
    EXPECT_EQ(MIMEOf(item), message);
  }
}

// A small file is read whole at once; one of 64 KiB or more has its count line read apart
// first when that line ends in its first 256 bytes; a larger one (here a property list padded
// past 8 MiB) is read piece by piece where needed. All answer the same for every layout of the
// count line and of a count that is wrong.
TEST_F(EmlxFiles, LargeFilesAreReadLikeSmallOnes) {
  const std::string message = kMessage;
  const std::string n = std::to_string(message.size());
  struct Case {
    const char* what;
    std::string head;     // the count line
    std::string message;  // the message as the item should see it
    uint16_t flags;
  };
  const Case cases[] = {
      {"LF", n + "\n", message, kAssetFlagRead},
      {"CR LF", n + "\r\n", message, kAssetFlagRead},
      {"CR", n + "\r", message, kAssetFlagRead},
      // The CR ends the first 4 KiB and its LF starts the next.
      {"CR LF across 4 KiB", std::string(4095 - n.size(), ' ') + n + "\r\n", message, kAssetFlagRead},
      {"LF after 4 KiB", std::string(5000, ' ') + n + "\n", message, kAssetFlagRead},
      // Line ends at the end of the first 256 bytes.
      {"LF as byte 255", std::string(254 - n.size(), ' ') + n + "\n", message, kAssetFlagRead},
      {"LF as byte 256", std::string(255 - n.size(), ' ') + n + "\n", message, kAssetFlagRead},
      {"CR LF as bytes 255 and 256", std::string(254 - n.size(), ' ') + n + "\r\n", message, kAssetFlagRead},
      {"CR as byte 256, LF after", std::string(255 - n.size(), ' ') + n + "\r\n", message, kAssetFlagRead},
      {"CR as byte 256 alone", std::string(255 - n.size(), ' ') + n + "\r", message, kAssetFlagRead},
      {"no line end in 256 bytes", std::string(300, ' ') + n + "\r\n", message, kAssetFlagRead},
      // Too short a count would cut the message: it runs up to its property list, whose read
      // flag is read, with a warning.
      {"count too short", std::to_string(message.size() - 10) + "\n", message, kAssetFlagRead | kAssetFlagIncomplete},
  };
  auto padding = [](size_t bytes) {
    return bytes ? "\t<key>pad</key>\n\t<string>" + std::string(bytes, 'x') + "</string>\n" : std::string();
  };
  const std::pair<const char*, size_t> sizes[] = {
      {"small file", 0}, {"file of 64 KiB", 64 << 10}, {"file of 1 MiB", 1 << 20}, {"large file", (8 << 20) + (100 << 10)}};
  for (const Case& c : cases)
    for (const auto& [size, pad] : sizes) {
      SCOPED_TRACE(std::string(c.what) + ", " + size);
      const std::string trailer = Plist(padding(pad) + "\t<key>flags</key>\n\t<integer>1</integer>\n");
      const std::string bytes = c.head + message + trailer;
      EMLXEmailAsset item(Write("9.emlx", bytes));
      EXPECT_EQ(item.GetSize(), 1u);
      EXPECT_EQ(item.GetFileBytes(), bytes.size());
      EXPECT_EQ(item.GetAssetFlags(), c.flags);
      EXPECT_EQ(item.GetItemId(), "item-1@corvane.test");
      EXPECT_EQ(MIMEOf(item), c.message);
    }
}

// Large message files are read into buffers kept for the next large file: each item holds its
// own message, whether the files grow or shrink and whether the items before are still held or
// freed.
TEST_F(EmlxFiles, LargeMessagesReadOneAfterAnotherKeepTheirOwnBytes) {
  const size_t mib = 1 << 20;
  const size_t sizes[] = {3 * mib, mib + 7, 2 * mib, 5 * mib / 2, mib, 3 * mib + 1, (8 << 20) - 100, 2 * mib};
  std::vector<std::unique_ptr<EMLXEmailAsset>> held;
  int n = 0;
  for (size_t size : sizes)
    for (bool keep : {false, true}) {
      ++n;
      SCOPED_TRACE(std::to_string(size) + (keep ? ", held" : ", freed"));
      std::string message = "Subject: large " + std::to_string(n) + "\nX-Fill: ";
      const std::string last = "\nend of " + std::to_string(n) + "\n";
      message += std::string(size - message.size() - last.size(), static_cast<char>('a' + n % 26)) + last;
      auto item = std::make_unique<EMLXEmailAsset>(Write(std::to_string(n) + ".emlx", Emlx(message)), std::string(),
                                                   n % 2 ? MailForm::kMBOX : MailForm::kNone);
      ASSERT_EQ(item->GetSize(), 1u);
      EXPECT_TRUE(MIMEOf(*item) == message);
      if (keep) held.push_back(std::move(item));
    }
  // What the held items wrote when read is what they write now.
  for (const auto& item : held) {
    const std::string mime = MIMEOf(*item);
    const std::string number = mime.substr(15, mime.find('\n') - 15);
    EXPECT_NE(mime.find("\nend of " + number + "\n"), std::string::npos) << number;
    EXPECT_EQ(mime.find_first_not_of(static_cast<char>('a' + std::stoi(number) % 26), mime.find("X-Fill: ") + 8),
              mime.size() - ("\nend of " + number + "\n").size());
  }
}

TEST_F(EmlxFiles, ReadFlagFromTheTrailer) {
  struct Case {
    std::string trailer;
    bool read;
  };
  const Case cases[] = {
      {FlagsPlist("1"), true},
      {FlagsPlist("8589934721"), true},
      {FlagsPlist("2"), false},
      {FlagsPlist("abc"), false},
      {Plist("<key>color</key><string>000000</string>"), false},
      {Plist("<key>flags</key><dict><key>x</key><integer>1</integer></dict>"), false},
      {"", false},
      {"<plist><dict><key>flags</key><integer>1</inte", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trailer);
    EMLXEmailAsset item(Write("2.emlx", Emlx(kMessage, c.trailer)));
    EXPECT_EQ(item.GetSize(), 1u);
    EXPECT_EQ((item.GetAssetFlags() & kAssetFlagRead) != 0, c.read);
    EXPECT_EQ(item.GetAssetFlags() & kAssetFlagIncomplete, 0);
  }
}

TEST_F(EmlxFiles, ItemsWithoutMessageAnswerFalseAndWriteNothing) {
  struct Case {
    const char* what;
    std::string bytes;  // empty name: no file at all
    uint16_t flags;
    bool blank;  // a count of 0: blank, and not downloaded; else no byte count at all: no message file
    const char* error;
  };
  const std::string warning = CorvaneStringUtilities::WStringToUTF8(kPartialDownloadWarning);
  const Case cases[] = {
      {"blank, read", "0\n" + FlagsPlist("1"), kAssetFlagIncomplete | kAssetFlagRead, true, ""},
      {"blank count with blanks", "  0  \r\n", kAssetFlagIncomplete, true, ""},
      {"negative count", "-25\n" + std::string(kMessage), kAssetFlagIncomplete, true, ""},
      {"not a number", "abc\n" + std::string(kMessage), 0, false, "ERROR: BadCast: On mimeSize in EMLXEmailAsset\n"},
      {"empty file", "", 0, false, "ERROR: BadCast: On mimeSize in EMLXEmailAsset\n"},
      {"count of a number too large", "99999999999999999999999\n" + std::string(kMessage), 0, false,
       "ERROR: BadCast: On mimeSize in EMLXEmailAsset\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Write("3.emlx", c.bytes);
    cvtest::CapturedErrors errors;
    EMLXEmailAsset item(path);
    EXPECT_EQ(errors.Text(), c.error);
    EXPECT_EQ(item.GetSize(), 0u);
    EXPECT_EQ(item.GetAssetFlags(), c.flags);
    EXPECT_EQ(item.GetPreviewText(),
              Wide(c.blank ? "Skipped : Blank EMLX file: " + path + warning
                           : "Skipped : Not a message file, its first line is not a byte count: " + path));
    EXPECT_EQ(item.LacksByteCount(), !c.blank);
    EXPECT_EQ(item.GetItemId(), "");
    bool ok = true;
    EXPECT_EQ(MIMEOf(item, &ok), "");
    EXPECT_FALSE(ok);
    std::ostringstream mbox;
    EXPECT_FALSE(item.WriteMBOXEntry(mbox));
    EXPECT_EQ(mbox.str(), "");
    EXPECT_FALSE(item.CopyToPST(nullptr, nullptr));
  }

  // A file that cannot be opened: an empty item, no summary at all.
  EMLXEmailAsset missing((dir_ / "nonexistent.emlx").string());
  EXPECT_EQ(missing.GetSize(), 0u);
  EXPECT_EQ(missing.GetAssetFlags(), 0);
  EXPECT_EQ(missing.GetPreviewText(), L"");
  EXPECT_FALSE(missing.WriteMIME(MakeMemoryStream(std::make_shared<std::vector<unsigned char>>())));

  // A pipe or a folder in the file's place is not read, and a pipe without a writer is not
  // waited on: an empty item as well.
  const fs::path pipe = dir_ / "4.emlx";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const fs::path folder = dir_ / "5.emlx";
  fs::create_directory(folder);
  for (const fs::path& path : {pipe, folder}) {
    SCOPED_TRACE(path.filename().string());
    std::unique_ptr<EMLXEmailAsset> item;
    EXPECT_TRUE(amdbtest::RunsWithoutBlocking([&] { item = std::make_unique<EMLXEmailAsset>(path.string()); }, {pipe}));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->GetSize(), 0u);
    EXPECT_EQ(item->GetAssetFlags(), 0);
    EXPECT_EQ(item->GetPreviewText(), L"");
  }
}

// A byte count that lies: the bytes after the message are always its property list, so the
// message runs up to where that list begins, and the item is warned with that reason, never the
// words of a message Apple Mail has not downloaded. A count that is right gives no warning
// whatever the bytes before the list; a file with no list anywhere keeps its count (one past
// the end is clamped: the file was cut, the message is incomplete).
TEST_F(EmlxFiles, ByteCountThatLiesIsMendedUpToThePropertyList) {
  const std::string message = kMessage;
  const std::string plist = FlagsPlist("1");
  struct Case {
    const char* what;
    std::string bytes;
    std::string wantMessage;
    uint16_t flags;
    std::string reason;  // "" for none
    bool partialWarning;
  };
  const std::string n = std::to_string(message.size());
  const std::string xmlBody = message + "a <?xml <plist>\n<?xml version=\"1.0\"?><x/>\n";
  const std::string quoted = message + "\n" + FlagsPlist("0") + "\nThat was the list.\n";
  const Case cases[] = {
      {"count 40: From and half a To line", "40\n" + message + plist, message, kAssetFlagRead | kAssetFlagIncomplete,
       "Its first line gives 40 bytes where the message has " + n + " up to its property list; written as found",
       false},
      {"count too large: would take the property list", std::to_string(message.size() + 60) + "\n" + message + plist,
       message, kAssetFlagRead | kAssetFlagIncomplete,
       "Its first line gives " + std::to_string(message.size() + 60) + " bytes where the message has " + n +
           " up to its property list; written as found",
       false},
      // "<?xml" inside the message (not at a line start, or with no "<plist" after it) is no
      // property list; the last one at a line start is.
      {"xml in the body", "40\n" + xmlBody + plist, xmlBody, kAssetFlagRead | kAssetFlagIncomplete,
       "Its first line gives 40 bytes where the message has " + std::to_string(xmlBody.size()) +
           " up to its property list; written as found",
       false},
      // A list quoted in the message: its end is the file's only when "</plist>" and blanks
      // close the file, so a quoted list never cuts the message it is quoted in.
      {"a list quoted in the body, the file's own list after it", "40\n" + quoted + plist, quoted,
       kAssetFlagRead | kAssetFlagIncomplete,
       "Its first line gives 40 bytes where the message has " + std::to_string(quoted.size()) +
           " up to its property list; written as found",
       false},
      {"a list quoted in the body, none at the end", "40\n" + quoted, quoted.substr(0, 40), 0, "", false},
      {"a list followed by more text", "40\n" + message + plist + "More words.\n", message.substr(0, 40), 0, "",
       false},
      {"right count, list after blanks", Emlx(message, "\n  " + plist), message, kAssetFlagRead, "", false},
      {"right count, nothing after", Emlx(message, ""), message, 0, "", false},
      {"right count, no list but other bytes", Emlx(message, "NOT A PLIST\n"), message, 0, "", false},
      {"count too small, no list anywhere", "40\n" + message, message.substr(0, 40), 0, "", false},
      {"count past the end, no list", std::to_string(message.size() + 5000) + "\n" + message, message,
       kAssetFlagIncomplete, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EMLXEmailAsset item(Write("4.emlx", c.bytes));
    EXPECT_EQ(item.GetSize(), 1u);
    EXPECT_EQ(item.GetAssetFlags(), c.flags);
    if (c.wantMessage == message) {
      EXPECT_EQ(item.GetItemId(), "item-1@corvane.test");
    }
    EXPECT_EQ(item.GetWarningReason(), Wide(c.reason));
    EXPECT_EQ(item.GetPreviewText().find(kPartialDownloadWarning) != std::wstring::npos, c.partialWarning);
    EXPECT_EQ(MIMEOf(item), c.wantMessage);
    for (MailForm form : {MailForm::kMIME, MailForm::kMBOX}) {
      EMLXEmailAsset again(Write("4.emlx", c.bytes), std::string(), form);
      EXPECT_EQ(MIMEOf(again), c.wantMessage);
    }
  }
}

// A real message file whose line ends were turned into CR LF (a text-mode copy, FTP ASCII,
// git's autocrlf) keeps its whole message, CR LF and all, with the read flag of its list.
TEST(EmlxSharedFixtures, LineEndsTurnedIntoCRLFLoseNoTail) {
  const fs::path fixtures = cvtest::SharedFixturesDir();
  if (fixtures.empty()) GTEST_SKIP() << "the shared fixtures are not here";
  cvtest::TempDir dir;
  int compared = 0;
  for (const auto& entry : fs::recursive_directory_iterator(fixtures / "emlx"))
    if (entry.path().extension() == ".emlx") {
      SCOPED_TRACE(entry.path().string());
      const std::string original = cvtest::ReadFileBytes(entry.path());
      std::string crlf;
      for (char ch : original) {
        if (ch == '\n' && (crlf.empty() || crlf.back() != '\r')) crlf += '\r';
        crlf += ch;
      }
      EMLXEmailAsset before(entry.path().string());
      const fs::path copy = dir / "Messages" / entry.path().filename();
      fs::create_directories(copy.parent_path());
      cvtest::WriteFileBytes(copy, crlf);
      EMLXEmailAsset after(copy.string());
      ASSERT_EQ(before.GetSize(), 1u);
      ASSERT_EQ(after.GetSize(), 1u);
      const std::string count = original.substr(0, original.find('\n'));
      const std::string message = original.substr(count.size() + 1, std::stoull(count));
      std::string messageCRLF;
      for (char ch : message) {
        if (ch == '\n' && (messageCRLF.empty() || messageCRLF.back() != '\r')) messageCRLF += '\r';
        messageCRLF += ch;
      }
      EXPECT_EQ(after.GetAssetFlags() & kAssetFlagRead, before.GetAssetFlags() & kAssetFlagRead);
      EXPECT_NE(after.GetAssetFlags() & kAssetFlagIncomplete, 0);
      EXPECT_NE(after.GetWarningReason().find(L"up to its property list"), std::wstring::npos);
      EXPECT_EQ(after.GetItemId(), before.GetItemId());
      if (message.find("X-Apple-Content-Length") == std::string::npos) {
        EXPECT_TRUE(MIMEOf(after) == messageCRLF);
      }
      ++compared;
    }
  EXPECT_GT(compared, 0);
}

TEST_F(EmlxFiles, WriteFailuresAreReported) {
  EMLXEmailAsset item(Write("5.emlx", Emlx(kMessage)));
  ASSERT_EQ(item.GetSize(), 1u);
  EXPECT_FALSE(item.WriteMIME(std::make_shared<FullDisk>()));
  EXPECT_FALSE(item.WriteMIME(nullptr));
  std::ostringstream closed;
  closed.setstate(std::ios::badbit);
  EXPECT_FALSE(item.WriteMBOXEntry(closed));
  // No PST message to fill.
  EXPECT_FALSE(item.CopyToPST(nullptr, nullptr));
}

TEST_F(EmlxFiles, DetachedPartsFromEmlxpartFiles) {
  const std::string multipart =
      "From: a@example.org\nSubject: parts\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\n\n"
      "--b\nContent-Type: text/plain\n\nbody\n"
      "--b\nContent-Type: application/octet-stream; name=\"one.bin\"\nContent-Transfer-Encoding: base64\n"
      "X-Apple-Content-Length: 8\n\n\n"
      "--b\nContent-Type: application/octet-stream; name=\"two.bin\"\nContent-Transfer-Encoding: base64\n"
      "X-Apple-Content-Length: 8\n\n\n"
      "--b--\n";
  // Part 2 has its body (base64, as stored); part 3's file is empty, so it stays missing.
  Write("9.2.emlxpart", "AAECAw==\n");
  Write("9.3.emlxpart", "");
  EMLXEmailAsset item(Write("9.partial.emlx", Emlx(multipart)));
  ASSERT_EQ(item.GetSize(), 1u);
  EXPECT_EQ(item.GetAssetFlags(), kAssetFlagIncomplete);
  const std::string mime = MIMEOf(item);
  EXPECT_EQ(mime.find("X-Apple-Content-Length"), std::string::npos) << mime;
  GObjectPtr<GMimeMessage> parsed = ParseMessage(mime);
  ASSERT_NE(parsed, nullptr);
  auto attachments = DecodedAttachments(parsed.get());
  EXPECT_EQ(attachments["one.bin"], std::string("\x00\x01\x02\x03", 4));
  EXPECT_EQ(attachments["two.bin"], "");

  // The whole message detached: "{stem}..emlxpart" holds the top-level part's body.
  const std::string single =
      "From: a@example.org\nSubject: top\nContent-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n"
      "X-Apple-Content-Length: 12\n\n";
  Write("10..emlxpart", "caf=C3=A9 ok\n");
  EMLXEmailAsset top(Write("10.emlx", Emlx(single, FlagsPlist("1"))));
  EXPECT_EQ(top.GetAssetFlags(), kAssetFlagRead);
  const std::string topMime = MIMEOf(top);
  EXPECT_NE(topMime.find("\ncaf=C3=A9 ok\n"), std::string::npos) << topMime;
  EXPECT_EQ(topMime.find("X-Apple-Content-Length"), std::string::npos);
}

// What an item shows the run and writes, for comparing the readings of one file.
struct ItemView {
  uint64_t size;
  uint16_t flags;
  std::wstring summary;
  std::wstring title;
  std::string id;
  bool noHeaders;
  std::string errors;  // written to the error stream while the file was read
  bool mimeWritten;
  std::string mime;
  bool mboxWritten;
  std::string mbox;
  std::string whole;  // the parsed message written out by GMime (the PST's source)

  bool operator==(const ItemView&) const = default;
};

ItemView ViewOf(const std::string& path, MailForm form) {
  ItemView view{};
  ErrorTextCapture capture;
  EMLXEmailAsset item(path, std::string(), form);
  view.errors = capture.Take();
  view.size = item.GetSize();
  view.flags = item.GetAssetFlags();
  view.summary = item.GetPreviewText();
  view.title = item.GetFileTitle();
  view.id = item.GetItemId();
  view.noHeaders = item.HasNoHeaders();
  view.mime = MIMEOf(item, &view.mimeWritten);
  std::ostringstream mbox;
  view.mboxWritten = item.WriteMBOXEntry(mbox);
  view.mbox = mbox.str();
  // A message without a date gets the time of writing on its separator line.
  if (view.mbox.rfind("From - ", 0) == 0) view.mbox.erase(0, view.mbox.find('\n'));
  if (GMimeMessage* message = item.GetMessage())
    view.whole = TakeGString(g_mime_object_to_string(GMIME_OBJECT(message), nullptr));
  return view;
}

// Read for MIME or mbox, a message without detached parts is parsed only as far as its
// header: whatever the message's shape or damage, the item must show and write exactly what
// the whole reading gives, and parse the rest when the PST side asks for the message.
TEST_F(EmlxFiles, ReadingForMIMEOrMBOXGivesWhatTheWholeReadingGives) {
  const std::string longLine(kMaxHeaderLineBytes + 10, 'x');
  const std::string multipart =
      "From: a@example.org\r\nSubject: parts\r\nDate: Tue, 02 Jan 2024 10:00:00 +0100\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nFrom the body\r\n"
      "--b\r\nContent-Type: application/octet-stream; name=\"one.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "AAECAw==\r\n--b--\r\n";
  struct Case {
    const char* name;
    std::string message;
  };
  std::vector<Case> cases = {
      {"plain", kMessage},
      {"multipart, CR LF", multipart},
      {"CR line ends", "From: a@example.org\rSubject: cr\rDate: Mon, 01 Jan 2024 10:00:00 +0000\r\rFrom body\r"},
      // Line ends are judged by the first 64 KiB: CR alone there, an empty line of LFs after.
      {"CR line ends, LF after 64 KiB", "Subject: cr\rTo: b@example.org\r\r" + std::string(70000, 'x') + "\n\nmore\n"},
      {"CR line ends, LF soon after", "Subject: cr\rTo: b@example.org\r\rbody\nmore\n\nend\n"},
      {"a line that is no field", "Subject: before\nthis is no field\nTo: b@example.org\n\nbody\n"},
      {"no header", "just a body line\nFrom more\n"},
      {"all header", "Subject: only header\nFrom: a@example.org"},
      {"all header, line end", "Subject: only header\nFrom: a@example.org\n"},
      {"empty first line", "\nbody after an empty header\n"},
      {"empty first line, CR LF", "\r\nbody\r\n"},
      {"a lone CR", "\r"},
      {"a lone LF", "\n"},
      {"mbox separator first", "From someone Mon Jan  1 10:00:00 2024\nSubject: sep\n\nbody\nFrom here\n"},
      // A separator line holding a NUL: the parser makes a message of this header alone, but
      // none of the whole.
      {"mbox separator with a NUL first", std::string("From \0\"Vera\nDate: Mon, 01 Jan 2024 10:00:00 +0000\n"
                                                      "Message-Id: <n@x>\n\nRegards\n", 77)},
      {"mbox separator, NUL after it", std::string("From  \0Vera\" <v@example.org>\nTo: a@example.com\n"
                                                   "Subject:\x1d\0 x\n\nbody\n", 66)},
      {"folded line first", " folded\nSubject: fold\n\nb\n"},
      {"whitespace line in the header", "Subject: ws\n \nTo: b@example.org\n\nbody\n"},
      {"CR CR LF", "Subject: crcr\r\r\nTo: b@example.org\r\n\r\nbody\r\n"},
      {"LF then CR LF", "Subject: mixed\n\r\nbody\n"},
      {"header line too long", "Subject: long\nX-Long: " + longLine + "\nTo: b@example.org\n\nbody\n"},
      {"encoded words", "From: =?iso-8859-1?q?J=F6rg?= <j@example.org>\nSubject: =?utf-8?b?w5xiZXI=?=\n"
                        " =?utf-8?b?IMOEcGZlbA==?=\nMessage-ID: <enc@x>\n\nbody\n"},
      {"Received-SPF first", "Received-SPF: pass\nReceived: by x; Mon, 01 Jan 2024 10:00:00 +0000\n"
                             "Date: Mon, 01 Jan 2024 10:00:00 +0000\nSubject: spf\n\nbody\n"},
      {"NUL and binary", std::string("Subject: bin\n\n\0\x01\xff\xfe\n", 17)},
      {"attached message naming a detached part",
       "Subject: outer\nContent-Type: message/rfc822\n\nSubject: inner\nx-apple-content-length: 3\n\nabc\n"},
      // Plain header blocks, read without the parser: the first field of a name, the last
      // message id, folds, encoded words, odd cases, dates GMime or nobody reads, senders.
      {"plain, every summary field", "From: \"Doe, Jane\" <jane@example.org>, bob@example.org\nSender: s@example.org\n"
                                     "Subject: Re: [list]  two  spaces\t tab\nsubject: second\n"
                                     "Date: Mon, 1 Jan 2024 10:00:00 +0100 (CET)\nMessage-ID: <first@x>\n"
                                     "message-id: <second@x> (comment)\nX-Empty:\n\nFrom the body\n>From too\n"},
      {"plain, folded sender only", "Sender:\n  =?utf-8?q?S=C3=A9n?=\n <s@example.org>\nSubject:\n\t=?utf-8?b?w5xiZXI=?=\n"
                                    "Date:\n Tue, 02 Jan 2024 10:00:00 +0000\nMessage-Id: =?utf-8?q?=3Cenc=40x=3E?=\n\nbody\n"},
      {"plain, no date, a group", "From: undisclosed-recipients:;\nSubject: no date\nMessage-Id:\n\nbody\n"},
      {"plain, unreadable date", "From: a@example.org\nDate: someday soon\n\nbody"},
      {"plain, Received before Received-SPF", "Received: by x; Mon, 01 Jan 2024 10:00:00 +0000\nreceived-spf: pass\n"
                                              "Date: Mon, 01 Jan 2024 10:00:00 +0000\n\nbody\n"},
      {"plain, Received-SPF first, no date", "RECEIVED-SPF: pass\nReceived: by x\nSubject: spf\n\nbody\n"},
      {"not plain: blanks before a colon", "From : a@example.org\nSubject\t: blanks\n\nbody\n"},
      {"not plain: 8-bit text", "From: J\xf6rg <j@example.org>\nSubject: caf\xc3\xa9\n\nbody\n"},
  };
  // A header whose end falls about the reader's steps of 4096 bytes, with either line end.
  for (size_t size : {4093u, 4094u, 4095u, 4096u, 4097u, 8191u, 8192u})
    for (const char* end : {"\n", "\r\n"}) {
      std::string message = "Subject: step" + std::string(end);
      const std::string filler = "X-Filler: ";
      message += filler + std::string(size - message.size() - filler.size() - std::strlen(end), 'f') + end;
      // The empty line starts at `size`.
      message += std::string(end) + "body" + end;
      cases.push_back({"steps", message});
    }
  int n = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.message.substr(0, 60));
    const std::string path = Write(std::to_string(++n) + ".emlx", Emlx(c.message, FlagsPlist("1")));
    const ItemView whole = ViewOf(path, MailForm::kNone);
    EXPECT_TRUE(ViewOf(path, MailForm::kMIME) == whole);
    EXPECT_TRUE(ViewOf(path, MailForm::kMBOX) == whole);
  }

  // A part detached under its header in any case is put back whatever the form.
  const std::string detached =
      "From: a@example.org\nSubject: parts\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
      "--b\nContent-Type: text/plain\n\nbody\n"
      "--b\nContent-Type: application/octet-stream; name=\"one.bin\"\nContent-Transfer-Encoding: base64\n"
      "x-APPLE-content-LENGTH: 8\n\n\n--b--\n";
  Write("90.2.emlxpart", "AAECAw==\n");
  const std::string path = Write("90.emlx", Emlx(detached));
  const ItemView whole = ViewOf(path, MailForm::kNone);
  EXPECT_NE(whole.mime.find("AAECAw=="), std::string::npos) << whole.mime;
  for (MailForm form : {MailForm::kMIME, MailForm::kMBOX}) {
    const ItemView view = ViewOf(path, form);
    EXPECT_EQ(view.mime, whole.mime);
    EXPECT_TRUE(view == whole);
  }
}

TEST(EmlxSharedFixtures, EveryFormReadsTheRealMessagesAlike) {
  const fs::path fixtures = cvtest::SharedFixturesDir();
  if (fixtures.empty()) GTEST_SKIP() << "the shared fixtures are not here";
  int compared = 0;
  for (const auto& entry : fs::recursive_directory_iterator(fixtures / "emlx"))
    if (entry.path().extension() == ".emlx") {
      SCOPED_TRACE(entry.path().string());
      const ItemView whole = ViewOf(entry.path().string(), MailForm::kNone);
      EXPECT_TRUE(ViewOf(entry.path().string(), MailForm::kMIME) == whole);
      EXPECT_TRUE(ViewOf(entry.path().string(), MailForm::kMBOX) == whole);
      ++compared;
    }
  EXPECT_GT(compared, 0);
}

// Zip member names, read back with Python's zipfile.
std::vector<std::string> ZipMembers(const cvtest::TempDir& dir, const std::string& zipBytes) {
  const fs::path zip = dir / "check.zip";
  cvtest::WriteFileBytes(zip, zipBytes);
  auto run = cvtest::RunCommand("/usr/bin/python3 -c 'import sys, zipfile; "
                                "print(\"\\n\".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' " +
                                cvtest::ShellQuote(zip.string()));
  fs::remove(zip);
  std::vector<std::string> names;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) names.push_back(line);
  return names;
}

TEST_F(EmlxFiles, FolderAttachmentsAndFilesInTheAttachmentsFolder) {
  auto part = [](const std::string& type, const std::string& extraHeaders) {
    return "--b\nContent-Type: " + type + "\nContent-Transfer-Encoding: base64\n" + extraHeaders +
           "X-Apple-Content-Length: 10\n\n\n";
  };
  const std::string message = "From: a@example.org\nSubject: folders\nMIME-Version: 1.0\n"
                              "Content-Type: multipart/mixed; boundary=\"b\"\n\n" +
                              part("application/zip; x-mac-auto-archive=Yes", "") +  // no name: the folder's
                              part("application/zip; name=\"Linked.zip\"; x-mac-auto-archive=yes", "") +
                              part("application/zip; name=\"Plain.zip\"; x-mac-auto-archive=no", "") +
                              part("text/plain; name=\"notes.txt\"", "") + "--b--\n";
  const fs::path attachments = dir_ / "Box/Attachments/20";
  // Part 1: an unnamed folder attachment with a sub-folder and Finder litter.
  fs::create_directories(attachments / "1/Album/deep");
  cvtest::WriteFileBytes(attachments / "1/Album/x.txt", "x");
  cvtest::WriteFileBytes(attachments / "1/Album/deep/y.txt", "y");
  cvtest::WriteFileBytes(attachments / "1/Album/.DS_Store", "finder");
  fs::create_directories(attachments / "1/.DS_Store-folder");
  // Part 2: the folder is a symbolic link to somewhere else: not packed, and no file either.
  fs::create_directories(dir_ / "elsewhere");
  cvtest::WriteFileBytes(dir_ / "elsewhere/secret.txt", "secret");
  fs::create_directories(attachments / "2");
  fs::create_directory_symlink(dir_ / "elsewhere", attachments / "2/Linked");
  // Part 3: not auto-archived: the first non-empty file of the folder is the body.
  fs::create_directories(attachments / "3");
  cvtest::WriteFileBytes(attachments / "3/.DS_Store", "finder");
  cvtest::WriteFileBytes(attachments / "3/0-empty.zip", "");
  cvtest::WriteFileBytes(attachments / "3/Plain.zip", "PK-plain");
  // Part 4: an ordinary file.
  fs::create_directories(attachments / "4");
  cvtest::WriteFileBytes(attachments / "4/notes.txt", "note text\n");

  EMLXEmailAsset item(Write("20.partial.emlx", Emlx(message)));
  ASSERT_EQ(item.GetSize(), 1u);
  EXPECT_EQ(item.GetAssetFlags(), kAssetFlagIncomplete);  // part 2 stays missing

  GObjectPtr<GMimeMessage> parsed = ParseMessage(MIMEOf(item));
  ASSERT_NE(parsed, nullptr);
  std::vector<std::string> bodies;
  GMimeMultipart* top = GMIME_MULTIPART(g_mime_message_get_mime_part(parsed.get()));
  for (int i = 0; i < g_mime_multipart_get_count(top); ++i) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(g_mime_multipart_get_part(top, i)));
    GObjectPtr<GMimeStream> mem(g_mime_stream_mem_new());
    if (content) g_mime_data_wrapper_write_to_stream(content, mem.get());
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
    bodies.emplace_back(reinterpret_cast<const char*>(array->data), array->len);
  }
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(ZipMembers(dir_, bodies[0]), (std::vector<std::string>{"Album/deep/y.txt", "Album/x.txt"}));
  EXPECT_EQ(bodies[1].find("secret"), std::string::npos);
  EXPECT_TRUE(bodies[1].empty());
  EXPECT_EQ(bodies[2], "PK-plain");
  EXPECT_EQ(bodies[3], "note text\n");
}

// Detached parts reached through a symbolic link that leads out of the library, and pipes
// in place of files: never read (the part stays missing), never waited on. A link that stays
// inside still serves.
TEST_F(EmlxFiles, DetachedPartsNeverComeFromOutsideOrFromPipes) {
  const std::string message =
      "From: a@example.org\nSubject: linked\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\n\n"
      "--b\nContent-Type: text/plain\n\nbody\n"
      "--b\nContent-Type: application/octet-stream; name=\"one.bin\"\nContent-Transfer-Encoding: base64\n"
      "X-Apple-Content-Length: 8\n\n\n"
      "--b--\n";
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside / "30/2");
  cvtest::WriteFileBytes(outside / "secret.b64", "T1VUU0lERS1TRUNSRVQ=\n");  // OUTSIDE-SECRET
  cvtest::WriteFileBytes(outside / "secret.bin", "OUTSIDE-SECRET");
  cvtest::WriteFileBytes(outside / "30/2/one.bin", "OUTSIDE-SECRET");
  const fs::path box = dir_ / "Box";
  const fs::path part = box / "Messages/30.2.emlxpart";
  const fs::path file = box / "Attachments/30/2/one.bin";
  auto pipe = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string body;  // the restored body; "" when the part must stay missing
  } cases[] = {
      {"an .emlxpart linked out", [&] { fs::create_symlink(outside / "secret.b64", part); }, ""},
      {"an attachment file linked out",
       [&] {
         fs::create_directories(file.parent_path());
         fs::create_symlink(outside / "secret.bin", file);
       },
       ""},
      {"the message's attachment folder linked out",
       [&] {
         fs::create_directories(box / "Attachments");
         fs::create_directory_symlink(outside / "30", box / "Attachments/30");
       },
       ""},
      {"an .emlxpart that is a pipe", [&] { pipe(part); }, ""},
      {"an attachment file that is a pipe", [&] { pipe(file); }, ""},
      {"an attachment linked inside the library",
       [&] {
         fs::create_directories(box / "Shared");
         cvtest::WriteFileBytes(box / "Shared/one.bin", "INSIDE-OK");
         fs::create_directories(file.parent_path());
         fs::create_symlink(box / "Shared/one.bin", file);
       },
       "INSIDE-OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(box);
    const std::string path = Write("30.partial.emlx", Emlx(message));
    c.arrange();
    std::string mime;
    uint16_t flags = 0;
    EXPECT_TRUE(amdbtest::RunsWithoutBlocking(
        [&] {
          EMLXEmailAsset item(path);
          flags = item.GetAssetFlags();
          mime = MIMEOf(item);
        },
        {part, file}));
    GObjectPtr<GMimeMessage> parsed = ParseMessage(mime);
    ASSERT_NE(parsed, nullptr);
    auto attachments = DecodedAttachments(parsed.get());
    EXPECT_EQ(attachments["one.bin"], c.body);
    EXPECT_EQ(mime.find("OUTSIDE-SECRET"), std::string::npos);
    EXPECT_EQ(flags & kAssetFlagIncomplete, c.body.empty() ? kAssetFlagIncomplete : 0);
  }
}

// An auto-archived folder is packed with its sub-folders (leaving them out would lose the
// user's files), but without links that lead out of the library, files or folders.
TEST_F(EmlxFiles, ZippedFoldersPackSubFoldersButNoLinksOut) {
  const std::string message =
      "From: a@example.org\nSubject: zipped\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\n\n"
      "--b\nContent-Type: application/zip; name=\"Photos.zip\"; x-mac-auto-archive=yes\n"
      "Content-Transfer-Encoding: base64\nX-Apple-Content-Length: 10\n\n\n"
      "--b--\n";
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside / "folder");
  cvtest::WriteFileBytes(outside / "secret.txt", "OUTSIDE-SECRET");
  cvtest::WriteFileBytes(outside / "folder/more.txt", "OUTSIDE-SECRET");
  const fs::path photos = dir_ / "Box/Attachments/31/1/Photos";
  fs::create_directories(photos / "sub");
  cvtest::WriteFileBytes(photos / "a.txt", "a");
  cvtest::WriteFileBytes(photos / "sub/b.txt", "b");
  cvtest::WriteFileBytes(dir_ / "Box/kept.txt", "inside");
  fs::create_symlink(outside / "secret.txt", photos / "leak.txt");
  fs::create_symlink(outside / "secret.txt", photos / "sub/leak2.txt");
  fs::create_directory_symlink(outside / "folder", photos / "linked");
  fs::create_symlink(dir_ / "Box/kept.txt", photos / "inside.txt");
  EMLXEmailAsset item(Write("31.partial.emlx", Emlx(message)));
  GObjectPtr<GMimeMessage> parsed = ParseMessage(MIMEOf(item));
  ASSERT_NE(parsed, nullptr);
  auto attachments = DecodedAttachments(parsed.get());
  EXPECT_EQ(ZipMembers(dir_, attachments["Photos.zip"]),
            (std::vector<std::string>{"Photos/a.txt", "Photos/inside.txt", "Photos/sub/b.txt"}));
}

TEST(EmlxSharedFixtures, PartialMessageGetsItsFourAttachmentsBack) {
  const fs::path fixtures = cvtest::SharedFixturesDir();
  if (fixtures.empty()) GTEST_SKIP() << "the shared fixtures are not here";
  const fs::path emlx = fixtures / "emlx/Messages/114892.partial.emlx";
  EMLXEmailAsset item(emlx.string());
  ASSERT_EQ(item.GetSize(), 1u);
  EXPECT_EQ(item.GetAssetFlags() & kAssetFlagIncomplete, 0);
  EXPECT_EQ(item.GetItemId(), "4BBE1408-23D6-49EB-A4E9-86D9871F7719@philippkatz.de");

  const std::string mime = MIMEOf(item);
  EXPECT_EQ(mime.find("X-Apple-Content-Length"), std::string::npos);
  GObjectPtr<GMimeMessage> parsed = ParseMessage(mime);
  ASSERT_NE(parsed, nullptr);
  auto attachments = DecodedAttachments(parsed.get());

  const fs::path folder = fixtures / "emlx/Attachments/114892";
  int compared = 0;
  for (const auto& part : fs::directory_iterator(folder))
    for (const auto& file : fs::directory_iterator(part.path())) {
      const std::string name = file.path().filename().string();
      SCOPED_TRACE(name);
      ASSERT_EQ(attachments.count(name), 1u);
      EXPECT_EQ(attachments[name], cvtest::ReadFileBytes(file.path()));
      ++compared;
    }
  EXPECT_EQ(compared, 4);
}

TEST(EmlxSharedFixtures, CompleteMessageIsWrittenUnchanged) {
  const fs::path fixtures = cvtest::SharedFixturesDir();
  if (fixtures.empty()) GTEST_SKIP() << "the shared fixtures are not here";
  const fs::path emlx = fixtures / "emlx/Messages/11507.emlx";
  const std::string bytes = cvtest::ReadFileBytes(emlx);
  const size_t lineEnd = bytes.find('\n');
  ASSERT_NE(lineEnd, std::string::npos);
  const size_t count = std::stoul(bytes.substr(0, lineEnd));
  ASSERT_LE(lineEnd + 1 + count, bytes.size());

  EMLXEmailAsset item(emlx.string());
  ASSERT_EQ(item.GetSize(), 1u);
  EXPECT_EQ(item.GetAssetFlags(), 0);
  EXPECT_EQ(MIMEOf(item), bytes.substr(lineEnd + 1, count));
}

}  // namespace
