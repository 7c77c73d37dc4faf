// An mbox entry whose writing fails (a full disk, a file-size limit, an item that fails half
// way) is cut back to where it began: a torn "From " line and half a body would read as a
// message of their own. The same MBOX folder code writes the mailbox archive.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <ostream>

#include "FormatsTestSupport.h"
#include "formats/EMLEmailAsset.h"
#include "formats/MBOXAssetFolder.h"
#include "formats/MBOXAssetStore.h"

using namespace cvformatstest;

namespace {

std::shared_ptr<EMLEmailAsset> Mail(const std::string& subject, size_t bodyBytes = 4) {
  const std::string text = "From: a@example.org\nSubject: " + subject + "\n\n" + std::string(bodyBytes, 'x') + "\n";
  return std::make_shared<EMLEmailAsset>(std::make_shared<ByteVector>(text.begin(), text.end()), 0);
}

// Writes the start of an entry, then fails the way `fail` says.
struct TornMail : EMLEmailAsset {
  explicit TornMail(std::function<bool(std::ostream&)> fail)
      : EMLEmailAsset(std::make_shared<ByteVector>(), 0), fail_(std::move(fail)) {}
  bool WriteMBOXEntry(std::ostream& out) override {
    out << "From - Mon Jan  1 10:00:00 2024\nSubject: TORN\n\nhalf a bo";
    out.flush();
    return fail_(out);
  }
  std::function<bool(std::ostream&)> fail_;
};

struct Output {
  std::shared_ptr<MBOXAssetStore> store;
  std::shared_ptr<IAssetFolderMutable> inbox;
  fs::path file;
};

Output OpenInbox(const fs::path& location, int32_t type) {
  Output out;
  out.store = std::make_shared<MBOXAssetStore>(location.string(), L"", ":memory:", type);
  EXPECT_EQ(OpenStore(out.store, true), 0);
  out.inbox = out.store->GetRootFolderMutable()->CreateAssetFolder(L"Inbox", kFolderTypeMail, "");
  out.file = type == kStoreTypeMBOX ? location / "Inbox.mbox" : location / "Inbox.mbox" / "mbox";
  EXPECT_TRUE(out.inbox && out.inbox->BeginAddAssets(nullptr, nullptr, nullptr));
  return out;
}

std::vector<std::string> Subjects(const fs::path& file) {
  std::vector<std::string> subjects;
  const std::string bytes = cvtest::ReadFileBytes(file);
  for (size_t at = bytes.find("\nSubject: "); at != std::string::npos; at = bytes.find("\nSubject: ", at + 1))
    subjects.push_back(bytes.substr(at + 10, bytes.find('\n', at + 1) - at - 10));
  return subjects;
}

TEST(MBOXTornEntry, AFailedEntryIsCutBackToWhereItBegan) {
  struct Case {
    const char* name;
    std::function<bool(std::ostream&)> fail;
  };
  const Case cases[] = {
      {"the item reports failure", [](std::ostream&) { return false; }},
      {"the stream fails", [](std::ostream& out) {
         out.setstate(std::ios::badbit);
         return true;
       }},
  };
  for (int32_t type : {kStoreTypeMBOX, kStoreTypeMailboxArchive}) {
    for (const Case& c : cases) {
      for (bool reopened : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (type == kStoreTypeMBOX ? " (mbox)" : " (mailbox archive)") +
                     (reopened ? ", the file closed and opened again before" : ""));
        cvtest::TempDir dir;
        Output out = OpenInbox(dir / "Mail", type);
        EXPECT_EQ(out.inbox->AddAsset(Mail("first"), nullptr, nullptr, nullptr, "").code, AssetWritten);
        if (reopened) {
          // The failed entry is the first one of the file opened again for appending.
          out.inbox->EndAddAssets(nullptr, nullptr, nullptr);
          ASSERT_TRUE(out.inbox->BeginAddAssets(nullptr, nullptr, nullptr));
        }
        const std::string before = cvtest::ReadFileBytes(out.file);
        EXPECT_EQ(out.inbox->AddAsset(std::make_shared<TornMail>(c.fail), nullptr, nullptr, nullptr, "").code,
                  AssetConversionFailed);
        EXPECT_EQ(cvtest::ReadFileBytes(out.file), before);
        // The next entry follows the last whole one.
        EXPECT_EQ(out.inbox->AddAsset(Mail("third"), nullptr, nullptr, nullptr, "").code, AssetWritten);
        out.inbox->EndAddAssets(nullptr, nullptr, nullptr);
        EXPECT_EQ(Subjects(out.file), (std::vector<std::string>{"first", "third"}));
        // Read back by the mbox reader: two messages, nothing torn.
        auto reader = std::make_shared<MBOXAssetFolder>(out.file.string(), L"", false,
                                                        std::weak_ptr<IAssetStoreMutable>(),
                                                        std::weak_ptr<IAssetFolderMutable>(), false);
        EXPECT_EQ(IterateAll(reader).size(), 2u);
      }
    }
  }
}

// A real write failure half way through an entry: the file may grow by only a little, so the
// second message's bytes hit the limit (EFBIG, as ENOSPC would) in the middle.
TEST(MBOXTornEntry, AWriteThatHitsTheFileSizeLimit) {
  cvtest::TempDir dir;
  Output out = OpenInbox(dir / "Mail", kStoreTypeMBOX);
  ASSERT_EQ(out.inbox->AddAsset(Mail("first"), nullptr, nullptr, nullptr, "").code, AssetWritten);
  const std::string before = cvtest::ReadFileBytes(out.file);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlim_t limit = static_cast<rlim_t>(before.size() + 200);
    struct rlimit rl = {limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
    // A write the system refused, named with its reason for the log.
    const AssetWriteResult r = out.inbox->AddAsset(Mail("big", 64 * 1024), nullptr, nullptr, nullptr, "");
    _exit(r.code == AssetWriteFailed && r.writeError == "File too large" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write was not reported with its reason";
  EXPECT_EQ(cvtest::ReadFileBytes(out.file), before);
  out.inbox->EndAddAssets(nullptr, nullptr, nullptr);
}

}  // namespace
