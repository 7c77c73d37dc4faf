// The PST output store, its folders and the PST provider with size roll-over, over files made
// from the blank PST and read back with the engine's own PST reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include "ExportTestSupport.h"
#include "TestSupport.h"
#include "core/text/TextEncoding.h"
#include "export/ExportRun.h"
#include "export/FolderSelection.h"
#include "formats/EMLAssetStore.h"
#include "export/OutputStoreProviderTemplateFileDBBased.h"
#include "pststore/PSTAssetFolder.h"
#include "pststore/PSTAssetFolderIterator.h"
#include "pststore/PSTAssetStore.h"
#include "pststore/PSTTestHooks.h"
#include "pst/messaging/messaging.h"
#include "pst/messaging/pst.h"
#include "pst/ndb/database.h"
#include "pst/ndb/node.h"

namespace cvexporttest {
namespace {

namespace fs = std::filesystem;
using cvpst::prop_tag;
using cvpst::ulonglong;

// An e-mail whose CopyToPST writes its subject, its read flag and a body of the given size,
// or fails in the way asked for after writing them.
class FakeMail : public IEmailAsset {
 public:
  enum class Outcome { Converts, ReturnsFalse, Throws };
  FakeMail(std::wstring subject, bool read = false, Outcome outcome = Outcome::Converts, size_t bodySize = 64)
      : subject_(std::move(subject)), outcome_(outcome), bodySize_(bodySize) {
    if (read) assetFlags_ = kAssetFlagRead;
  }
  std::wstring GetPreviewText() override { return subject_; }
  std::wstring GetFileTitle() override { return subject_; }
  int32_t GetAssetType() override { return kAssetTypeEmail; }
  uint64_t GetSize() override { return 1; }
  void ConvertToXML() override {}
  std::string GetItemId() override { return "id"; }
  bool WriteMBOXEntry(std::ostream&) override { return false; }
  bool WriteMIME(const std::shared_ptr<CVDataStreamOut>&) override { return false; }
  bool CopyToPST(const PSTFilePtr& file, const PSTMessagePtr& message) override {
    EXPECT_TRUE(file);
    message->write_prop(cvpst::pr_subject, subject_);
    message->write_prop(cvpst::pr_body, std::wstring(bodySize_, L'x'));
    if (GetAssetFlags() & kAssetFlagRead) message->write_prop(cvpst::pr_message_flags, 1LL);
    if (outcome_ == Outcome::Throws) {
      // Half-way through an attachment, as a damaged part would stop it.
      auto attachment = cvpst::create_attachment(message);
      cvpst::write_prop_bytes(attachment->get_property_bag(), cvpst::pr_attach_data_bin,
                              std::vector<unsigned char>(bodySize_ * 100, 7));
      cvpst::save_node(*attachment->get_property_bag().get_node().get_impl());
      throw std::runtime_error("damaged item");
    }
    return outcome_ == Outcome::Converts;
  }

 private:
  std::wstring subject_;
  Outcome outcome_;
  size_t bodySize_;
};

std::shared_ptr<PSTAssetStore> NewStore(const fs::path& path, uint64_t limit = 0) {
  return std::make_shared<PSTAssetStore>(path.string(), path.filename().wstring(), nullptr, limit, ":memory:");
}

std::shared_ptr<PSTAssetStore> OpenNew(const fs::path& path, uint64_t limit = 0) {
  auto store = NewStore(path, limit);
  EXPECT_EQ(store->Open(nullptr, nullptr, nullptr, true, false, nullptr, nullptr), 0);
  return store;
}

std::wstring Text(const cvpst::const_property_object& o, prop_tag tag) {
  return o.prop_exists(tag) ? cvpst::read_prop<std::wstring>(o, tag) : std::wstring(L"<none>");
}

// The file as a reader sees it: the top folder and a folder by path below it.
struct ReadBack {
  explicit ReadBack(const fs::path& path) : db(cvpst::open_database(path.string(), true)) {
    top = *cvpst::subfolder_rows_begin(cvpst::open_root_folder(db));
  }
  std::shared_ptr<cvpst::folder> Folder(const std::vector<std::wstring>& names) {
    std::shared_ptr<cvpst::folder> f = top;
    for (const auto& n : names) f = f->open_sub_folder(n);
    return f;
  }
  static std::vector<std::wstring> Subjects(const std::shared_ptr<cvpst::folder>& f) {
    std::vector<std::wstring> out;
    for (ulonglong r = 0; r < f->get_contents_table()->size(); ++r)
      out.push_back(Text(f->message_from_row(r)->get_property_bag(), cvpst::pr_subject));
    return out;
  }
  std::wstring StoreName() { return Text(*cvpst::pst(db).get_property_bag(), cvpst::pr_display_name); }

  cvpst::shared_db_ptr db;
  std::shared_ptr<cvpst::folder> top;
};
AssetWriteResult Add(const std::shared_ptr<IAssetFolderMutable>& folder, const std::shared_ptr<IAsset>& item,
                     const PresenterPtr& presenter = nullptr) {
  return folder->AddAsset(item, presenter, nullptr, nullptr, "id");
}

TEST(PSTAssetStore, CreatesFromTheBlankOpensAndNamesTheStore) {
  cvtest::TempDir dir;
  const fs::path path = dir / "Out.pst";
  auto store = OpenNew(path);
  EXPECT_EQ(store->GetStoreType(), kStoreTypePST);
  EXPECT_EQ(store->GetLocation(), path.string());
  EXPECT_TRUE(store->IsOpen());
  EXPECT_TRUE(store->IsUnicodeFormat());
  EXPECT_EQ(store->GetTextEncoding()->codePage, 1252);
  const fs::path blank = cvtest::BinaryDir() / "CommonLib/pststore/blankpst/blank.pst";
  if (fs::exists(blank)) {
    EXPECT_EQ(cvtest::ReadFileBytes(path), cvtest::ReadFileBytes(blank));
  }
  auto root = store->GetRootFolderMutable();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->GetDisplayName(), L"Store Root");
  EXPECT_EQ(root->GetFullPath(), L"/");
  EXPECT_EQ(root->GetItemCount(), 0);
  // A second Open changes nothing; the encoding is fixed while the store is open.
  EXPECT_EQ(store->Open(nullptr, nullptr, nullptr, true, false, nullptr, nullptr), 0);
  EXPECT_EQ(store->GetRootFolderMutable(), root);
  EXPECT_EQ(store->SetTextEncoding(nullptr), 2);
  EXPECT_EQ(store->Close(nullptr, nullptr), 0);
  EXPECT_FALSE(store->IsOpen());
  EXPECT_FALSE(store->GetPSTFile());
  EXPECT_FALSE(store->IsUnicodeFormat());
  EXPECT_EQ(ReadBack(path).StoreName(), L"Out.pst");

  // Opened again, even with creation allowed, the file keeps its contents and name.
  auto again = std::make_shared<PSTAssetStore>(path.string(), L"Other", nullptr, 0, ":memory:");
  EXPECT_EQ(again->GetDisplayName(), L"Other");
  const std::string before = cvtest::ReadFileBytes(path);
  ASSERT_EQ(again->Open(nullptr, nullptr, nullptr, true, false, nullptr, nullptr), 0);
  again->Close(nullptr, nullptr);
  EXPECT_EQ(cvtest::ReadFileBytes(path), before);
  EXPECT_EQ(ReadBack(path).StoreName(), L"Out.pst");
  EXPECT_EQ(std::make_shared<PSTAssetStore>("x.pst", L"", nullptr, 0, "")->GetDisplayName(), L"Outlook Data File");
}

TEST(PSTAssetStore, StoreTypeFromTheExtension) {
  const std::pair<const char*, int32_t> cases[] = {
      {"a.pst", kStoreTypePST}, {"a.ost", kStoreTypeOST}, {"a.OsT", kStoreTypeOST}, {"a.ost2", kStoreTypePST},
      {"ost", kStoreTypePST}};
  for (const auto& [path, type] : cases)
    EXPECT_EQ(PSTAssetStore(path, L"", nullptr, 0, "").GetStoreType(), type) << path;
}

TEST(PSTAssetStore, RefusesWhatItCannotOpenOrWrite) {
  cvtest::TempDir dir;
  auto logger = std::make_shared<RecordingLogger>();
  // Without creation a missing file is not made.
  auto missing = NewStore(dir / "missing.pst");
  EXPECT_EQ(missing->Open(nullptr, nullptr, logger, false, false, nullptr, nullptr), 2);
  EXPECT_FALSE(fs::exists(dir / "missing.pst"));
  // A blank that cannot be written: reported, nothing left, not open.
  {
    cvtest::CapturedErrors errors;
    auto unwritable = NewStore(dir / "no-such-dir" / "x.pst");
    EXPECT_EQ(unwritable->Open(nullptr, nullptr, logger, true, false, nullptr, nullptr), 2);
    EXPECT_FALSE(unwritable->IsOpen());
    EXPECT_NE(errors.Text().find("cannot write the blank PST"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "no-such-dir"));
  }
  // A file that is no PST: the log says so and the file is left as it was.
  cvtest::WriteFileBytes(dir / "text.pst", std::string(4096, 'a'));
  auto text = NewStore(dir / "text.pst");
  {
    cvtest::CapturedErrors quiet;
    EXPECT_EQ(text->Open(nullptr, nullptr, logger, true, false, nullptr, nullptr), 2);
  }
  EXPECT_TRUE(logger->Has(L"Failed to open or recover data from following pst file: \r\n" +
                          (dir / "text.pst").wstring() +
                          L"It does not seem to be a valid pst file. Please contact us if you need assistance."));
  EXPECT_EQ(cvtest::ReadFileBytes(dir / "text.pst"), std::string(4096, 'a'));
}

TEST(PSTAssetStore, CancelledOpenLeavesNoFile) {
  cvtest::TempDir dir;
  auto cancel = std::make_shared<RecordingPresenter>();
  cancel->Cancel();
  auto store = NewStore(dir / "c.pst");
  EXPECT_EQ(store->Open(nullptr, cancel, nullptr, true, false, nullptr, nullptr), 1);
  EXPECT_FALSE(store->IsOpen());
  EXPECT_FALSE(store->GetRootFolderMutable());
  EXPECT_FALSE(fs::exists(dir / "c.pst"));
}

TEST(PSTAssetStore, SizeLimit) {
  cvtest::TempDir dir;
  const fs::path path = dir / "s.pst";
  EXPECT_FALSE(OpenNew(path, 0)->IsSizeLimitReached());
  const uint64_t size = fs::file_size(path);
  EXPECT_TRUE(NewStore(path, size)->IsSizeLimitReached());
  EXPECT_FALSE(NewStore(path, size + 1)->IsSizeLimitReached());
  EXPECT_THROW(NewStore(dir / "gone.pst", 1)->IsSizeLimitReached(), fs::filesystem_error);
}

TEST(PSTAssetStore, DefaultFoldersByKind) {
  cvtest::TempDir dir;
  const fs::path path = dir / "d.pst";
  auto store = OpenNew(path);
  EXPECT_FALSE(store->GetDefaultFolderMutable(kAssetTypeEmail, false));
  EXPECT_FALSE(store->GetDefaultFolderMutable(kAssetTypeOtherPST, true));
  const std::tuple<int32_t, std::wstring, int32_t, std::wstring> cases[] = {
      {kAssetTypeEmail, L"Inbox", kFolderTypeMail, L"IPF.Note"},
      {kAssetTypeContact, L"Contacts", kFolderTypeContacts, L"IPF.Contact"},
      {kAssetTypeCalendarEvent, L"Calendar", kFolderTypeCalendar, L"IPF.Appointment"},
      {kAssetTypeTask, L"Task", kFolderTypeTasks, L"IPF.Task"},
      {kAssetTypeNote, L"Note", kFolderTypeNotes, L"IPF.StickyNote"},
      {kAssetTypeJournal, L"Journal", kFolderTypeJournal, L"IPF.Journal"}};
  for (const auto& [kind, name, type, containerClass] : cases) {
    auto folder = store->GetDefaultFolderMutable(kind, true);
    ASSERT_TRUE(folder) << kind;
    EXPECT_EQ(folder->GetDisplayName(), name);
    EXPECT_EQ(folder->GetFolderType(), type);
    EXPECT_EQ(store->GetDefaultFolderMutable(kind, false), folder);
    EXPECT_EQ(store->GetDefaultFolderMutable(kind, true), folder);
  }
  store->Close(nullptr, nullptr);
  ReadBack file(path);
  for (const auto& [kind, name, type, containerClass] : cases)
    EXPECT_EQ(Text(file.Folder({name})->get_property_bag(), cvpst::pr_container_class), containerClass);
  // Read again, every kind of folder is there, whatever the file's client version.
  auto reopened = OpenNew(path);
  std::set<std::wstring> shown;
  for (const auto& f : reopened->GetRootFolderMutable()->GetSubFolders()) shown.insert(f->GetDisplayName());
  for (const auto& [kind, name, type, containerClass] : cases) EXPECT_TRUE(shown.count(name)) << kind;
}

TEST(PSTAssetFolder, FolderTypesFromContainerClasses) {
  const std::pair<const wchar_t*, int32_t> cases[] = {
      {L"IPF.Note", 4}, {L"IPF.Imap", 4}, {L"IPF.Appointment", 1}, {L"IPF.Contact", 2}, {L"IPF.Journal", 3},
      {L"IPF.StickyNote", 5}, {L"IPF.Task", 6}, {L"IPF.Note.Custom", 7}, {L"ipf.note", 7}, {L"", 7}};
  for (const auto& [containerClass, type] : cases)
    EXPECT_EQ(PSTAssetFolder::FolderTypeForContainerClass(containerClass, 7), type) << containerClass;
  EXPECT_EQ(PSTAssetFolder::ContainerClassForFolderType(kFolderTypeMail), L"IPF.Note");
  EXPECT_EQ(PSTAssetFolder::ContainerClassForFolderType(kFolderTypeSubFolder), L"");
}

TEST(PSTAssetFolder, CreatesSubFoldersOnce) {
  cvtest::TempDir dir;
  const fs::path path = dir / "f.pst";
  auto store = OpenNew(path);
  auto root = store->GetRootFolderMutable();
  const size_t rowsBefore = std::dynamic_pointer_cast<PSTAssetFolder>(root)->OpenPSTFolder()->get_hierarchy_table()->size();
  auto a = root->CreateAssetFolder(L"Projekte \u00e9t\u00e9", kFolderTypeMail, "uid");
  ASSERT_TRUE(a);
  EXPECT_EQ(root->CreateAssetFolder(L"Projekte \u00e9t\u00e9", kFolderTypeMail, "other"), a);
  EXPECT_EQ(std::dynamic_pointer_cast<PSTAssetFolder>(root)->OpenPSTFolder()->get_hierarchy_table()->size(),
            rowsBefore + 1);
  EXPECT_EQ(a->GetFullPath(), L"/Projekte \u00e9t\u00e9/");
  EXPECT_EQ(a->GetItemCount(), 0);
  auto plain = a->CreateAssetFolder(L"Plain", kFolderTypeSubFolder, "");
  EXPECT_EQ(plain->GetFolderType(), kFolderTypeSubFolder);
  auto unnamed = a->CreateAssetFolder(L"", kFolderTypeMail, "");
  EXPECT_EQ(unnamed->GetDisplayName(), L"-- NO NAME --");
  EXPECT_EQ(store->GetRootFolderMutable()->CreateAssetIterator(1, nullptr, nullptr, nullptr), nullptr);
  auto pstFolder = std::dynamic_pointer_cast<PSTAssetFolder>(a);
  EXPECT_THROW(pstFolder->MapFileName(nullptr), std::runtime_error);
  EXPECT_THROW(pstFolder->ShouldHandleThisFile("x"), std::runtime_error);
  store->Close(nullptr, nullptr);

  ReadBack file(path);
  auto f = file.Folder({L"Projekte \u00e9t\u00e9"});
  EXPECT_EQ(Text(f->get_property_bag(), cvpst::pr_container_class), L"IPF.Note");
  EXPECT_FALSE(f->open_sub_folder(L"Plain")->get_property_bag().prop_exists(cvpst::pr_container_class));
  EXPECT_NO_THROW(f->open_sub_folder(L"-- NO NAME --"));
  // The tree read back from the file.
  auto reopened = OpenNew(path);
  auto shown = reopened->GetRootFolderMutable()->FindSubFolderByNameMutable(L"Projekte \u00e9t\u00e9");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->GetFolderType(), kFolderTypeMail);
  EXPECT_EQ(shown->GetSubFolders().size(), 2u);
}

TEST(PSTAssetFolder, WritesItemsWithFlagsCountsAndSearchKeys) {
  cvtest::TempDir dir;
  const fs::path path = dir / "m.pst";
  auto store = OpenNew(path);
  auto inbox = store->GetRootFolderMutable()->CreateAssetFolder(L"Inbox", kFolderTypeMail, "");
  auto source = TestStore::Make();
  inbox->BeginAddAssets(source->Root(), nullptr, nullptr);
  EXPECT_EQ(Add(inbox, std::make_shared<FakeMail>(L"read one", true)).code, AssetWritten);
  EXPECT_EQ(Add(inbox, std::make_shared<FakeMail>(L"unread one", false)).code, AssetWritten);
  EXPECT_EQ(Add(inbox, std::make_shared<FakeMail>(L"read two", true)).code, AssetWritten);
  inbox->EndAddAssets(source->Root(), nullptr, nullptr);
  inbox->UpdateItemCount();
  EXPECT_EQ(inbox->GetItemCount(), 3);
  store->Close(nullptr, nullptr);

  ReadBack file(path);
  auto f = file.Folder({L"Inbox"});
  EXPECT_EQ(ReadBack::Subjects(f), (std::vector<std::wstring>{L"read one", L"unread one", L"read two"}));
  EXPECT_EQ(f->get_content_count(), 3u);
  EXPECT_EQ(f->get_unread_count(), 1u);
  // Kept as strings: GCC 12 takes the compare of two byte vectors in a set for a read past
  // the largest object (-Wstringop-overread, a false positive).
  std::set<std::string> keys;
  auto contents = f->get_contents_table();
  for (ulonglong r = 0; r < contents->size(); ++r) {
    auto m = f->message_from_row(r);
    const auto& bag = m->get_property_bag();
    EXPECT_EQ(Text(bag, cvpst::pr_message_class), L"IPM.Note");
    EXPECT_EQ(bag.get_value_4(cvpst::pr_message_flags) & cvpst::msgflag_read, r == 1 ? 0u : 1u);
    EXPECT_EQ(bag.get_value_8(cvpst::pr_creation_time), bag.get_value_8(cvpst::pr_last_modification_time));
    auto key = bag.get_value_variable(cvpst::pr_search_key);
    EXPECT_EQ(key.size(), 16u);
    keys.insert(std::string(key.begin(), key.end()));
    for (prop_tag tag :
         {cvpst::with_prop_type(cvpst::pr_repl_itemid, cvpst::prop_type_binary), cvpst::pr_repl_changenum,
          cvpst::pr_repl_version_history, cvpst::pr_repl_flags, cvpst::pr_repl_copiedfrom_versionhistory,
          cvpst::pr_repl_copiedfrom_itemid, cvpst::pr_item_temporary_flags})
      EXPECT_TRUE(contents->prop_exists(r, tag)) << std::hex << tag;
  }
  EXPECT_EQ(keys.size(), 3u);
}

// Items of other kinds whose copy writes their subject and, when asked, flags of its own;
// never the read flag.
template <class Interface, int32_t Kind>
class FakeItem : public Interface {
 public:
  FakeItem(std::wstring subject, bool read, long long ownFlags = -1)
      : subject_(std::move(subject)), ownFlags_(ownFlags) {
    if (read) this->assetFlags_ = kAssetFlagRead;
  }
  std::wstring GetPreviewText() override { return subject_; }
  std::wstring GetFileTitle() override { return subject_; }
  int32_t GetAssetType() override { return Kind; }
  uint64_t GetSize() override { return 1; }
  void ConvertToXML() override {}
  bool CopyToPST(const PSTFilePtr&, const PSTMessagePtr& message) override {
    message->write_prop(cvpst::pr_subject, subject_);
    if (ownFlags_ >= 0) message->write_prop(cvpst::pr_message_flags, ownFlags_);
    return true;
  }

 private:
  std::wstring subject_;
  long long ownFlags_;
};

struct FakeNote : FakeItem<INoteAsset, kAssetTypeNote> {
  using FakeItem::FakeItem;
  bool WriteTextNote(std::ostream&) override { return false; }
};
struct FakeJournal : FakeItem<IJournalAsset, kAssetTypeJournal> {
  using FakeItem::FakeItem;
};
struct FakeContact : FakeItem<IContactAsset, kAssetTypeContact> {
  using FakeItem::FakeItem;
  std::string GetItemId() override { return "c"; }
  bool WriteVCF(std::ostream&) override { return false; }
};
struct FakeEvent : FakeItem<ICalendarEventAsset, kAssetTypeCalendarEvent> {
  using FakeItem::FakeItem;
  std::string GetItemId() override { return "e"; }
  bool WriteICS(std::ostream&, const std::shared_ptr<void>&) override { return false; }
};
struct FakeTask : FakeItem<ITaskAsset, kAssetTypeTask> {
  using FakeItem::FakeItem;
  bool WriteICS(std::ostream&, const std::shared_ptr<void>&) override { return false; }
};

// Whatever the folder, a message gets its item kind's class, and reading the file back takes
// each message for an item of the kind it was written from.
TEST(PSTAssetFolder, EveryKindIsWrittenWithItsClassAndReadBackAsThatKind) {
  cvtest::TempDir dir;
  const fs::path path = dir / "kinds.pst";
  auto store = OpenNew(path);
  auto folder = store->GetRootFolderMutable()->CreateAssetFolder(L"Mixed", kFolderTypeNotes, "");
  const struct {
    std::shared_ptr<IAsset> item;
    const wchar_t* messageClass;
  } cases[] = {
      {std::make_shared<FakeMail>(L"mail"), L"IPM.Note"},
      {std::make_shared<FakeContact>(L"contact", false), L"IPM.Contact"},
      {std::make_shared<FakeEvent>(L"event", false), L"IPM.Appointment"},
      {std::make_shared<FakeTask>(L"task", false), L"IPM.Task"},
      {std::make_shared<FakeNote>(L"note", false), L"IPM.StickyNote"},
      {std::make_shared<FakeJournal>(L"journal", false), L"IPM.Activity"},
  };
  for (const auto& c : cases) EXPECT_EQ(Add(folder, c.item).code, AssetWritten) << c.messageClass;
  folder->EndAddAssets(nullptr, nullptr, nullptr);
  store->Close(nullptr, nullptr);

  ReadBack file(path);
  auto f = file.Folder({L"Mixed"});
  ASSERT_EQ(f->get_contents_table()->size(), std::size(cases));
  for (ulonglong r = 0; r < std::size(cases); ++r) {
    SCOPED_TRACE(cases[r].messageClass);
    auto m = f->message_from_row(r);
    EXPECT_EQ(Text(m->get_property_bag(), cvpst::pr_message_class), cases[r].messageClass);
    EXPECT_EQ(PSTAssetFolderIterator::ItemTypeOf(m, kFolderTypeNotes), cases[r].item->GetAssetType());
  }
}

TEST(PSTAssetFolder, SetsTheReadFlagFromTheItemForEveryKind) {
  cvtest::TempDir dir;
  const fs::path path = dir / "k.pst";
  auto store = OpenNew(path);
  auto folder = store->GetRootFolderMutable()->CreateAssetFolder(L"Notes", kFolderTypeNotes, "");
  constexpr long long kUnsent = 0x8;  // a flag of the item's own, kept beside the read flag
  const std::shared_ptr<IAsset> items[] = {
      std::make_shared<FakeNote>(L"read note", true),     std::make_shared<FakeNote>(L"unread note", false),
      std::make_shared<FakeJournal>(L"read entry", true, kUnsent),
      std::make_shared<FakeJournal>(L"unread entry", false, kUnsent)};
  for (const auto& item : items) EXPECT_EQ(Add(folder, item).code, AssetWritten);
  folder->EndAddAssets(nullptr, nullptr, nullptr);
  store->Close(nullptr, nullptr);

  ReadBack file(path);
  auto f = file.Folder({L"Notes"});
  ASSERT_EQ(f->get_contents_table()->size(), 4u);
  const unsigned int want[] = {cvpst::msgflag_read, 0u, cvpst::msgflag_read | kUnsent, kUnsent};
  for (ulonglong r = 0; r < 4; ++r) {
    auto m = f->message_from_row(r);
    const auto& bag = m->get_property_bag();
    SCOPED_TRACE(Text(bag, cvpst::pr_subject));
    EXPECT_EQ(bag.get_value_4(cvpst::pr_message_flags) & (cvpst::msgflag_read | kUnsent), want[r]);
  }
}

// The suite's independent structure check of a PST file, in its strict form.
void ExpectStrictlyClean(const fs::path& path) {
  const cvtest::CommandResult checked = cvtest::RunCommand(
      "/usr/bin/python3 " + cvtest::ShellQuote((cvtest::SourceDir() / "tests/e2e/pst_check.py").string()) +
      " --strict " + cvtest::ShellQuote(path.string()));
  EXPECT_EQ(checked.exitCode, 0) << checked.output;
}

TEST(PSTAssetFolder, FailedConversionsLeaveNothingBehind) {
  cvtest::TempDir dir;
  const fs::path path = dir / "fail.pst";
  auto store = OpenNew(path);
  auto inbox = store->GetRootFolderMutable()->CreateAssetFolder(L"Inbox", kFolderTypeMail, "");
  auto logger = std::make_shared<RecordingLogger>();
  using O = FakeMail::Outcome;
  EXPECT_EQ(Add(inbox, std::make_shared<FakeMail>(L"kept")).code, AssetWritten);
  EXPECT_EQ(Add(inbox, std::make_shared<FakeMail>(L"false", false, O::ReturnsFalse)).code, AssetConversionFailed);
  EXPECT_EQ(inbox->AddAsset(std::make_shared<FakeMail>(L"throws", true, O::Throws), nullptr, logger, nullptr, "id").code,
            AssetConversionFailed);
  EXPECT_TRUE(logger->Has(L"ERROR : damaged item"));
  // Kinds without a matching item interface, and kinds PST output has no class for.
  EXPECT_EQ(Add(inbox, std::make_shared<FakeAsset>(L"contact", kAssetTypeContact)).code, AssetConversionFailed);
  EXPECT_EQ(Add(inbox, std::make_shared<FakeAsset>(L"other", kAssetTypeOtherPST)).code, AssetConversionFailed);
  EXPECT_EQ(Add(inbox, nullptr).code, AssetConversionFailed);
  EXPECT_EQ(Add(inbox, std::make_shared<FakeMail>(L"kept too")).code, AssetWritten);
  inbox->EndAddAssets(nullptr, nullptr, nullptr);
  store->Close(nullptr, nullptr);

  ReadBack file(path);
  auto f = file.Folder({L"Inbox"});
  EXPECT_EQ(ReadBack::Subjects(f), (std::vector<std::wstring>{L"kept", L"kept too"}));
  EXPECT_EQ(f->get_content_count(), 2u);
  EXPECT_EQ(f->get_unread_count(), 2u);
  if (cvtest::HaveProgram("pffinfo")) {
    EXPECT_EQ(cvtest::RunCommand("pffinfo " + cvtest::ShellQuote(path.string()) + " >/dev/null 2>&1").exitCode, 0);
  }
  // Nothing of the messages taken out is left behind, not even an unreferenced block.
  ExpectStrictlyClean(path);
}

TEST(PSTAssetFolder, CommitsPastTheThresholdAndOnClose) {
  cvtest::TempDir dir;
  const fs::path path = dir / "c.pst";
  auto store = OpenNew(path);
  auto inbox = store->GetRootFolderMutable()->CreateAssetFolder(L"Inbox", kFolderTypeMail, "");
  inbox->SaveBatch(nullptr);
  auto onDisk = [&]() { return ReadBack::Subjects(ReadBack(path).Folder({L"Inbox"})).size(); };
  auto presenter = std::make_shared<RecordingPresenter>();
  // Items queued below the threshold are not on disk yet.
  for (int i = 0; i < 5; ++i) Add(inbox, std::make_shared<FakeMail>(L"queued " + std::to_wstring(i)), presenter);
  EXPECT_EQ(onDisk(), 0u);
  EXPECT_EQ(std::count(presenter->messages.begin(), presenter->messages.end(), L"Writing data to disk."), 0);
  // With a small threshold the next item commits, and says so.
  store->SetCommitThreshold(2);
  Add(inbox, std::make_shared<FakeMail>(L"big", false, FakeMail::Outcome::Converts, 20000), presenter);
  EXPECT_EQ(onDisk(), 6u);
  EXPECT_EQ(std::count(presenter->messages.begin(), presenter->messages.end(), L"Writing data to disk."), 1);
  // Items after a commit go on from the contents table as the file holds it.
  for (int i = 0; i < 3; ++i) Add(inbox, std::make_shared<FakeMail>(L"after " + std::to_wstring(i)), nullptr);
  EXPECT_EQ(onDisk(), 9u);
  // More items without a batch end: closing the store commits them.
  store->SetCommitThreshold(PSTAssetStore::kDefaultCommitThreshold);
  Add(inbox, std::make_shared<FakeMail>(L"last"), nullptr);
  EXPECT_EQ(onDisk(), 9u);
  // Far fewer blocks than the count allows, but more bytes than a batch may hold in memory
  // (a body of 2 bytes per character): the item commits.
  const size_t chars = static_cast<size_t>(PSTAssetStore::kCommitBytesThreshold / 2 + 4096);
  Add(inbox, std::make_shared<FakeMail>(L"large", false, FakeMail::Outcome::Converts, chars), nullptr);
  EXPECT_EQ(onDisk(), 11u);
  EXPECT_LT(store->GetPSTFile()->get_db()->pending_block_count(), 10u);
  EXPECT_EQ(store->GetPSTFile()->get_db()->pending_block_bytes(), 0u);
  store->Close(nullptr, nullptr);
  ReadBack file(path);
  auto f = file.Folder({L"Inbox"});
  EXPECT_EQ(ReadBack::Subjects(f), (std::vector<std::wstring>{L"queued 0", L"queued 1", L"queued 2", L"queued 3",
                                                              L"queued 4", L"big", L"after 0", L"after 1",
                                                              L"after 2", L"last", L"large"}));
  EXPECT_EQ(f->get_content_count(), 11u);
}

// Messages leave their folder's contents table and counts in memory; every commit saves them
// first, so what a commit puts in the file always lists what it holds, the last one (on close)
// included.
TEST(PSTAssetFolder, EachCommitCarriesTheFolderRowsAndCountsOfItsMessages) {
  cvtest::TempDir dir;
  const fs::path path = dir / "rows.pst";
  auto store = OpenNew(path);
  auto inbox = store->GetRootFolderMutable()->CreateAssetFolder(L"Inbox", kFolderTypeMail, "");
  inbox->SaveBatch(nullptr);
  auto onDisk = [&](size_t rows) {
    ReadBack file(path);
    auto f = file.Folder({L"Inbox"});
    EXPECT_EQ(ReadBack::Subjects(f).size(), rows);
    EXPECT_EQ(f->get_content_count(), rows);
    EXPECT_EQ(f->get_unread_count(), rows);
  };
  for (int i = 0; i < 3; ++i) Add(inbox, std::make_shared<FakeMail>(L"queued " + std::to_wstring(i)), nullptr);
  onDisk(0);
  store->SetCommitThreshold(1);
  Add(inbox, std::make_shared<FakeMail>(L"commits"), nullptr);
  onDisk(4);
  store->SetCommitThreshold(PSTAssetStore::kDefaultCommitThreshold);
  for (int i = 0; i < 2; ++i) Add(inbox, std::make_shared<FakeMail>(L"later " + std::to_wstring(i)), nullptr);
  onDisk(4);
  // No batch end: closing the store saves the rows still in memory.
  inbox.reset();
  store->Close(nullptr, nullptr);
  onDisk(6);
  ExpectStrictlyClean(path);
}

// The end of a folder's batch leaves it open in the file: one commit (two syncs) serves many
// small folders. It is committed when the driver saves it, when enough items wait, and when the
// store closes; each commit holds every folder's rows and counts.
TEST(PSTAssetFolder, ABatchSpansFoldersUntilItIsSavedOrDue) {
  cvtest::TempDir dir;
  const fs::path path = dir / "span.pst";
  auto store = OpenNew(path);
  auto root = store->GetRootFolderMutable();
  root->SaveBatch(nullptr);
  auto a = root->CreateAssetFolder(L"A", kFolderTypeMail, "");
  auto b = root->CreateAssetFolder(L"B", kFolderTypeMail, "");
  // Messages in the folder on disk, -1 while the file holds no such folder yet.
  auto onDisk = [&](const std::wstring& name) -> int {
    try {
      ReadBack file(path);
      auto f = file.Folder({name});
      EXPECT_EQ(f->get_content_count(), ReadBack::Subjects(f).size());
      return static_cast<int>(ReadBack::Subjects(f).size());
    } catch (const cvpst::key_not_found<std::wstring>&) {
      return -1;
    }
  };
  auto fill = [&](const std::shared_ptr<IAssetFolderMutable>& f, int n) {
    f->BeginAddAssets(nullptr, nullptr, nullptr);
    bool saved = false;
    for (int i = 0; i < n; ++i) {
      const AssetWriteResult r = Add(f, std::make_shared<FakeMail>(f->GetDisplayName() + std::to_wstring(i)));
      saved = r.itemNumber > 0 && r.saves.onDisk >= r.itemNumber;
    }
    f->EndAddAssets(nullptr, nullptr, nullptr);
    return saved;
  };
  EXPECT_FALSE(fill(a, 2));
  EXPECT_FALSE(fill(b, 1));
  EXPECT_TRUE(a->HasUnsavedBatch());
  EXPECT_TRUE(b->HasUnsavedBatch());
  EXPECT_EQ(onDisk(L"A"), -1);
  b->SaveBatch(nullptr);
  EXPECT_FALSE(a->HasUnsavedBatch());
  EXPECT_EQ(onDisk(L"A"), 2);
  EXPECT_EQ(onDisk(L"B"), 1);
  // The items' count bound: the third item saved since the last commit commits them all.
  store->SetCommitItems(3);
  EXPECT_FALSE(fill(a, 2));
  EXPECT_TRUE(fill(b, 1));
  EXPECT_FALSE(b->HasUnsavedBatch());
  EXPECT_EQ(onDisk(L"A"), 4);
  EXPECT_EQ(onDisk(L"B"), 2);
  // What no bound reached is committed by the close.
  EXPECT_FALSE(fill(a, 1));
  EXPECT_EQ(onDisk(L"A"), 4);
  a.reset();
  b.reset();
  root.reset();
  store->Close(nullptr, nullptr);
  EXPECT_EQ(onDisk(L"A"), 5);
  ExpectStrictlyClean(path);
}

// A target folder whose batch ended lets go of its PST folder once the store committed it:
// a run of thousands of folders keeps no open property context for each one. The folder is
// opened again when it takes more items or a subfolder.
// What the commits hold is one answer of the store, carried by every item's result: the items
// by their numbers in the file, those on the disk and those in a commit on its way there. A
// commit finished later holds its items under way until the next commit (or the batch's save)
// waited for it; a failed item takes no number. The file holds every item the answer says is
// on the disk.
TEST(PSTAssetFolder, EachItemCarriesWhatTheCommitsHold) {
  cvtest::TempDir dir;
  const fs::path path = dir / "answer.pst";
  auto store = OpenNew(path);
  store->SetCommitItems(2);
  store->SetCommitsFinishLater(true);
  auto root = store->GetRootFolderMutable();
  auto f = root->CreateAssetFolder(L"F", kFolderTypeMail, "");
  f->BeginAddAssets(nullptr, nullptr, nullptr);
  struct Row {
    bool converts;
    uint64_t number;
    SavedItems saves;
  };
  const Row rows[] = {
      {true, 1, {0, 0}},   // in no commit yet
      {true, 2, {0, 2}},   // the second item commits both; on its way to the disk
      {false, 0, {0, 2}},  // a failed item: no number, the answer unchanged
      {true, 3, {0, 2}},
      {true, 4, {2, 4}},   // the next commit waits for the one before, then begins its own
  };
  int i = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(i);
    const auto item = std::make_shared<FakeMail>(L"M" + std::to_wstring(i++),
                                                 false, row.converts ? FakeMail::Outcome::Converts : FakeMail::Outcome::ReturnsFalse);
    const AssetWriteResult r = Add(f, item);
    EXPECT_EQ(r.itemNumber, row.number);
    EXPECT_EQ(r.saves, row.saves);
  }
  f->EndAddAssets(nullptr, nullptr, nullptr);
  EXPECT_TRUE(f->HasUnsavedBatch());
  f->SaveBatch(nullptr);
  EXPECT_EQ(store->Saves(), (SavedItems{4, 4}));
  EXPECT_FALSE(f->HasUnsavedBatch());
  EXPECT_EQ(ReadBack(path).Folder({L"F"})->get_content_count(), 4u);
  f.reset();
  root.reset();
  store->Close(nullptr, nullptr);
  ExpectStrictlyClean(path);
}

TEST(PSTAssetFolder, AFolderDoneLetsGoOfItsPSTFolderAndOpensItAgainWhenUsed) {
  cvtest::TempDir dir;
  const fs::path path = dir / "done.pst";
  auto store = OpenNew(path);
  auto root = store->GetRootFolderMutable();
  auto fill = [&](const std::shared_ptr<IAssetFolderMutable>& f, int n) {
    f->BeginAddAssets(nullptr, nullptr, nullptr);
    for (int i = 0; i < n; ++i) Add(f, std::make_shared<FakeMail>(f->GetDisplayName() + std::to_wstring(i)));
    f->EndAddAssets(nullptr, nullptr, nullptr);
  };
  auto pstFolder = [](const std::shared_ptr<IAssetFolderMutable>& f) {
    return std::weak_ptr<cvpst::folder>(std::dynamic_pointer_cast<PSTAssetFolder>(f)->OpenPSTFolder());
  };
  constexpr int kFolders = 200;
  auto account = root->CreateAssetFolder(L"account", kFolderTypeMail, "");
  std::vector<std::shared_ptr<IAssetFolderMutable>> boxes;
  std::vector<std::weak_ptr<cvpst::folder>> opened;
  for (int i = 0; i < kFolders; ++i) {
    boxes.push_back(account->CreateAssetFolder(L"Box" + std::to_wstring(i), kFolderTypeMail, ""));
    opened.push_back(pstFolder(boxes.back()));
    fill(boxes.back(), 2);
  }
  // Held by the store until its commit, then by nothing.
  EXPECT_FALSE(opened.front().expired());
  root->SaveBatch(nullptr);
  EXPECT_EQ(std::count_if(opened.begin(), opened.end(), [](const auto& w) { return w.expired(); }), kFolders);
  // Done, and used again: more items, a subfolder.
  fill(boxes[7], 1);
  auto below = boxes[7]->CreateAssetFolder(L"Below", kFolderTypeMail, "");
  ASSERT_TRUE(below);
  fill(below, 1);
  boxes.clear();
  below.reset();
  account.reset();
  root.reset();
  store->Close(nullptr, nullptr);
  ReadBack file(path);
  EXPECT_EQ(file.Folder({L"account"})->get_hierarchy_table()->size(), static_cast<ulonglong>(kFolders));
  EXPECT_EQ(ReadBack::Subjects(file.Folder({L"account", L"Box0"})), (std::vector<std::wstring>{L"Box00", L"Box01"}));
  EXPECT_EQ(ReadBack::Subjects(file.Folder({L"account", L"Box7"})),
            (std::vector<std::wstring>{L"Box70", L"Box71", L"Box70"}));
  EXPECT_EQ(file.Folder({L"account", L"Box7"})->get_content_count(), 3u);
  EXPECT_EQ(ReadBack::Subjects(file.Folder({L"account", L"Box7", L"Below"})), (std::vector<std::wstring>{L"Below0"}));
  ExpectStrictlyClean(path);
}

// Letting go of a folder done and opening it again changes no byte of the file: the same writes
// with every PST folder held open to the end, as they were before, give the same file (but for
// search keys and times, which come from the random source and the clock).
TEST(PSTAssetFolder, AFolderOpenedAgainWritesTheSameFileAsOneKeptOpen) {
  cvtest::TempDir dir;
  auto write = [&](const fs::path& path, bool holdOpen) {
    auto store = OpenNew(path);
    store->SetCommitItems(3);
    auto root = store->GetRootFolderMutable();
    std::vector<std::shared_ptr<cvpst::folder>> held;
    std::map<std::wstring, std::shared_ptr<IAssetFolderMutable>> folders;
    auto folder = [&](const std::wstring& parent, const std::wstring& name) {
      auto made = (parent.empty() ? root : folders.at(parent))->CreateAssetFolder(name, kFolderTypeMail, "");
      if (holdOpen) held.push_back(std::dynamic_pointer_cast<PSTAssetFolder>(made)->OpenPSTFolder());
      return folders[parent + L"/" + name] = made;
    };
    auto fill = [&](const std::wstring& at, int n) {
      const auto& f = folders.at(at);
      f->BeginAddAssets(nullptr, nullptr, nullptr);
      for (int i = 0; i < n; ++i)
        Add(f, std::make_shared<FakeMail>(at + L" " + std::to_wstring(i), i % 2 == 0, FakeMail::Outcome::Converts,
                                          40 + 900 * static_cast<size_t>(i)));
      f->EndAddAssets(nullptr, nullptr, nullptr);
    };
    folder(L"", L"A");
    fill(L"/A", 4);
    folder(L"/A", L"B");
    fill(L"/A/B", 2);
    fill(L"/A", 1);  // back to a folder done before, after commits
    folder(L"", L"C");
    fill(L"/C", 0);  // a folder without items
    folder(L"/C", L"D");
    fill(L"/C/D", 5);
    folder(L"/A/B", L"E");
    fill(L"/A/B/E", 1);
    fill(L"/C", 2);
    root->SaveBatch(nullptr);
    folder(L"/C", L"F");
    fill(L"/C/F", 1);
    fill(L"/A/B", 1);
    folders.clear();
    root.reset();
    store->Close(nullptr, nullptr);
  };
  // One file name: the store is named after its file.
  fs::create_directories(dir / "kept");
  fs::create_directories(dir / "released");
  const fs::path kept = dir / "kept" / "out.pst";
  const fs::path released = dir / "released" / "out.pst";
  write(kept, true);
  write(released, false);
  // Every property and table row alike, and files of one size. Not byte for byte: free space
  // keeps what freed blocks held, times among them, so two writes seconds apart differ there
  // even from one build.
  const std::string dev = (cvtest::BinaryDir() / "tools" / "corvane-dev").string();
  const cvtest::CommandResult compared = cvtest::RunCommand(
      "/usr/bin/python3 " + cvtest::ShellQuote((cvtest::SourceDir() / "tests/e2e/pst_masked_compare.py").string()) +
      " --props-only --dev " + cvtest::ShellQuote(dev) + " " + cvtest::ShellQuote(kept.string()) + " " +
      cvtest::ShellQuote(released.string()));
  EXPECT_EQ(compared.exitCode, 0) << compared.output;
  EXPECT_EQ(fs::file_size(kept), fs::file_size(released));
  ExpectStrictlyClean(released);
}

TEST(PSTAssetFolder, ReportsTheSizeLimitAfterWriting) {
  cvtest::TempDir dir;
  const fs::path path = dir / "full.pst";
  auto store = OpenNew(path, 1000);  // below the blank's own size
  auto inbox = store->GetRootFolderMutable()->CreateAssetFolder(L"Inbox", kFolderTypeMail, "");
  EXPECT_EQ(Add(inbox, std::make_shared<FakeMail>(L"one")).code, AssetTargetFull);
  EXPECT_EQ(Add(inbox, std::make_shared<FakeMail>(L"bad", false, FakeMail::Outcome::ReturnsFalse)).code,
            AssetConversionFailed);
  store->Close(nullptr, nullptr);
  EXPECT_EQ(ReadBack::Subjects(ReadBack(path).Folder({L"Inbox"})), std::vector<std::wstring>{L"one"});
}

// ---- the provider ----

struct Source {
  Source(const std::wstring& name = L"Library") : store(TestStore::Make(name)) {
    box = store->Add(store->Root(), L"On My Mac", kFolderTypeMail);
    inner = store->Add(box, L"Travel", kFolderTypeMail);
  }
  std::shared_ptr<TestStore> store;
  std::shared_ptr<TestFolder> box, inner;
};

std::vector<std::string> FileNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PSTOutputStoreProvider, OneFileWithoutLimitMirroringTheSourceTree) {
  cvtest::TempDir dir;
  Source src;
  PSTOutputStoreProvider p(dir.path().string(), {}, 0, L"Apple Mail Export", L"pst", false, false);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Write(p, src.inner, std::make_shared<FakeMail>(L"t" + std::to_wstring(i))).code, 0);
  EXPECT_EQ(Write(p, src.box, std::make_shared<FakeMail>(L"b")).code, 0);
  EXPECT_EQ(Write(p, src.box, std::make_shared<FakeMail>(L"in inbox"), true).code, 0);
  // Back to the first folder after others: its own output folder again.
  EXPECT_EQ(Write(p, src.inner, std::make_shared<FakeMail>(L"t3")).code, 0);
  ASSERT_EQ(p.GetOutputStores().size(), 1u);
  EXPECT_EQ(p.GetOutputStores()[0]->GetDisplayName(), L"Apple Mail Export.pst");
  EXPECT_EQ(p.CloseOutputStores(nullptr, nullptr), 0);
  EXPECT_TRUE(p.GetOutputStores().empty());
  EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"Apple Mail Export.pst"});
  ReadBack file(dir / "Apple Mail Export.pst");
  EXPECT_EQ(file.StoreName(), L"Apple Mail Export.pst");
  EXPECT_EQ(ReadBack::Subjects(file.Folder({L"On My Mac", L"Travel"})).size(), 4u);
  EXPECT_EQ(ReadBack::Subjects(file.Folder({L"On My Mac"})), std::vector<std::wstring>{L"b"});
  EXPECT_EQ(ReadBack::Subjects(file.Folder({L"Inbox"})), std::vector<std::wstring>{L"in inbox"});
}

TEST(PSTOutputStoreProvider, RollsOverAtTheLimitWritingEveryItemOnce) {
  cvtest::TempDir dir;
  cvtest::WriteFileBytes(dir / "Mail.pst", "not ours");
  Source a(L"A"), b(L"B");
  // A limit a few items above the blank: files roll over every few items.
  OpenNew(dir / "probe.pst")->Close(nullptr, nullptr);
  const uint64_t limit = fs::file_size(dir / "probe.pst") + 10000;
  fs::remove(dir / "probe.pst");
  PSTOutputStoreProvider p(dir.path().string(), {}, limit, L"Mail.Export", L"pst", false, false);
  p.SetStoreSetup([](PSTAssetStore& s) { s.SetCommitThreshold(4); });
  std::vector<std::wstring> written;
  int full = 0;
  for (int i = 0; i < 30; ++i) {
    const std::wstring subject = L"m" + std::to_wstring(i);
    auto r = Write(p, (i % 2 ? a.inner : b.box), std::make_shared<FakeMail>(subject, false, FakeMail::Outcome::Converts, 16000));
    ASSERT_TRUE(r.code == AssetWritten || r.code == AssetTargetFull) << r.code;
    full += r.code == AssetTargetFull;
    written.push_back(subject);
  }
  const auto stores = p.GetOutputStores();
  ASSERT_GE(stores.size(), 3u);
  EXPECT_EQ(static_cast<size_t>(full), stores.size() - 1);
  EXPECT_EQ(stores[0]->GetDisplayName(), L"Mail (1).pst");
  EXPECT_EQ(stores[1]->GetDisplayName(), L"Mail (2).pst");
  p.CloseOutputStores(nullptr, nullptr);
  EXPECT_EQ(FileNames(dir.path()).front(), "Mail (1).pst");
  EXPECT_EQ(cvtest::ReadFileBytes(dir / "Mail.pst"), "not ours");

  std::multiset<std::wstring> seen;
  for (const auto& s : stores) {
    ReadBack file(s->GetLocation());
    for (const auto& names : {std::vector<std::wstring>{L"On My Mac", L"Travel"}, std::vector<std::wstring>{L"On My Mac"}}) {
      try {
        for (const auto& subject : ReadBack::Subjects(file.Folder(names))) seen.insert(subject);
      } catch (const cvpst::key_not_found<std::wstring>&) {
      }
    }
    if (cvtest::HaveProgram("pffinfo")) {
      EXPECT_EQ(cvtest::RunCommand("pffinfo " + cvtest::ShellQuote(s->GetLocation()) + " >/dev/null 2>&1").exitCode, 0);
    }
  }
  EXPECT_EQ(seen, std::multiset<std::wstring>(written.begin(), written.end()));
}

TEST(PSTOutputStoreProvider, TinyLimitGivesOneItemPerFileAndNoEndlessRollOver) {
  cvtest::TempDir dir;
  Source src;
  PSTOutputStoreProvider p(dir.path().string(), {}, 1, L"Apple Mail Export", L"pst", false, false);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Write(p, src.inner, std::make_shared<FakeMail>(L"x")).code, AssetTargetFull);
  p.CloseOutputStores(nullptr, nullptr);
  EXPECT_EQ(FileNames(dir.path()), (std::vector<std::string>{"Apple Mail Export (1).pst", "Apple Mail Export (2).pst",
                                                             "Apple Mail Export.pst"}));
}

TEST(PSTOutputStoreProvider, PerSourceStoreFoldersAndFiles) {
  cvtest::TempDir dir;
  Source a(L"Work.Library"), b(L"Home");
  {
    PSTOutputStoreProvider p((dir / "folders").string(), {}, 0, L"Out", L"pst", true, false);
    fs::create_directories(dir / "folders");
    Write(p, a.inner, std::make_shared<FakeMail>(L"a"));
    Write(p, b.inner, std::make_shared<FakeMail>(L"b"));
    p.CloseOutputStores(nullptr, nullptr);
    ReadBack file(dir / "folders" / "Out.pst");
    EXPECT_EQ(ReadBack::Subjects(file.Folder({L"Work.Library", L"On My Mac", L"Travel"})), std::vector<std::wstring>{L"a"});
    EXPECT_EQ(ReadBack::Subjects(file.Folder({L"Home", L"On My Mac", L"Travel"})), std::vector<std::wstring>{L"b"});
  }
  PSTOutputStoreProvider p((dir / "files").string(), {}, 0, L"Out", L"pst", false, true);
  Write(p, a.inner, std::make_shared<FakeMail>(L"a"));
  Write(p, b.inner, std::make_shared<FakeMail>(L"b"));
  EXPECT_EQ(p.GetOutputStores().size(), 2u);
  p.CloseOutputStores(nullptr, nullptr);
  EXPECT_TRUE(fs::exists(dir / "files" / "Work.Library" / "Work.pst"));
  EXPECT_TRUE(fs::exists(dir / "files" / "Home" / "Home.pst"));
}

// A file that cannot be made says why, with the system's reason, and is not tried again for
// every later item (a blank PST per item).
TEST(PSTOutputStoreProvider, NoTargetWhenNoFileCanBeMade) {
  cvtest::TempDir dir;
  Source src;
  cvtest::CapturedErrors quiet;
  PSTOutputStoreProvider p((dir / "missing").string(), {}, 0, L"Apple Mail Export", L"pst", false, false);
  const std::string expected =
      "Creating \"" + (dir / "missing" / "Apple Mail Export.pst").string() + "\" failed (No such file or directory)";
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      p.GetOutputFolder(src.inner, std::make_shared<FakeMail>(L"x"), false);
      ADD_FAILURE() << "no error";
    } catch (const OutputTargetError& e) {
      EXPECT_EQ(std::string(e.what()), expected);
      EXPECT_EQ(e.SystemError(), ENOENT);
    }
    fs::create_directories(dir / "missing");
  }
  EXPECT_TRUE(p.GetOutputStores().empty());
  EXPECT_TRUE(fs::is_empty(dir / "missing"));
}

// The file layer counting the syncs of its file (two per commit).
class SyncCounter : public PSTWriteWrapper {
 public:
  class CountingFile : public cvpst::file {
   public:
    CountingFile(const std::string& path, std::shared_ptr<int> syncs) : cvpst::file(path, false), syncs_(std::move(syncs)) {}
    void sync() override {
      ++*syncs_;
      cvpst::file::sync();
    }

   private:
    std::shared_ptr<int> syncs_;
  };
  std::shared_ptr<cvpst::file> OpenForWriting(const std::string& path) override {
    return std::make_shared<CountingFile>(path, syncs);
  }
  void ItemFilled() override {}
  std::shared_ptr<int> syncs = std::make_shared<int>(0);
};

// Every message below the folder, by subject.
void CollectSubjects(const std::shared_ptr<cvpst::folder>& f, std::multiset<std::wstring>& into) {
  for (const std::wstring& subject : ReadBack::Subjects(f)) into.insert(subject);
  for (auto it = cvpst::subfolder_rows_begin(f), end = cvpst::subfolder_rows_end(f); it != end; ++it)
    CollectSubjects(*it, into);
}

// Many small folders into one PST: the batch spans folders (not two syncs per folder), and
// after the run, whether it ran to the end or was cancelled part way, the file holds exactly
// the messages the summary counts as written, each once.
TEST(PSTOutputStoreProvider, ManySmallFoldersShareTheirCommitsAndEveryCountedItemIsInTheFile) {
  cvtest::TempDir dir;
  const fs::path src = dir / "src";
  constexpr int kFolders = 30;
  for (int f = 0; f < kFolders; ++f)
    for (int m = 0; m < 2; ++m) {
      // std::string first: GCC 12 warns of an overlapping copy in "literal" + a new string
      // (-Wrestrict, a false positive).
      const std::string folder = std::string("F") + std::to_string(f);
      const std::string subject = folder + "-" + std::to_string(m);
      fs::create_directories(src / folder);
      cvtest::WriteFileBytes(src / folder / (std::to_string(m) + ".eml"),
                             "From: a@example.com\nSubject: " + subject + "\nMessage-ID: <" + subject +
                                 "@corvane.test>\n\nBody of " + subject + "\n");
    }
  for (int cancelAt : {0, 25}) {
    SCOPED_TRACE(cancelAt);
    auto store = std::make_shared<EMLAssetStore>(src.string(), L"", 0, ":memory:");
    ASSERT_EQ(store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), 0);
    auto counter = std::make_shared<SyncCounter>();
    auto presenter = std::make_shared<RecordingPresenter>();
    presenter->cancelAtPoll = cancelAt;
    ExportRunRequest request;
    request.folders = CollectExportFolders(store->GetRootFolder(kFolderTypeRoot), false);
    request.targetFormat = kTargetPST;
    request.chosenFolder = (dir / ("out-" + std::to_string(cancelAt))).string();
    fs::create_directories(request.chosenFolder);
    request.presenter = presenter;
    request.cancel = presenter;
    request.pst.writeWrapper = counter;
    const ExportRunOutcome outcome = RunExport(request);
    ASSERT_TRUE(outcome.started) << outcome.errorMessage;
    if (cancelAt == 0) {
      EXPECT_EQ(outcome.result.status, ExportSucceeded);
      EXPECT_EQ(outcome.result.processedCount, 2 * kFolders);
    } else {
      EXPECT_EQ(outcome.result.status, ExportCanceled);
      EXPECT_GT(outcome.result.processedCount, 2);
      EXPECT_LT(outcome.result.processedCount, 2 * kFolders - 2);
    }
    // One commit (two syncs) for the run, not one per folder.
    EXPECT_LT(*counter->syncs, kFolders / 2);
    const fs::path pst = fs::path(outcome.outputFolder) / "Apple Mail Export.pst";
    std::multiset<std::wstring> subjects;
    CollectSubjects(ReadBack(pst).top, subjects);
    EXPECT_EQ(static_cast<int64_t>(subjects.size()), outcome.result.processedCount);
    EXPECT_EQ(std::set<std::wstring>(subjects.begin(), subjects.end()).size(), subjects.size());
    ExpectStrictlyClean(pst);
    store->Close(nullptr, nullptr);
  }
}

// The file layer whose n-th wait for the disk (counted from 0) fails: with commits after every
// item, each commit's end waits twice, the first time before its header is written.
class SyncFailer : public PSTWriteWrapper {
 public:
  class FailingFile : public cvpst::file {
   public:
    FailingFile(const std::string& path, int failAt) : cvpst::file(path, false), failAt_(failAt) {}

   protected:
    void sync_data() override {
      if (waits_++ == failAt_) throw cvpst::system_write_error(EIO);
      cvpst::file::sync_data();
    }

   private:
    const int failAt_;
    std::atomic<int> waits_{0};
  };
  explicit SyncFailer(int failAt) : failAt_(failAt) {}
  std::shared_ptr<cvpst::file> OpenForWriting(const std::string& path) override {
    return std::make_shared<FailingFile>(path, failAt_);
  }
  void ItemFilled() override {}

 private:
  const int failAt_;
};

// A commit's end runs on while the next items are written. When it fails on its way to the
// disk, the run counts as failed every item written since the commit before it; when a write
// of the items after it fails (a full disk), only those after it. Either way the file holds
// every item counted as written, each once (and at most the one item whose commit's last wait
// failed); when nothing fails, every item.
TEST(PSTOutputStoreProvider, ACommitThatFailsOnItsWayToTheDiskLosesExactlyTheItemsCountedLost) {
  cvtest::TempDir dir;
  const fs::path src = dir / "src";
  constexpr int kFolders = 3;
  constexpr int kPerFolder = 6;
  // Bodies of some 40 KB: the file grows as the run goes on.
  const std::string body(40000, 'x');
  for (int f = 0; f < kFolders; ++f)
    for (int m = 0; m < kPerFolder; ++m) {
      // std::string first: GCC 12 warns of an overlapping copy in "literal" + a new string
      // (-Wrestrict, a false positive).
      const std::string folder = std::string("F") + std::to_string(f);
      const std::string subject = folder + "-" + std::to_string(m);
      fs::create_directories(src / folder);
      cvtest::WriteFileBytes(src / folder / (std::to_string(m) + ".eml"),
                             "From: a@example.com\nSubject: " + subject + "\nMessage-ID: <" + subject +
                                 "@corvane.test>\n\nBody of " + subject + "\n" + body + "\n");
    }
  struct Case {
    int failingWait;    // the wait for the disk that fails (-1: none)
    uint64_t writable;  // bytes by which the file may grow (0: no limit)
  };
  // None fails; the first commit's end; one in the first folder; one further on; a disk that
  // fills up part-way.
  for (const Case c : {Case{-1, 0}, Case{0, 0}, Case{4, 0}, Case{16, 0}, Case{-1, 300000}}) {
    SCOPED_TRACE(std::to_string(c.failingWait) + " " + std::to_string(c.writable));
    auto store = std::make_shared<EMLAssetStore>(src.string(), L"", 0, ":memory:");
    ASSERT_EQ(store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr), 0);
    ExportRunRequest request;
    request.folders = CollectExportFolders(store->GetRootFolder(kFolderTypeRoot), false);
    request.targetFormat = kTargetPST;
    request.chosenFolder = (dir / ("out" + std::to_string(c.failingWait) + "-" + std::to_string(c.writable))).string();
    fs::create_directories(request.chosenFolder);
    request.pst.commitThreshold = 1;  // a commit after every item
    request.pst.writeWrapper =
        c.writable ? MakePSTTestHooks(0, c.writable) : std::make_shared<SyncFailer>(c.failingWait);
    const ExportRunOutcome outcome = RunExport(request);
    ASSERT_TRUE(outcome.started) << outcome.errorMessage;
    const fs::path pst = fs::path(outcome.outputFolder) / "Apple Mail Export.pst";
    std::multiset<std::wstring> subjects;
    CollectSubjects(ReadBack(pst).top, subjects);
    // A wait that fails after its commit's header was handed to the system leaves it unknown
    // whether that commit is on the disk: its item is counted lost, and the file may show it.
    // Which wait that is depends on timing (a header the file's growth gave meanwhile costs
    // one more write and wait), so a failed wait allows that one item more in the file.
    const bool waitFailed = c.failingWait >= 0;
    EXPECT_GE(static_cast<int64_t>(subjects.size()), outcome.result.processedCount);
    EXPECT_LE(static_cast<int64_t>(subjects.size()), outcome.result.processedCount + (waitFailed ? 1 : 0));
    EXPECT_EQ(std::set<std::wstring>(subjects.begin(), subjects.end()).size(), subjects.size());
    store->Close(nullptr, nullptr);
    if (c.failingWait < 0 && c.writable == 0) {
      EXPECT_EQ(outcome.result.status, ExportSucceeded);
      EXPECT_EQ(outcome.result.processedCount, kFolders * kPerFolder);
      ExpectStrictlyClean(pst);
      continue;
    }
    EXPECT_EQ(outcome.result.status, ExportFailed);
    EXPECT_GE(outcome.result.failedCount, 1);
    // Written, lost and not reached add up to the source's items.
    EXPECT_EQ(outcome.result.processedCount + outcome.result.failedCount, kFolders * kPerFolder);
    if (c.failingWait != 0) {
      EXPECT_GT(outcome.result.processedCount, 0);
    }
    const std::string log = cvtest::ReadFileBytes(outcome.logPath);
    EXPECT_NE(log.find("not in the file"), std::string::npos) << log;
  }
}

TEST(PSTOutputStoreProvider, ExportRunWritesPSTAndKeepsItemsAfterAFailure) {
  cvtest::TempDir dir;
  auto source = TestStore::Make(L"Lib");
  auto folder = std::make_shared<ScriptedFolder>(L"Box", source, source->GetRootFolderMutable());
  std::dynamic_pointer_cast<AssetFolderBase>(source->GetRootFolderMutable())->AddSubFolder(folder);
  // The scripted items are no e-mails PST output can fill: each fails and nothing is left.
  folder->steps = {Step{}, Step{}};
  ExportRunRequest request;
  request.folders = {folder};
  request.targetFormat = kTargetPST;
  request.chosenFolder = dir.path().string();
  ExportRunOutcome outcome = RunExport(request);
  ASSERT_TRUE(outcome.started);
  EXPECT_EQ(outcome.result.status, ExportFailed);
  EXPECT_EQ(outcome.result.failedCount, 2);
  const fs::path pst = fs::path(outcome.outputFolder) / "Apple Mail Export.pst";
  ASSERT_TRUE(fs::exists(pst));
  EXPECT_EQ(ReadBack::Subjects(ReadBack(pst).Folder({L"Box"})).size(), 0u);
  EXPECT_EQ(PSTSizeLimitFromGiB(2), 2147483648ull);
  EXPECT_EQ(PSTSizeLimitFromGiB(0), 0u);
}

}  // namespace
}  // namespace cvexporttest
