// Items that reach a target incomplete (the placeholder of a message whose file is missing or
// unreadable, a message with parts that could not be read): every target writes them and
// answers "written with warning", so the run never reports full success for lost mail.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <string>

#include "TestSupport.h"
#include "core/model/AssetStoreBase.h"
#include "pststore/PSTAssetStore.h"
#include "formats/EMLAssetStore.h"
#include "formats/EMLEmailAsset.h"
#include "formats/MBOXAssetStore.h"
#include "pst/messaging/messaging.h"
#include "pst/ndb/database.h"

namespace {

using namespace CorvaneMIMEEngineCommon;
namespace fs = std::filesystem;

// The text has the same shape for every call, so the flags are the only thing that can make a
// target answer differently for one item than for another.
std::shared_ptr<IAsset> Mail(const std::string& subject, uint16_t flags) {
  const std::string text = "From: a@example.org\r\nSubject: " + subject + "\r\n\r\nbody\r\n";
  return std::make_shared<EMLEmailAsset>(std::make_shared<ByteVector>(text.begin(), text.end()), flags);
}

// Counts separator lines, which start with "From " and a space; the "From:" header has a colon
// there and does not match. An empty file gives 0.
size_t MBOXEntries(const fs::path& file) {
  const std::string bytes = cvtest::ReadFileBytes(file);
  // The first separator has no newline before it, so the search below would miss it.
  size_t n = bytes.compare(0, 5, "From ") == 0 ? 1 : 0;
  for (size_t at = bytes.find("\nFrom "); at != std::string::npos; at = bytes.find("\nFrom ", at + 1)) ++n;
  return n;
}

// Takes the first folder under the root as the top folder and counts the rows of its Inbox, so the
// file must already hold both.
size_t PSTMessages(const fs::path& file) {
  cvpst::shared_db_ptr db = cvpst::open_database(file.string(), true);
  std::shared_ptr<cvpst::folder> top = *cvpst::subfolder_rows_begin(cvpst::open_root_folder(db));
  return static_cast<size_t>(top->open_sub_folder(L"Inbox")->get_contents_table()->size());
}

TEST(IncompleteItems, EveryTargetWritesThemWithAWarning) {
  struct Case {
    const char* name;
    // Only constructs the store; the loop opens it. The path given here must agree with the one
    // `count` reads.
    std::function<std::shared_ptr<AssetStoreBase>(const fs::path&)> make;
    std::function<size_t(const fs::path&)> count;  // the messages in the output
  };
  // The output differs by target: rows in one PST file, separators in an mbox file (for the
  // mailbox archive, a file inside the folder Inbox.mbox), or one directory entry per message for
  // EML, where a stray file would count too.
  const Case cases[] = {
      {"pst", [](const fs::path& d) { return std::make_shared<PSTAssetStore>((d / "Out.pst").string(), L"Out", nullptr, 0, ":memory:"); },
       [](const fs::path& d) { return PSTMessages(d / "Out.pst"); }},
      {"mbox", [](const fs::path& d) { return std::make_shared<MBOXAssetStore>((d / "Mail").string(), L"", ":memory:", kStoreTypeMBOX); },
       [](const fs::path& d) { return MBOXEntries(d / "Mail" / "Inbox.mbox"); }},
      {"mailbox archive",
       [](const fs::path& d) { return std::make_shared<MBOXAssetStore>((d / "Mail").string(), L"", ":memory:", kStoreTypeMailboxArchive); },
       [](const fs::path& d) { return MBOXEntries(d / "Mail" / "Inbox.mbox" / "mbox"); }},
      {"eml", [](const fs::path& d) { return std::make_shared<EMLAssetStore>((d / "Mail").string(), L"", 1, ":memory:"); },
       [](const fs::path& d) { return static_cast<size_t>(std::distance(fs::directory_iterator(d / "Mail" / "Inbox"), fs::directory_iterator())); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three of the targets write to the same "Mail" name, so each case needs its own directory.
    cvtest::TempDir dir;
    auto store = c.make(dir.path());
    // The first `true` lets the store create its output, which does not exist yet.
    ASSERT_EQ(store->Open(nullptr, nullptr, nullptr, true, false, nullptr, nullptr), 0);
    auto root = store->GetRootFolderMutable();
    ASSERT_TRUE(root);
    auto inbox = root->CreateAssetFolder(L"Inbox", kFolderTypeMail, "");
    ASSERT_TRUE(inbox);
    ASSERT_TRUE(inbox->BeginAddAssets(nullptr, nullptr, nullptr));
    // An ordinary item on each side of the incomplete one shows that the warning belongs to that
    // item alone and does not carry over to the next.
    EXPECT_EQ(inbox->AddAsset(Mail("whole", 0), nullptr, nullptr, nullptr, "1").code, AssetWritten);
    EXPECT_EQ(inbox->AddAsset(Mail("placeholder", kAssetFlagIncomplete), nullptr, nullptr, nullptr, "2").code,
              AssetWrittenWithWarning);
    // A flag other than 0 that is not the incomplete one must not bring a warning.
    EXPECT_EQ(inbox->AddAsset(Mail("read", kAssetFlagRead), nullptr, nullptr, nullptr, "3").code, AssetWritten);
    inbox->EndAddAssets(nullptr, nullptr, nullptr);
    // Closing comes before counting because the PST store may keep queued messages in memory until
    // it commits them, at the latest here.
    EXPECT_EQ(store->Close(nullptr, nullptr), 0);

    // The placeholder is in the output all the same.
    EXPECT_EQ(c.count(dir.path()), 3u);
  }
}

}  // namespace
