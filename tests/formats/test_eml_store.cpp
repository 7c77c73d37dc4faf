// EML stores, folders, iterators and items.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "FormatsTestSupport.h"
#include "core/text/DateTimeUtils.h"
#include "core/text/TextEncoding.h"
#include "formats/EMLAssetStore.h"
#include "formats/EMLEmailAsset.h"
#include "formats/MBOXAssetStore.h"
#include "formats/MBOXEmailAsset.h"
#include "formats/MIMEBytesEmailAsset.h"
#include "core/runtime/ErrorStream.h"

using namespace cvformatstest;
using cvtest::ReadFileBytes;
using cvtest::TempDir;
using cvtest::WriteFileBytes;

namespace {

// The check is EXPECT and not ASSERT because ASSERT returns from the function without a value,
// which a function returning a store cannot do. A store that failed to open is therefore still
// handed back, with the failure recorded.
std::shared_ptr<EMLAssetStore> OpenEMLStore(const fs::path& location, int keepEmpty, bool create) {
  auto store = std::make_shared<EMLAssetStore>(location.string(), L"", keepEmpty, ":memory:");
  EXPECT_EQ(OpenStore(store, create), 0);
  return store;
}

// Copies the text into a byte vector the asset shares, so the asset has no file behind it and does
// not depend on the string passed in.
std::shared_ptr<EMLEmailAsset> Mail(const std::string& text, uint16_t flags = 0) {
  return std::make_shared<EMLEmailAsset>(std::make_shared<ByteVector>(text.begin(), text.end()), flags);
}

// Lists one directory, not its subdirectories, and leaves out directories themselves. The set
// matters because directory_iterator gives entries in no fixed order, while a set can be compared
// with a literal.
std::set<std::string> FileNames(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) names.insert(e.path().filename().string());
  return names;
}

}  // namespace

TEST(EMLEmailAsset, FromBytesWithFlags) {
  // The body has one bare "From " line and one that is quoted already, so the mbox entry below
  // shows both cases. The subject's colon shows what a title loses on its way to a file name.
  const std::string text = Message("Re: Plan", "p@x", "From here\n>From there\nend");
  auto asset = Mail(text, kAssetFlagIncomplete);
  EXPECT_EQ(asset->GetAssetFlags(), kAssetFlagIncomplete);
  EXPECT_EQ(asset->GetItemId(), "p@x");
  EXPECT_EQ(asset->GetSize(), text.size());
  EXPECT_EQ(asset->GetFileTitle(), L"Re_ Plan");
  // The flags describe the item only: the MIME text comes out byte for byte, with the quoted and
  // the bare "From " line as they were.
  EXPECT_EQ(MIMEOf(asset), text);
  std::ostringstream entry;
  EXPECT_TRUE(asset->WriteMBOXEntry(entry));
  // 1704189600 is 2 January 2024, 10:00:00 UTC, the Date that Message() puts in the header. The
  // separator line takes its time from there.
  const int64_t t = 1704189600;
  char ctime[256];
  FormatCTimeDate(&t, ctime, sizeof ctime, nullptr);
  // Quoting adds one ">" to a line that already has one too, so ">From there" becomes ">>From
  // there" and a reader can take exactly one off again. The body ends without a line end, so of
  // the two at the end the first closes "end" and the second is the empty line after the entry.
  EXPECT_EQ(entry.str(), std::string("From - ") + ctime + "\n" + Message("Re: Plan", "p@x", ">From here\n>>From there\nend") +
                             "\n\n");
  EXPECT_FALSE(asset->CopyToPST(nullptr, nullptr));
  EXPECT_THROW(asset->ConvertToXML(), std::runtime_error);

  // The Apple Mail placeholder: header text only.
  auto placeholder = Mail("From: a@b\nSubject: Missing\nDate: Tue, 02 Jan 2024 10:00:00 +0000\n\n", 4);
  EXPECT_EQ(placeholder->GetAssetFlags(), 4);
  // The preview is built from the header fields, so an item without a body still shows its
  // subject.
  EXPECT_NE(placeholder->GetPreviewText().find(L"Subject : Missing"), std::wstring::npos);
}

// The envelope line an EML file may begin with belongs to the mailbox it was taken from: the
// message written to MIME and to an mbox entry begins with its header.
TEST(EMLEmailAsset, EnvelopeLineIsLeftOut) {
  const std::string message = Message("Plan", "p@x", "From here\n");
  // Both line ends are tried because the envelope line has to go together with its own line end. A
  // CR or LF left over would stand as an empty line before the header, and the fields would then
  // read as body.
  for (const char* envelope : {"From s@corvane.test Tue Jan  2 10:00:00 2024\n", "From s@corvane.test Tue Jan  2 10:00:00 2024\r\n"}) {
    auto asset = Mail(envelope + message, 0);
    EXPECT_EQ(MIMEOf(asset), message);
    std::ostringstream entry;
    EXPECT_TRUE(asset->WriteMBOXEntry(entry));
    // The entry ends with the one empty line readers take off again: the message reads as it was.
    EXPECT_EQ(entry.str().substr(entry.str().find('\n') + 1), Message("Plan", "p@x", ">From here\n") + "\n");
    EXPECT_NE(asset->GetPreviewText().find(L"Subject : Plan"), std::wstring::npos);
  }
}

// A repeated Subject, Date or Message-ID is read from its first field, as the PST message reads it.
TEST(EMLEmailAsset, RepeatedFieldsAreReadFromTheFirst) {
  // The two dates are a day apart, so the separator line of the mbox entry tells which field was
  // read.
  auto asset = Mail("From: a@x.org\nSubject: first\nSubject: second\nMessage-ID: <a@x>\nMessage-ID: <b@x>\n"
                    "Date: Tue, 02 Jan 2024 10:00:00 +0000\nDate: Wed, 03 Jan 2024 10:00:00 +0000\n\nbody\n",
                    0);
  EXPECT_EQ(asset->GetItemId(), "a@x");
  EXPECT_EQ(asset->GetFileTitle(), L"first");
  std::ostringstream entry;
  EXPECT_TRUE(asset->WriteMBOXEntry(entry));
  // rfind with position 0 can match only at the start, which makes it a prefix test. The day is
  // written "02", unlike the space-padded day of the envelope lines in the test above.
  EXPECT_EQ(entry.str().rfind("From - Tue Jan 02 10:00:00 2024\n", 0), 0u) << entry.str();
}

// What a conversion into PST says decides the item's fate: a loss makes it incomplete, a
// lenient reading that loses nothing (a name without an address) is a warning of its own, and
// each line it named is in the log's summary once.
TEST(EMLEmailAsset, ConversionLossesAndWarningsAreToldApart) {
  // A case gives the text the conversion prints and the result it returns, then what
  // KeepConvertedMessage must make of them: its return value, the reason, and what is appended to
  // the preview. In the second case the same warning is printed twice but listed once, without its
  // "WARNING: MIME : " prefix. The fourth has a loss and a warning: the reason names the loss
  // alone, while the preview gets a paragraph for both, the loss first.
  const struct {
    const char* errors;
    ConvertResult result;
    bool kept;
    std::wstring reason, added;
  } cases[] = {
      {"", ConvertResult::kOK, true, L"", L""},
      {"WARNING: MIME : the To field holds a name without an address: Mary Smith\n"
       "WARNING: MIME : the To field holds a name without an address: Mary Smith\n",
       ConvertResult::kOK, true, L"Written whole, with a warning",
       L"\r\n(Warning: This email was read leniently:\r\n  the To field holds a name without an address: Mary Smith)"},
      {"ERROR: MIME : Invalid date format : x\n", ConvertResult::kWithProblems, true,
       L"Written without what could not be converted",
       L"\r\n(Warning: This email was written without what could not be converted:\r\n  Invalid date format : x)"},
      {"ERROR: MIME : Invalid date format : x\nWARNING: MIME : the Cc field holds a name without an address: a b\n",
       ConvertResult::kWithProblems, true, L"Written without what could not be converted",
       L"\r\n(Warning: This email was written without what could not be converted:\r\n  Invalid date format : x)"
       L"\r\n(Warning: This email was read leniently:\r\n  the Cc field holds a name without an address: a b)"},
      {"", ConvertResult::kNoMessage, false, L"", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errors);
    // Made anew for each case, so the text compared at the end of the loop holds the lines of that
    // case alone.
    cvtest::CapturedErrors errors;
    uint16_t flags = 0;
    std::wstring preview = L"From : a", reason;
    EXPECT_EQ(KeepConvertedMessage(
                  [&] {
                    // The text goes through "%s" so that a percent sign in a case would not be
                    // read as a format.
                    if (*c.errors) ErrorPrintf("%s", c.errors);
                    return c.result;
                  },
                  flags, preview, reason),
              c.kept);
    EXPECT_EQ(reason, c.reason);
    // The flag follows the reason, not the result: the second case returns kOK and still gets the
    // flag, because its warning gives it a reason. Neither case that prints nothing gets one.
    EXPECT_EQ((flags & kAssetFlagIncomplete) != 0, !c.reason.empty());
    EXPECT_EQ(preview, L"From : a" + c.added);
    EXPECT_EQ(errors.Text(), c.errors);  // the lines still reach the error stream
  }
}

TEST(EMLEmailAsset, UnreadableOrEmpty) {
  TempDir dir;
  EMLEmailAsset missing((dir / "none.eml").string());
  EXPECT_TRUE(missing.ReadFailed());
  std::string sink;
  EXPECT_FALSE(missing.WriteMIME(std::make_shared<CVStringData>(&sink)));  // never an empty success
  std::ostringstream entry;
  EXPECT_FALSE(missing.WriteMBOXEntry(entry));
  // On Linux a directory can be opened for reading and fails only when it is read, so a successful
  // open alone must not count as a readable message.
  fs::create_directories(dir / "dir.eml");
  EXPECT_TRUE(EMLEmailAsset((dir / "dir.eml").string()).ReadFailed());

  // An empty file was read, only with nothing in it: unlike the missing file above, it writes
  // successfully and gives zero bytes.
  WriteFileBytes(dir / "empty.eml", "");
  EMLEmailAsset empty((dir / "empty.eml").string());
  EXPECT_FALSE(empty.ReadFailed());
  std::string out;
  EXPECT_TRUE(empty.WriteMIME(std::make_shared<CVStringData>(&out)));
  EXPECT_EQ(out, "");
  std::ostringstream emptyEntry;
  EXPECT_TRUE(empty.WriteMBOXEntry(emptyEntry));
  const std::string emptyText = emptyEntry.str();
  EXPECT_EQ(std::count(emptyText.begin(), emptyText.end(), '\n'), 2);  // separator, empty line
  std::ostringstream headless;
  // The text begins with the empty line that ends a header, so it has a body and no fields. The
  // first line end searched for closes the separator, the second is that empty line, and the
  // body's "From " is still quoted.
  EXPECT_TRUE(Mail("\nFrom body\n")->WriteMBOXEntry(headless));
  EXPECT_NE(headless.str().find("\n\n>From body\n"), std::string::npos);
  // A message without a Date is shown with time 0, formatted by the same function the preview is
  // compared with.
  const int64_t zero = 0;
  EXPECT_NE(empty.GetPreviewText().find(CorvaneStringUtilities::UTF8ToWString(FormatRFC822Date(&zero, nullptr))),
            std::wstring::npos);
}

TEST(EMLStore, LoadsTrees) {
  TempDir dir;
  const fs::path loc = dir / "Mail";
  fs::create_directories(loc / "Work" / "Old");
  fs::create_directories(loc / "Empty" / "AlsoEmpty");
  WriteFileBytes(loc / "top.eml", Message("t", "t@x", "b\n"));
  // The extension is matched without regard to case: this is the one file in Work that counts as
  // an item.
  WriteFileBytes(loc / "Work" / "Note.EML", Message("n", "n@x", "b\n"));
  WriteFileBytes(loc / "Work" / "._note.eml", "resource fork");
  WriteFileBytes(loc / "Work" / ".hidden.eml", Message("h", "h@x", "b\n"));
  fs::create_directories(loc / "Work" / "Box.eml");
  WriteFileBytes(loc / "Work" / "notes.txt", "text");
  WriteFileBytes(loc / "Work" / "Old" / "a.eml", Message("a", "a@x", "b\n"));
  // The target is relative to the link's own directory, so "up" leads from Old back to Work.
  // Following it would walk the same two directories without end.
  fs::create_symlink("..", loc / "Work" / "Old" / "up");

  // The name needs no open store and no existing location. An empty name falls back to the store's
  // own.
  EXPECT_EQ(EMLAssetStore("x", L"", 0, "").GetDisplayName(), L"EML Store");
  EXPECT_EQ(EMLAssetStore("x", L"Name", 0, "").GetDisplayName(), L"Name");

  auto store = OpenEMLStore(loc, 0, false);
  EXPECT_TRUE(store->SupportsFolderType(kFolderTypeMail));
  EXPECT_FALSE(store->SupportsFolderType(kFolderTypeContacts));
  EXPECT_EQ(store->GetDefaultFolderMutable(kAssetTypeNote, true), nullptr);
  auto top = store->GetRootFolderMutable();
  // The location holds messages: a nameless top folder above it and its subdirectories.
  EXPECT_EQ(top->GetFolderPath(), "");
  EXPECT_EQ(top->GetDisplayName(), L"");
  std::vector<std::wstring> names;
  for (const auto& c : top->GetSubFolders()) names.push_back(c->GetDisplayName());
  // A vector is compared, so the order counts too: the location's own messages form the folder
  // "Mail", which stands beside "Work" and before it, not above it.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Mail", L"Work"}));
  EXPECT_EQ(IterateAll(Child(top, L"Mail")).size(), 1u);
  auto work = Child(top, L"Work");
  // Counted as the walk takes them: not "._" or other hidden files, nor folders named like items.
  EXPECT_EQ(work->GetItemCount(), 1);
  std::vector<IteratedItem> items = IterateAll(work);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].size, 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<IEmailAsset>(items[0].asset)->GetItemId(), "n@x");
  EXPECT_EQ(Child(work, L"Old")->GetSubFolderCount(), 0u);  // the link is not followed
  EXPECT_EQ(work->CreateAssetIterator(1, nullptr, nullptr, nullptr), nullptr);

  // The same tree opened with keepEmpty set to 1. With 0, "Empty" is left out although it has a
  // subdirectory, since that one holds no message either; the last check below looks at the first
  // store for this.
  auto keeping = OpenEMLStore(loc, 1, false);
  EXPECT_TRUE(Child(Child(keeping->GetRootFolderMutable(), L"Empty"), L"AlsoEmpty"));
  EXPECT_FALSE(Child(top, L"Empty"));
}

TEST(EMLStore, WritesNumberedFilesAndNeverOverwrites) {
  TempDir dir;
  const fs::path loc = dir / "Mails";
  auto store = OpenEMLStore(loc, 1, true);
  auto root = store->GetRootFolderMutable();
  const std::string text = Message("title", "1@x", "b\n");
  // The file name is the title, an underscore and the item's number. In the empty location
  // numbering starts at 1, and the next message, which has no subject, becomes "_2.eml".
  AssetWriteResult first = root->AddAsset(Mail(text), nullptr, nullptr, nullptr, "");
  EXPECT_EQ(first.code, AssetWritten);
  EXPECT_EQ(first.message, (loc / "title_1.eml").string());
  EXPECT_EQ(ReadFileBytes(loc / "title_1.eml"), text);
  // The written file's identity, for the run's check at its end that the path still names it.
  struct stat st {};
  // lstat looks at the path itself, so a link standing under that name would give its own inode
  // and not that of its target.
  ASSERT_EQ(::lstat(first.message.c_str(), &st), 0);
  EXPECT_TRUE(first.fileKnown);
  EXPECT_EQ(first.fileDevice, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(first.fileInode, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(root->AddAsset(Mail(Message("", "2@x", "b\n")), nullptr, nullptr, nullptr, "").code, AssetWritten);
  EXPECT_TRUE(fs::exists(loc / "_2.eml"));

  // A folder made during the export starts at 0; a file already there keeps its bytes.
  fs::create_directories(loc / "Inbox");
  // Written before the folder is asked for, at the name the second message will want.
  WriteFileBytes(loc / "Inbox" / "title_1.eml", "precious");
  auto inbox = root->CreateAssetFolder(L"Inbox", kFolderTypeMail, "");
  // Asking for the same name again gives the same folder object, not a second directory, so its
  // numbering goes on.
  EXPECT_EQ(root->CreateAssetFolder(L"Inbox", kFolderTypeMail, ""), inbox);
  // The numbers are 0, 1 and 2. Number 1 meets the file that is already there and becomes "title_1
  // (1).eml"; the clash does not use up a number, so the third message is still "title_2.eml".
  for (int i = 0; i < 3; ++i) EXPECT_EQ(inbox->AddAsset(Mail(text), nullptr, nullptr, nullptr, "").code, AssetWritten);
  EXPECT_EQ(ReadFileBytes(loc / "Inbox" / "title_1.eml"), "precious");
  EXPECT_EQ(FileNames(loc / "Inbox"),
            (std::set<std::string>{"title_0.eml", "title_1.eml", "title_1 (1).eml", "title_2.eml"}));

  // A write that fails leaves nothing behind and does not count.
  struct Failing : EMLEmailAsset {
    Failing() : EMLEmailAsset(std::make_shared<ByteVector>(), 0) {}
    bool WriteMIME(const std::shared_ptr<CVDataStreamOut>&) override { return false; }
  };
  // Taken before the failing write and compared afterwards, so the check does not depend on how
  // the file that was there beforehand is counted.
  const int64_t before = inbox->GetItemCount();
  EXPECT_EQ(inbox->AddAsset(std::make_shared<Failing>(), nullptr, nullptr, nullptr, "").code, AssetWriteFailed);
  EXPECT_EQ(inbox->GetItemCount(), before);
  EXPECT_EQ(FileNames(loc / "Inbox").size(), 4u);
}

TEST(EMLStore, HostileNamesStayInsideTheOutput) {
  TempDir dir;
  const fs::path loc = dir / "out" / "Mails";
  auto store = OpenEMLStore(loc, 1, true);
  auto root = store->GetRootFolderMutable();
  // The names try climbing out of the folder, separators, characters outside the basic plane, and
  // lengths. The 300 letters are over the 255 bytes a file name may have. The 150 slashes are
  // under 255 characters, but a slash replaced by U+2215 takes three bytes, which would make 450.
  // The last three have no usable text or mean a directory itself.
  const std::wstring names[] = {L"../../x", L"a/b", L"A/B test", L"\U0001F389\U0001F680", std::wstring(300, L'n'),
                                std::wstring(150, L'/'), L"", L".", L".."};
  size_t messages = 0;
  for (const std::wstring& name : names) {
    auto folder = root->CreateAssetFolder(name, kFolderTypeMail, "");
    ASSERT_TRUE(folder);
    EXPECT_NE(folder->GetFolderPath(), root->GetFolderPath());  // never its parent's directory
    // The name serves as the subject as well, so it passes through the naming of files and of
    // folders, in the root and in the new folder. Nine names make 18 messages.
    const std::string subject = CorvaneStringUtilities::WStringToUTF8(name);
    for (const auto& target : {root, folder}) {
      EXPECT_EQ(target->AddAsset(Mail(Message(subject, "x@x", "b\n")), nullptr, nullptr, nullptr, "").code,
                AssetWritten);
      ++messages;
    }
  }
  // Found by the name it was made for, shown under the name its directory got.
  const auto slashed = Child(root, L"A/B test");
  ASSERT_TRUE(slashed);
  EXPECT_EQ(slashed->GetDisplayName(), L"A\u2215B test");
  EXPECT_EQ(fs::path(slashed->GetFolderPath()).filename().string(), "A\u2215B test");
  // canonical resolves links and "..", so the comparison is between real places. The closing slash
  // keeps a sibling such as "out2" from passing as inside.
  const std::string inside = fs::canonical(dir / "out").string() + "/";
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir / "out")) {
    EXPECT_EQ(fs::canonical(e.path()).string().rfind(inside, 0), 0u) << e.path();
    // The size is in bytes of UTF-8, which is how the usual Linux limit of 255 is counted.
    EXPECT_LE(e.path().filename().string().size(), 255u);
    if (e.is_regular_file()) {
      ++files;
      EXPECT_EQ(e.path().extension(), ".eml");
    }
  }
  // Equal counts show that no message replaced another and none was written elsewhere.
  EXPECT_EQ(files, messages);
}

TEST(EMLStore, TopFolderWritesIntoTheLocation) {
  TempDir dir;
  const fs::path loc = dir / "Mails";
  fs::create_directories(loc);
  // A message in the location before the store opens is what gives the store a nameless top
  // folder.
  WriteFileBytes(loc / "old.eml", Message("old", "o@x", "b\n"));
  auto store = OpenEMLStore(loc, 1, true);
  auto top = store->GetDefaultFolderMutable(kAssetTypeEmail, true);
  // This is the case under test: with an empty folder path, a file name simply joined to it would
  // be relative to the process's current directory. Messages and subfolders must go by the store's
  // location instead.
  ASSERT_EQ(top->GetFolderPath(), "");
  EXPECT_EQ(top->AddAsset(Mail(Message("new", "n@x", "b\n")), nullptr, nullptr, nullptr, "").code, AssetWritten);
  // The number is 2 because the message already in the location counts as the first.
  EXPECT_TRUE(fs::exists(loc / "new_2.eml"));
  auto sub = top->CreateAssetFolder(L"Sub", kFolderTypeMail, "");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->GetFolderPath(), (loc / "Sub").string());
  EXPECT_EQ(FileNames(fs::current_path()).count("new_1.eml"), 0u);
}

TEST(EMLStore, RetrieveAssetComparesPathComponents) {
  TempDir dir;
  const fs::path loc = dir / "Mail";
  fs::create_directories(loc / "In");
  fs::create_directories(dir / "Inbox");
  WriteFileBytes(loc / "In" / "a.eml", Message("a", "a@x", "b\n"));
  WriteFileBytes(dir / "Inbox" / "b.eml", Message("b", "b@x", "b\n"));
  WriteFileBytes(dir / "Mail" / "c.eml", Message("c", "c@x", "b\n"));
  // The location holds a message, so its folder "In" is a child of the nameless top folder and has
  // to be looked up there.
  auto store = OpenEMLStore(loc / "In", 1, false);
  auto folder = Child(store->GetRootFolderMutable(), L"In");
  ASSERT_TRUE(folder);
  std::shared_ptr<IAsset> out;
  EXPECT_EQ(folder->RetrieveAsset((loc / "In" / "a.eml").string(), nullptr, nullptr, out), 0);
  EXPECT_EQ(std::dynamic_pointer_cast<IEmailAsset>(out)->GetItemId(), "a@x");
  // The first id begins with the folder's own path and names an existing file, yet ".." leads it
  // one level up. The second exists in another directory. The others are a file that is not there,
  // the folder itself, and a path whose directory "Inx" shares only its first letters with "In".
  const std::string outside[] = {(loc / "In" / ".." / "c.eml").string(), (dir / "Inbox" / "b.eml").string(),
                                 (loc / "In" / "missing.eml").string(), (loc / "In").string(),
                                 (loc / "Inx" / "a.eml").string()};
  for (const std::string& id : outside) EXPECT_EQ(folder->RetrieveAsset(id, nullptr, nullptr, out), 2) << id;
  // The link's path lies inside the folder but its target does not, so comparing path components
  // is not enough: a link is refused with the same code.
  fs::create_symlink(dir / "Inbox" / "b.eml", loc / "In" / "link.eml");
  EXPECT_EQ(folder->RetrieveAsset((loc / "In" / "link.eml").string(), nullptr, nullptr, out), 2);
}

TEST(EMLStore, UnreadableFilesAreReportedNotWritten) {
  TempDir dir;
  const fs::path loc = dir / "Mail";
  fs::create_directories(loc);
  WriteFileBytes(loc / "good.eml", Message("g", "g@x", "b\n"));
  fs::create_symlink(loc / "gone", loc / "dangling.eml");
  // A link to a readable message outside the source is not followed: it is reported too.
  WriteFileBytes(dir / "outside.eml", Message("o", "o@x", "b\n"));
  fs::create_symlink(dir / "outside.eml", loc / "out.eml");
  auto store = OpenEMLStore(loc, 1, false);
  auto folder = Child(store->GetRootFolderMutable(), L"Mail");
  ASSERT_TRUE(folder);
  std::vector<IteratedItem> items = IterateAll(folder);
  // The two links are counted beside the good message. An unreadable entry has to come up as an
  // item of its own, or the message would be missing without a word.
  ASSERT_EQ(items.size(), 3u);
  size_t good = 0;
  for (const IteratedItem& item : items) {
    if (item.status == kQueryStatusRead) {
      ++good;
      EXPECT_TRUE(item.asset);
    } else {
      EXPECT_EQ(item.status, kQueryStatusReadFailed);
      EXPECT_FALSE(item.asset);
    }
  }
  EXPECT_EQ(good, 1u);
}

TEST(EMLStore, MessagesCrossBetweenFormats) {
  // An MBOX item written as EML gives the message with CR LF ends, unquoted.
  TempDir dir;
  auto store = OpenEMLStore(dir / "out", 1, true);
  auto root = store->GetRootFolderMutable();
  // In mbox form a body line ">From a" stands for "From a", so the quote comes off on the way out.
  // Line ends are rewritten as well, whereas an EML item added to the same kind of store keeps its
  // bytes as they are.
  auto fromMbox = std::make_shared<MBOXEmailAsset>(Message("m", "m@x", ">From a\nplain\n"));
  EXPECT_EQ(root->AddAsset(fromMbox, nullptr, nullptr, nullptr, "").code, AssetWritten);
  EXPECT_EQ(ReadFileBytes(dir / "out" / "m_1.eml"),
            "From: Sender <s@corvane.test>\r\nSubject: m\r\nMessage-ID: <m@x>\r\nDate: Tue, 02 Jan 2024 10:00:00 +0000\r\n"
            "\r\nFrom a\r\nplain\r\n");
}

TEST(MailFileStores, CancelledOpenLeavesTheStoreClosed) {
  // Says yes the first time it is asked, so the open is stopped at its first look.
  struct Cancelled : ICancelable {
    bool IsCanceled() override { return true; }
    void Cancel() override {}
  };
  TempDir dir;
  fs::create_directories(dir / "Mail" / "Sub");
  // Both kinds of store go through the same steps by way of their shared base, on a directory that
  // exists, so nothing but the cancellation can stop the first open.
  const std::shared_ptr<AssetStoreBase> stores[] = {
      std::make_shared<EMLAssetStore>((dir / "Mail").string(), L"", 1, ""),
      std::make_shared<MBOXAssetStore>((dir / "Mail").string(), L"", "", kStoreTypeMailboxArchive)};
  for (const auto& store : stores) {
    // 1 is the code for a cancelled open, apart from the 0 of success. The store must then look as
    // if it had not been opened: closed and without a root folder.
    EXPECT_EQ(store->Open(nullptr, std::make_shared<Cancelled>(), nullptr, false, false, nullptr, nullptr), 1);
    EXPECT_FALSE(store->IsOpen());
    EXPECT_EQ(store->GetRootFolderMutable(), nullptr);
    // The same object is opened again, which works only if the cancelled attempt left no
    // half-built state behind.
    EXPECT_EQ(OpenStore(store, false), 0);
    EXPECT_TRUE(store->IsOpen());
    EXPECT_EQ(OpenStore(store, false), 0);  // a second open does nothing
  }
}
