// MBOX folders, their iterator and items; the MBOX store and the mailbox-archive layout.
#include <dirent.h>
#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <sstream>

#include "FormatsTestSupport.h"
#include "core/text/DateTimeUtils.h"
#include "core/text/OutputNaming.h"
#include "core/text/TextEncoding.h"
#include "formats/EMLEmailAsset.h"
#include "formats/MBOXAssetFolder.h"
#include "formats/MBOXAssetStore.h"
#include "formats/MBOXEmailAsset.h"

using namespace cvformatstest;
using cvtest::ReadFileBytes;
using cvtest::TempDir;
using cvtest::WriteFileBytes;

namespace {

// The messages an mbox data file is cut into.
std::vector<std::string> CutMBOX(const std::string& bytes, TempDir& dir) {
  const fs::path file = dir / "data.mbox";
  WriteFileBytes(file, bytes);
  auto folder = std::make_shared<MBOXAssetFolder>(file.string(), L"", false, std::weak_ptr<IAssetStoreMutable>(),
                                                  std::weak_ptr<IAssetFolderMutable>(), false);
  std::vector<std::string> messages;
  for (const IteratedItem& item : IterateAll(folder)) {
    EXPECT_EQ(item.status, 0);
    auto asset = std::dynamic_pointer_cast<MBOXEmailAsset>(item.asset);
    if (!asset) continue;
    messages.emplace_back(asset->GetEntry()->begin(), asset->GetEntry()->end());
    EXPECT_EQ(item.size, messages.back().size());
  }
  return messages;
}

std::shared_ptr<MBOXAssetStore> OpenMBOXStore(const fs::path& location, int32_t type, bool create) {
  auto store = std::make_shared<MBOXAssetStore>(location.string(), L"", ":memory:", type);
  EXPECT_EQ(OpenStore(store, create), 0);
  return store;
}

size_t OpenFileDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

}  // namespace

// Each entry is named in the log by its file, its number and its separator line: the file
// alone does not say which of its messages failed.
TEST(MBOXIterator, EntriesAreNamedByNumberAndSeparator) {
  TempDir dir;
  const fs::path file = dir / "named.mbox";
  WriteFileBytes(file, "From a@x Mon Dec  7 10:00:00 2026\nSubject: one\n\nx\n\nFrom b@x Tue Dec  8 10:00:00 2026\n"
                       "Subject: two\n\ny\n");
  auto folder = std::make_shared<MBOXAssetFolder>(file.string(), L"", false, std::weak_ptr<IAssetStoreMutable>(),
                                                  std::weak_ptr<IAssetFolderMutable>(), false);
  std::vector<std::wstring> names;
  for (const IteratedItem& item : IterateAll(folder))
    if (auto asset = std::dynamic_pointer_cast<MBOXEmailAsset>(item.asset)) names.push_back(asset->GetLogName());
  const std::wstring path = PathStringToWString(file.string());
  EXPECT_EQ(names, (std::vector<std::wstring>{path + L", entry 1 (From a@x Mon Dec  7 10:00:00 2026): one",
                                              path + L", entry 2 (From b@x Tue Dec  8 10:00:00 2026): two"}));
}

TEST(MBOXIterator, CutsDataFilesIntoMessages) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> messages;
  } cases[] = {
      // The empty line before a separator belongs to the separator, as the writer puts it
      // there: exactly one is dropped, before a separator and at the end of the file.
      {"two messages", "From a\nline1\n\nFrom b\nline2\n", {"line1\n", "line2\n"}},
      {"two empty lines before a separator keep one", "From a\nx\n\n\nFrom b\ny\n", {"x\n\n", "y\n"}},
      {"empty line at the end of the file", "From a\nx\n\n", {"x\n"}},
      {"two empty lines at the end keep one", "From a\nx\n\n\n", {"x\n\n"}},
      {"CR LF empty line before a separator", "From a\r\nx\r\n\r\nFrom b\r\ny\r\n\r\n", {"x\n", "y\n"}},
      {"no empty line, nothing dropped", "From a\nx\nFrom b\ny", {"x\n", "y"}},
      // Each message has the line ends of its first line: CR alone ends a line in a message of
      // CR line ends; in one of LF or CR LF line ends it is text, kept. A separator line ends
      // at its first CR.
      {"CR ends", "From a\rx\ry\rFrom b\rz\r", {"x\ny\n", "z\n"}},
      {"a bare CR inside a line is kept", "From a\r\nx\r\ny\rFrom b\rz\r\n", {"x\ny\rFrom b\rz\n"}},
      {"a bare CR at the end of the file is kept", "From a\nh\nx\ry\r", {"h\nx\ry\r"}},
      {"messages of CR and of LF line ends in one file", "From a\nh\nx\ry\n\nFrom b\rz\rw\r\rFrom c\r\nh\r\nv\rq\r\n",
       {"h\nx\ry\n", "z\nw\n", "h\nv\rq\n"}},
      {"CR LF, CR and LF messages in a row", "From a\r\nx\r\n\r\nFrom b\ry\r\rFrom c\nz\n", {"x\n", "y\n", "z\n"}},
      {"a message of CR line ends after a separator line of LF", "From a\nh: 1\rx\r\rFrom b\nh\nm\rn\n",
       {"h: 1\nx\n", "h\nm\rn\n"}},
      {"a first line of CR line ends without separator", "Subject: s\r\rbody\rFrom b\nh\nm\rn\n",
       {"Subject: s\n\nbody\n", "h\nm\rn\n"}},
      {"quoted From stays", "From a\n>From x\n>>From y\n", {">From x\n>>From y\n"}},
      {"body From splits", "From a\nx\nFrom here\ny\n", {"x\n", "y\n"}},
      {"From without space does not split", "From a\nFrom\nFromage\n", {"From\nFromage\n"}},
      {"no final line end", "From a\nx\n\nFrom b\nlast", {"x\n", "last"}},
      {"empty file", "", {}},
      {"only a first line", "From a\n", {}},
      {"first line that is no separator is kept", "Subject: s\n\nbody\nFrom b\nm2\n", {"Subject: s\n\nbody\n", "m2\n"}},
      {"two separators in a row lose nothing", "From a\nFrom b\nm1\nFrom c\nFrom d\n\nFrom e\nm3\n",
       {"m1\n", "m3\n"}},
      {"separators at the end", "From a\nm1\nFrom b\nFrom c\n", {"m1\n"}},
      {"unterminated separator at the end", "From a\nm1\nFrom ", {"m1\n"}},
      // Empty lines before the first separator make no entry (Python's mailbox passes them over).
      {"an empty first line", "\nFrom a\nm1\n\nFrom b\nm2\n", {"m1\n", "m2\n"}},
      {"empty lines of LF and CR LF first", "\r\n\n\r\nFrom a\r\nm1\r\n", {"m1\n"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    EXPECT_EQ(CutMBOX(c.file, dir), c.messages) << c.name;
  }
}

TEST(MBOXIterator, MissingOrDirectoryDataFileGivesNoMessages) {
  TempDir dir;
  fs::create_directories(dir / "Box.mbox");
  for (const fs::path& p : {dir / "missing.mbox", dir / "Box.mbox"}) {
    auto folder = std::make_shared<MBOXAssetFolder>(p.string(), L"", false, std::weak_ptr<IAssetStoreMutable>(),
                                                    std::weak_ptr<IAssetFolderMutable>(), false);
    EXPECT_TRUE(IterateAll(folder).empty()) << p;
    EXPECT_EQ(folder->CreateAssetIterator(1, nullptr, nullptr, nullptr), nullptr);
    uint64_t count = 99;
    folder->CreateAssetIterator(0, nullptr, nullptr, nullptr)->GetItemCount(&count);
    EXPECT_EQ(count, 0u);  // never counted: no size to report
  }
}

TEST(MBOXEmailAsset, SummaryDecodesFoldedEncodedWords) {
  MBOXEmailAsset asset(Message("=?utf-8?b?QQ==?=\n =?utf-8?b?Qg==?= =?utf-8?q?_=C3=A4?=", "id2@x", "plain\n"));
  EXPECT_NE(asset.GetPreviewText().find(L"\r\nSubject : AB \u00e4"), std::wstring::npos) << asset.GetPreviewText().size();
  EXPECT_EQ(asset.GetFileTitle(), L"AB a");
}

TEST(MBOXEmailAsset, WritesEntryMIMEAndSummary) {
  const std::string bytes = Message("Hello/World", "id1@x", ">From x\n>>From y\nplain\n");
  MBOXEmailAsset asset(bytes);
  EXPECT_EQ(asset.GetItemId(), "id1@x");
  EXPECT_EQ(asset.GetAssetType(), kAssetTypeEmail);
  EXPECT_EQ(asset.GetSize(), bytes.size());
  const int64_t t = 1704189600;  // the Date header
  char ctime[256];
  FormatCTimeDate(&t, ctime, sizeof ctime, nullptr);
  EXPECT_EQ(asset.GetSeparator(), std::string("From - ") + ctime);
  EXPECT_EQ(asset.GetPreviewText(), L"From : Sender <s@corvane.test>\r\nDate : " +
                                        CorvaneStringUtilities::UTF8ToWString(FormatRFC822Date(&t, nullptr)) +
                                        L"\r\nSubject : Hello/World");
  EXPECT_EQ(asset.GetFileTitle(), L"Hello\u2215World");

  std::ostringstream entry;
  EXPECT_TRUE(asset.WriteMBOXEntry(entry));
  EXPECT_EQ(entry.str(), asset.GetSeparator() + "\n" + bytes + "\n");

  const std::string mime = MIMEOf(std::make_shared<MBOXEmailAsset>(bytes));
  EXPECT_NE(mime.find("\r\nFrom x\r\n>From y\r\nplain\r\n"), std::string::npos) << mime;
  // Every other consumer sees the message as mailed too.
  const std::string mailed(asset.GetData()->begin(), asset.GetData()->end());
  EXPECT_NE(mailed.find("\nFrom x\n>From y\nplain\n"), std::string::npos) << mailed;
  EXPECT_FALSE(asset.CopyToPST(nullptr, nullptr));
  EXPECT_THROW(asset.ConvertToXML(), std::runtime_error);
}

// An entry whose message still begins with its envelope line (quoted, as an earlier export
// wrote it) is read, written to MIME and written to an mbox entry without it.
TEST(MBOXEmailAsset, QuotedEnvelopeLineIsLeftOut) {
  const std::string message = Message("Plan", "p@x", ">From x\n");
  MBOXEmailAsset asset(">From s@corvane.test Tue Jan  2 10:00:00 2024\n" + message);
  EXPECT_EQ(std::string(asset.GetData()->begin(), asset.GetData()->end()), Message("Plan", "p@x", "From x\n"));
  EXPECT_EQ(asset.GetItemId(), "p@x");
  std::ostringstream entry;
  EXPECT_TRUE(asset.WriteMBOXEntry(entry));
  EXPECT_EQ(entry.str(), asset.GetSeparator() + "\n" + message + "\n");
  const std::string mime = MIMEOf(std::make_shared<MBOXEmailAsset>(">From s@corvane.test Tue Jan  2 10:00:00 2024\n" + message));
  EXPECT_EQ(mime.find("From: Sender"), 0u) << mime;
  // A line quoted twice is the message's own ">From " line: kept.
  MBOXEmailAsset twice(">>From s\n" + message);
  EXPECT_EQ(std::string(twice.GetData()->begin(), twice.GetData()->end()), ">From s\n" + Message("Plan", "p@x", "From x\n"));
}

TEST(MBOXEmailAsset, WithoutDateOrMessage) {
  MBOXEmailAsset undated(Message("s", "id@x", "b\n", false));
  const int64_t zero = 0;
  EXPECT_NE(undated.GetPreviewText().find(CorvaneStringUtilities::UTF8ToWString(FormatRFC822Date(&zero, nullptr))),
            std::wstring::npos);
  // The separator carries the current time, not the epoch.
  EXPECT_EQ(undated.GetSeparator().find("1970"), std::string::npos);
  const int64_t now = std::time(nullptr);
  char year[256];
  FormatCTimeDate(&now, year, sizeof year, nullptr);
  EXPECT_EQ(undated.GetSeparator().substr(undated.GetSeparator().size() - 4), std::string(year).substr(std::string(year).size() - 4));

  MBOXEmailAsset empty("");
  EXPECT_EQ(empty.GetItemId(), "");
  EXPECT_FALSE(empty.CopyToPST(nullptr, nullptr));
  std::ostringstream entry;
  EXPECT_TRUE(empty.WriteMBOXEntry(entry));
}

TEST(MBOXStore, NamesAndDefaults) {
  TempDir dir;
  EXPECT_EQ(MBOXAssetStore("x", L"", "", 1).GetDisplayName(), L"Apple Mail Mailbox Archive");
  EXPECT_EQ(MBOXAssetStore("x", L"", "", 6).GetDisplayName(), L"MBOX Store");
  EXPECT_EQ(MBOXAssetStore("x", L"Mine", "", 1).GetDisplayName(), L"Mine");
  auto store = OpenMBOXStore(dir / "Mails", kStoreTypeMBOX, true);
  EXPECT_TRUE(fs::is_directory(dir / "Mails"));
  for (int32_t type : {1, 2, 4, 7, 9}) EXPECT_FALSE(store->SupportsFolderType(type));
  EXPECT_EQ(store->GetDefaultFolderMutable(kAssetTypeContact, true), nullptr);
  EXPECT_EQ(store->GetDefaultFolderMutable(kAssetTypeEmail, true), store->GetRootFolderMutable());
  EXPECT_FALSE(store->SupportsLiveUpdate());
  EXPECT_EQ(store->GetStoreType(), kStoreTypeMBOX);
}

TEST(MBOXStore, WrittenLayoutForBothTypes) {
  for (int32_t type : {kStoreTypeMBOX, kStoreTypeMailboxArchive}) {
    TempDir dir;
    const fs::path loc = dir / "Mails";
    auto store = OpenMBOXStore(loc, type, true);
    auto root = std::dynamic_pointer_cast<MBOXAssetFolder>(store->GetRootFolderMutable());
    ASSERT_TRUE(root);
    EXPECT_EQ(root->GetDataFilePath(), (loc / "Mails.mbox").string());
    EXPECT_EQ(root->GetFolderType(), kFolderTypeRoot);
    EXPECT_FALSE(fs::exists(loc / "Mails.mbox"));  // made only when the root gets a message

    auto work = root->CreateAssetFolder(L"Work", kFolderTypeMail, "");
    ASSERT_TRUE(work);
    auto old = work->CreateAssetFolder(L"Old", kFolderTypeSubFolder, "");
    auto contacts = work->CreateAssetFolder(L"People", kFolderTypeContacts, "");
    ASSERT_TRUE(old && contacts);
    EXPECT_EQ(old->GetFolderType(), kFolderTypeSubFolder);
    EXPECT_EQ(contacts->GetFolderType(), kFolderTypeMail);
    EXPECT_EQ(work->GetDisplayName(), L"Work");
    EXPECT_EQ(root->CreateAssetFolder(L"Work", kFolderTypeMail, ""), work);
    if (type == kStoreTypeMBOX) {
      EXPECT_TRUE(fs::is_regular_file(loc / "Work.mbox"));
      EXPECT_TRUE(fs::is_regular_file(loc / "Work" / "Old.mbox"));
    } else {
      EXPECT_TRUE(fs::is_regular_file(loc / "Work.mbox" / "mbox"));
      EXPECT_TRUE(fs::is_regular_file(loc / "Work" / "Old.mbox" / "mbox"));
    }
    // Written and read back: the same tree, the messages in order.
    auto m1 = std::make_shared<EMLEmailAsset>(
        std::make_shared<ByteVector>(ByteVector{'S', 'u', 'b', 'j', 'e', 'c', 't', ':', ' ', 'a', '\n', '\n', 'x', '\n'}), 0);
    for (const auto& folder : {std::static_pointer_cast<IAssetFolderMutable>(root), work, old}) {
      EXPECT_TRUE(folder->BeginAddAssets(nullptr, nullptr, nullptr));
      EXPECT_EQ(folder->AddAsset(m1, nullptr, nullptr, nullptr, "").code, AssetWritten);
      EXPECT_EQ(folder->AddAsset(m1, nullptr, nullptr, nullptr, "").code, AssetWritten);
      folder->EndAddAssets(nullptr, nullptr, nullptr);
    }
    store->Close(nullptr, nullptr);
    auto again = OpenMBOXStore(loc, type, false);
    auto root2 = again->GetRootFolderMutable();
    EXPECT_EQ(IterateAll(root2).size(), 2u);
    EXPECT_EQ(root2->GetSubFolderCount(), 1u);  // the root's own file is not also a child
    EXPECT_EQ(IterateAll(Child(root2, L"Work")).size(), 2u);
    EXPECT_EQ(IterateAll(Child(Child(root2, L"Work"), L"Old")).size(), 2u);
    EXPECT_EQ(Child(Child(root2, L"Work"), L"People")->GetItemCount(), 0);
  }
}

TEST(MBOXStore, NonMailItemsAndFailuresGiveThree) {
  TempDir dir;
  auto store = OpenMBOXStore(dir / "Mails", kStoreTypeMBOX, true);
  auto root = store->GetRootFolderMutable();
  struct Contact : ContactAssetBase {
    bool WriteVCF(std::ostream&) override { return true; }
    bool CopyToPST(const PSTFilePtr&, const PSTMessagePtr&) override { return true; }
    uint64_t GetSize() override { return 0; }
  };
  EXPECT_EQ(root->AddAsset(std::make_shared<Contact>(), nullptr, nullptr, nullptr, "").code, AssetConversionFailed);
  // A data file that cannot be opened (a directory stands in its place): a refused write
  // with the system's reason, and the folder takes nothing more.
  fs::create_directories(dir / "Mails" / "Mails.mbox");
  auto asset = std::make_shared<MBOXEmailAsset>("Subject: s\n\nx\n");
  const AssetWriteResult refused = root->AddAsset(asset, nullptr, nullptr, nullptr, "");
  EXPECT_EQ(refused.code, AssetWriteFailed);
  EXPECT_EQ(refused.writeError, "Is a directory");
  EXPECT_EQ(refused.writeErrno, EISDIR);
  EXPECT_TRUE(refused.targetUnusable);
  EXPECT_THROW(std::dynamic_pointer_cast<MBOXAssetFolder>(root)->MapFileName(asset), std::runtime_error);
}

TEST(MBOXStore, ScansSourceTrees) {
  TempDir dir;
  const fs::path src = dir / "Library";
  const std::string two = "From a\n" + Message("1", "1@x", "b\n") + "\nFrom b\n" + Message("2", "2@x", "b\n");
  fs::create_directories(src / "Inbox.mbox");
  WriteFileBytes(src / "Inbox.mbox" / "mbox", two);
  fs::create_directories(src / "Parent.mbox" / "Child.mbox");
  WriteFileBytes(src / "Parent.mbox" / "mbox", two);
  WriteFileBytes(src / "Parent.mbox" / "Child.mbox" / "mbox", two);
  WriteFileBytes(src / "Work.mbox", two);               // a plain mbox file ...
  fs::create_directories(src / "Work" / "Sub.mbox");    // ... with its children beside it
  WriteFileBytes(src / "Work" / "Sub.mbox" / "mbox", two);
  WriteFileBytes(src / "Empty.mbox", "");
  WriteFileBytes(src / "Text.mbox", "Hello\n");          // not an mbox file
  WriteFileBytes(src / ".Hidden.mbox", two);
  fs::create_directories(src / "Bad.mbox");
  WriteFileBytes(src / "Bad.mbox" / "mbox", "not mbox\n");
  fs::create_symlink("..", src / "Work" / "loop");      // a link back up is not followed
  fs::create_symlink(src / "Inbox.mbox", src / "Alias.mbox");  // nor one inside: read as Inbox

  auto store = OpenMBOXStore(src, kStoreTypeMailboxArchive, false);
  auto root = store->GetRootFolderMutable();
  EXPECT_EQ(root->GetDisplayName(), L"Library");
  std::vector<std::wstring> names;
  for (const auto& c : root->GetSubFolders()) names.push_back(c->GetDisplayName());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Empty", L"Inbox", L"Parent", L"Work"}));
  EXPECT_EQ(IterateAll(Child(root, L"Inbox")).size(), 2u);
  EXPECT_EQ(IterateAll(Child(root, L"Empty")).size(), 0u);
  EXPECT_EQ(IterateAll(Child(Child(root, L"Parent"), L"Child")).size(), 2u);  // nested package
  EXPECT_EQ(IterateAll(Child(root, L"Work")).size(), 2u);
  EXPECT_EQ(IterateAll(Child(Child(root, L"Work"), L"Sub")).size(), 2u);
  EXPECT_EQ(Child(root, L"Work")->GetSubFolderCount(), 1u);
  EXPECT_EQ(Child(root, L"Inbox")->GetItemCount(), static_cast<int64_t>(two.size()));

  EXPECT_TRUE(MBOXAssetStore::IsMBOXFile((src / "Empty.mbox").string()));
  EXPECT_FALSE(MBOXAssetStore::IsMBOXFile((src / "Text.mbox").string()));
  EXPECT_FALSE(MBOXAssetStore::IsMBOXFile((src / "Inbox.mbox").string()));
  EXPECT_FALSE(MBOXAssetStore::IsMBOXFile((src / "missing").string()));
}

TEST(MBOXStore, SingleFileLocation) {
  TempDir dir;
  WriteFileBytes(dir / "Archive.mbox", "From a\nSubject: x\n\nb\n");
  auto store = OpenMBOXStore(dir / "Archive.mbox", kStoreTypeMailboxArchive, false);
  auto root = store->GetRootFolderMutable();
  EXPECT_EQ(root->GetDisplayName(), L"Archive.mbox");
  EXPECT_TRUE(IterateAll(root).empty());
  ASSERT_EQ(root->GetSubFolderCount(), 1u);
  // The mailbox is named without ".mbox", which an mbox output adds again.
  EXPECT_EQ(IterateAll(Child(root, L"Archive")).size(), 1u);
  // Its root stands for the file's directory: new folders go there, not above it.
  auto made = root->CreateAssetFolder(L"New", kFolderTypeMail, "");
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::is_regular_file(dir / "New.mbox" / "mbox"));

  // A location that does not exist: a root with one empty child named after it.
  auto missing = OpenMBOXStore(dir / "nothing", kStoreTypeMailboxArchive, false);
  EXPECT_EQ(missing->GetRootFolderMutable()->GetSubFolderCount(), 1u);
}

TEST(MBOXStore, HostileFolderNamesStayInside) {
  TempDir dir;
  const fs::path loc = dir / "out" / "Mails";
  for (int32_t type : {kStoreTypeMBOX, kStoreTypeMailboxArchive}) {
    auto store = OpenMBOXStore(loc / std::to_string(type), type, true);
    auto root = store->GetRootFolderMutable();
    const std::wstring names[] = {L"../../x", L"a/b", L"\U0001F389", std::wstring(300, L'n'), L"", L".", L".."};
    auto asset = std::make_shared<MBOXEmailAsset>("Subject: s\n\nx\n");
    for (const std::wstring& name : names) {
      auto folder = root->CreateAssetFolder(name, kFolderTypeMail, "");
      ASSERT_TRUE(folder);
      auto sub = folder->CreateAssetFolder(name, kFolderTypeMail, "");
      ASSERT_TRUE(sub);
      EXPECT_EQ(sub->AddAsset(asset, nullptr, nullptr, nullptr, "").code, AssetWritten);
      EXPECT_FALSE(folder->GetDisplayName().empty());
    }
    store->Close(nullptr, nullptr);
  }
  // Names whose ASCII form is empty share one "Untitled" folder; no message is lost.
  const std::string inside = fs::canonical(dir / "out").string() + "/";
  size_t entries = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir / "out")) {
    EXPECT_EQ(fs::canonical(e.path()).string().rfind(inside, 0), 0u) << e.path();
    EXPECT_LE(e.path().filename().string().size(), 255u);
    if (!e.is_regular_file()) continue;
    const std::string text = ReadFileBytes(e.path());
    for (size_t at = text.find("From - "); at != std::string::npos; at = text.find("From - ", at + 1)) ++entries;
  }
  EXPECT_EQ(entries, 2u * 7u);
  EXPECT_EQ(fs::directory_iterator(dir / "out").operator*().path().filename(), "Mails");
}

TEST(MBOXStore, ThousandsOfFoldersDoNotHoldAFileEach) {
  TempDir dir;
  auto store = OpenMBOXStore(dir / "Mails", kStoreTypeMBOX, true);
  auto root = store->GetRootFolderMutable();
  const size_t before = OpenFileDescriptors();
  std::vector<std::shared_ptr<IAssetFolderMutable>> folders;
  for (int i = 0; i < 300; ++i) {
    folders.push_back(root->CreateAssetFolder(L"F" + std::to_wstring(i), kFolderTypeMail, ""));
    folders.back()->BeginAddAssets(nullptr, nullptr, nullptr);
  }
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 300; ++i) {
      auto asset = std::make_shared<MBOXEmailAsset>(Message("s", std::to_string(round) + "." + std::to_string(i) + "@x", "b\n"));
      ASSERT_EQ(folders[i]->AddAsset(asset, nullptr, nullptr, nullptr, "").code, AssetWritten);
    }
  EXPECT_LT(OpenFileDescriptors(), before + 80);
  for (auto& f : folders) f->EndAddAssets(nullptr, nullptr, nullptr);
  for (int i = 0; i < 300; i += 37) {
    std::vector<IteratedItem> items = IterateAll(folders[i]);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(std::dynamic_pointer_cast<IEmailAsset>(items[1].asset)->GetItemId(), "1." + std::to_string(i) + "@x");
  }
}

// The open files' budget across folders that end, are written again after their end, and are
// let go while the budget still counts them (a store closed and freed part way): each file
// keeps every entry in order, and no more files stay open than the budget allows.
TEST(MBOXStore, FoldersEndedOrLetGoLeaveTheOpenFiles) {
  TempDir dir;
  const size_t before = OpenFileDescriptors();
  auto write = [](const std::shared_ptr<IAssetFolderMutable>& folder, const std::string& id) {
    auto asset = std::make_shared<MBOXEmailAsset>(Message("s", id, "b\n"));
    return folder->AddAsset(asset, nullptr, nullptr, nullptr, "").code;
  };
  {
    // Let go with 64 of its files still counted: their places go with them.
    auto store = OpenMBOXStore(dir / "First", kStoreTypeMBOX, true);
    auto root = store->GetRootFolderMutable();
    for (int i = 0; i < 100; ++i) {
      auto folder = root->CreateAssetFolder(L"F" + std::to_wstring(i), kFolderTypeMail, "");
      ASSERT_EQ(write(folder, "first." + std::to_string(i) + "@x"), AssetWritten);
    }
  }
  auto store = OpenMBOXStore(dir / "Second", kStoreTypeMBOX, true);
  auto root = store->GetRootFolderMutable();
  std::vector<std::shared_ptr<IAssetFolderMutable>> folders;
  for (int i = 0; i < 150; ++i) {
    folders.push_back(root->CreateAssetFolder(L"G" + std::to_wstring(i), kFolderTypeMail, ""));
    folders.back()->BeginAddAssets(nullptr, nullptr, nullptr);
    ASSERT_EQ(write(folders.back(), "0." + std::to_string(i) + "@x"), AssetWritten);
    // Every other folder ends at once, as a run's folders do; the others stay open.
    if (i % 2 == 0) folders.back()->EndAddAssets(nullptr, nullptr, nullptr);
  }
  EXPECT_LT(OpenFileDescriptors(), before + 80);
  // Ended folders written again open their own file once more, after the same entries.
  for (int round = 1; round < 3; ++round)
    for (int i = 0; i < 150; ++i) ASSERT_EQ(write(folders[i], std::to_string(round) + "." + std::to_string(i) + "@x"), AssetWritten);
  EXPECT_LT(OpenFileDescriptors(), before + 80);
  for (auto& f : folders) f->EndAddAssets(nullptr, nullptr, nullptr);
  EXPECT_LE(OpenFileDescriptors(), before + 2);
  for (int i = 0; i < 150; i += 7) {
    std::vector<IteratedItem> items = IterateAll(folders[i]);
    ASSERT_EQ(items.size(), 3u) << i;
    for (int round = 0; round < 3; ++round)
      EXPECT_EQ(std::dynamic_pointer_cast<IEmailAsset>(items[round].asset)->GetItemId(),
                std::to_string(round) + "." + std::to_string(i) + "@x");
  }
  const auto first = dir / "First";
  size_t firstFiles = 0;
  for (const auto& entry : fs::recursive_directory_iterator(first))
    if (entry.is_regular_file()) ++firstFiles;
  EXPECT_EQ(firstFiles, 100u);
}

TEST(MBOXIterator, ArbitraryBytesNeverLoseOrInventText) {
  // Random files made of separator-like fragments: messages are never empty, hold only LF line
  // ends (a CR is text only inside a line of LF line ends: never in a file without LF), never add
  // up to more than the file (each "\n" stands for a line end of the file), and every item
  // parses and writes without harm.
  std::mt19937 rng(7);
  const std::string fragments[] = {"From a\n", "From ", "From\r\n", ">From x\r", "\n", "\r", "\r\n", "text", "F",
                                "Subject: s\n", "\n\n", std::string("\0\xff", 2), ">>From y\n"};
  for (int round = 0; round < 200; ++round) {
    std::string file;
    for (int n = std::uniform_int_distribution<int>(0, 40)(rng); n > 0; --n)
      file += fragments[std::uniform_int_distribution<size_t>(0, std::size(fragments) - 1)(rng)];
    TempDir dir;
    size_t total = 0;
    for (const std::string& message : CutMBOX(file, dir)) {
      EXPECT_FALSE(message.empty());
      EXPECT_EQ(message.find("\r\n"), std::string::npos);
      if (file.find('\n') == std::string::npos) {
        EXPECT_EQ(message.find('\r'), std::string::npos);
      }
      total += message.size();
      std::ostringstream entry;
      MBOXEmailAsset asset(message);
      EXPECT_TRUE(asset.WriteMBOXEntry(entry));
    }
    EXPECT_LE(total, file.size());
  }
}

// A data file that opens but cannot be read is one failed item that names the file and the
// reason, for the log. /proc/self/mem is a regular file whose first page cannot be read (EIO).
TEST(MBOXIterator, UnreadableDataFileNamesItselfAndTheReason) {
  const std::string data = "/proc/self/mem";
  if (!fs::is_regular_file(data)) GTEST_SKIP() << data << " is not here";
  auto folder = std::make_shared<MBOXAssetFolder>(data, L"", false, std::weak_ptr<IAssetStoreMutable>(),
                                                  std::weak_ptr<IAssetFolderMutable>(), false);
  std::shared_ptr<IAssetIterator> it = folder->CreateAssetIterator(0, nullptr, nullptr, nullptr);
  ASSERT_TRUE(it);
  it->First();
  ASSERT_TRUE(it->HasCurrent());
  std::shared_ptr<IAssetQueryResult> r = it->GetCurrent();
  EXPECT_EQ(r->GetStatus(), kQueryStatusReadFailed);
  EXPECT_EQ(r->GetReadFailure(), L"/proc/self/mem: the file could not be read to its end");
  it->Increment();
  EXPECT_FALSE(it->HasCurrent());
}

// An mbox file whose first lines are empty is an mbox file to every look (the tree's scan, a
// package's data file) and its entries are numbered from its first separator, counted as
// Python's mailbox counts them. A first line with text stays no mbox file.
TEST(MBOXStore, EmptyLinesBeforeTheFirstSeparatorAsPythonReadsThem) {
  TempDir dir;
  const fs::path src = dir / "Tree";
  const std::string two = "From a@x Mon Dec  7 10:00:00 2026\n" + Message("1", "1@x", "b\n") +
                          "\nFrom b@x Tue Dec  8 10:00:00 2026\n" + Message("2", "2@x", "b\n");
  fs::create_directories(src / "Box.mbox");
  WriteFileBytes(src / "Blank.mbox", "\n" + two);
  WriteFileBytes(src / "Blanks.mbox", "\r\n\n\n" + two);
  WriteFileBytes(src / "Box.mbox" / "mbox", "\n" + two);
  WriteFileBytes(src / "Long.mbox", std::string(5000, '\n') + two);  // past one read
  WriteFileBytes(src / "Text.mbox", "\nHello\n" + two);  // text first: no mbox file
  for (const char* name : {"Blank.mbox", "Blanks.mbox", "Box.mbox/mbox", "Long.mbox"})
    EXPECT_TRUE(MBOXAssetStore::IsMBOXFile((src / name).string())) << name;
  EXPECT_FALSE(MBOXAssetStore::IsMBOXFile((src / "Text.mbox").string()));

  auto store = OpenMBOXStore(src, kStoreTypeMBOX, false);
  auto root = store->GetRootFolderMutable();
  std::vector<std::wstring> names;
  for (const auto& c : root->GetSubFolders()) names.push_back(c->GetDisplayName());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Blank", L"Blanks", L"Box", L"Long"}));
  for (const std::wstring& name : names) {
    SCOPED_TRACE(CorvaneStringUtilities::WStringToUTF8(name));
    std::vector<std::wstring> entries;
    for (const IteratedItem& item : IterateAll(Child(root, name)))
      if (auto asset = std::dynamic_pointer_cast<MBOXEmailAsset>(item.asset)) entries.push_back(asset->GetLogName());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].find(L", entry 1 (From a@x "), std::wstring::npos);
    EXPECT_NE(entries[1].find(L", entry 2 (From b@x "), std::wstring::npos);
    const std::string file = (src / (CorvaneStringUtilities::WStringToUTF8(name) + ".mbox")).string();
    const auto python = cvtest::RunCommand(
        "/usr/bin/python3 -c 'import mailbox, os, sys; p = sys.argv[1]; "
        "p = os.path.join(p, \"mbox\") if os.path.isdir(p) else p; print(len(mailbox.mbox(p, create=False)))' " +
        cvtest::ShellQuote(file));
    EXPECT_EQ(python.output, "2\n");
  }
}
