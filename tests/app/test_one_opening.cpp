// One opening for both fronts: each shape of source is opened by the window (its own load and
// export, offscreen) and by corvane-export, and both write the same files, end with the same
// status and show the same folders (the window's tree against --list).
#include "ExportPagesTest.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "FolderTree.h"
#include "StoreContentViewController.h"
#include "core/model/FolderWalk.h"
#include "core/text/TextEncoding.h"

namespace cvapptest {

namespace {

namespace fs = std::filesystem;

void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string Message(const std::string& subject) {
  return "From: Ann <ann@example.com>\nTo: bob@example.com\nSubject: " + subject +
         "\nDate: Tue, 3 Mar 2020 10:00:00 +0000\nMessage-ID: <" + subject + "@example.com>\n\n" + subject +
         " body\n";
}

std::string Card(const std::string& name) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + name + "\r\nN:" + name + ";;;;\r\nUID:" + name +
         "\r\nEND:VCARD\r\n";
}

std::string Event(const std::string& uid) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20200303T100000Z\r\nDTSTART:20200304T100000Z\r\nSUMMARY:" + uid +
         "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Every file an export wrote below `folder`, by its path there, with its bytes; the logs aside.
std::map<std::string, std::string> WrittenFiles(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string name = it->path().filename().string();
    if (name == "Detailed Log Report.txt" || name == "Engine Errors.txt") continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    files[fs::relative(it->path(), folder).string()] = bytes.str();
  }
  return files;
}

// The one output folder an export made inside `chosen`.
fs::path OutputIn(const fs::path& chosen) {
  for (const auto& entry : fs::directory_iterator(chosen))
    if (entry.is_directory()) return entry.path();
  return chosen;
}

// The paths --list prints with their counts, and its exit status.
std::pair<std::map<std::string, long long>, int> Listed(const std::string& source) {
  const cvtest::CommandResult r = cvtest::RunCommand(std::string(CV_BINARY_DIR "/cli/corvane-export --source ") +
                                                     cvtest::ShellQuote(source) + " --list 2>/dev/null");
  std::map<std::string, long long> paths;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    const size_t end = tab == std::string::npos ? tab : line.find('\t', tab + 1);
    paths[line.substr(0, tab)] = tab == std::string::npos ? -2 : std::stoll(line.substr(tab + 1, end - tab - 1));
  }
  return {paths, r.exitCode};
}

std::set<std::string> Keys(const std::map<std::string, long long>& listed) {
  std::set<std::string> keys;
  for (const auto& [path, count] : listed) keys.insert(path);
  return keys;
}

// The counts the window's tree took, by path, a path several stores read summed as --list sums
// it; a path with a folder whose store counts bytes (its size shown, its items not counted) is
// left out.
std::map<std::string, long long> TreeCounts(FolderViewController& tree) {
  std::map<std::string, long long> counts;
  std::set<std::string> sized;
  std::function<void(TreeNode*)> visit = [&](TreeNode* node) {
    const auto& d = node->nodeData;
    if (d && d->getFolder() && d->getFolder()->GetFolderType() != CorvaneMIMEEngineCommon::kFolderTypeRoot) {
      const std::string path = CorvaneStringUtilities::WStringToUTF8(d->getFolder()->GetFullPath());
      if (!d->counted()) {
        sized.insert(path);
      } else if (auto [at, added] = counts.emplace(path, d->counted()->count); !added && d->counted()->count >= 0) {
        at->second = at->second < 0 ? d->counted()->count : at->second + d->counted()->count;
      }
    }
    for (const auto& child : node->allchildren()) visit(child.get());
  };
  if (tree.rootNode()) visit(tree.rootNode());
  for (const std::string& path : sized) counts.erase(path);
  return counts;
}

// The folders of the window's tree, by their paths as --list prints them (roots aside).
std::set<std::string> TreePaths(FolderViewController& tree) {
  std::set<std::string> paths;
  std::function<void(TreeNode*)> visit = [&](TreeNode* node) {
    if (node->nodeData && node->nodeData->getFolder() &&
        node->nodeData->getFolder()->GetFolderType() != CorvaneMIMEEngineCommon::kFolderTypeRoot)
      paths.insert(CorvaneStringUtilities::WStringToUTF8(node->nodeData->getFolder()->GetFullPath()));
    for (const auto& child : node->allchildren()) visit(child.get());
  };
  if (tree.rootNode()) visit(tree.rootNode());
  return paths;
}

}  // namespace

TEST_F(ExportPagesTest, BothFrontsOpenAndExportEveryShapeAlike) {
  cvtest::TempDir dir;
  const fs::path root = dir.path();
  struct Row {
    std::string what;
    std::string source;
    int status;            // the exit status of both fronts
    size_t leastWritten;   // files written at least (the loose ones counted on disk)
    std::vector<std::string> written = {};  // texts some file written must hold
  };
  std::vector<Row> rows;
  {
    // A version-1 library with loose mail, a card, an event and an mbox file beside its mailbox.
    const std::string v1 = GenerateLibrary((root / "gen").string(), "folder_v1");
    ASSERT_FALSE(v1.empty());
    Write(fs::path(v1) / "Saved" / "a.eml", Message("saved-a"));
    Write(fs::path(v1) / "Saved" / "b.eml", Message("saved-b"));
    Write(fs::path(v1) / "c.vcf", Card("Carol"));
    Write(fs::path(v1) / "e.ics", Event("event-e"));
    Write(fs::path(v1) / "Export.mbox",
          "From ann@example.com Tue Mar  3 10:00:00 2020\n" + Message("export-1") +
              "\nFrom ann@example.com Tue Mar  3 10:00:00 2020\n" + Message("export-2"));
    rows.push_back({"version-1 library with loose files", v1, 3, 4});
  }
  {
    // A mailbox archive with loose files.
    const std::string archive = GenerateLibrary((root / "gen2").string(), "mbox_archive");
    ASSERT_FALSE(archive.empty());
    Write(fs::path(archive) / "loose" / "x.eml", Message("loose-x"));
    Write(fs::path(archive) / "loose" / "y.eml", Message("loose-y"));
    Write(fs::path(archive) / "z.vcf", Card("Zed"));
    rows.push_back({"mailbox archive with loose files", archive, 3, 3});
  }
  {
    // An EML tree whose root holds messages: the root is exported like any folder.
    const fs::path tree = root / "tree";
    Write(tree / "top.eml", Message("top"));
    Write(tree / "Sub" / "s.eml", Message("sub"));
    rows.push_back({"EML tree with messages at its root", tree.string(), 0, 2});
  }
  {
    // A link to a message in a folder no store reads: not followed, but named (status 2).
    const fs::path tree = root / "hidden";
    Write(tree / "Sub" / "s.eml", Message("shown"));
    Write(root / "outside" / "l.eml", Message("linked"));
    fs::create_directories(tree / "Links");
    fs::create_symlink(root / "outside" / "l.eml", tree / "Links" / "l.eml");
    rows.push_back({"a link to a message", tree.string(), 2, 1});
  }
  {
    // An index library holding a "Recovered Messages" mailbox the index does not list: its 2
    // messages are read from their folder, with the census's warning.
    const std::string indexed = GenerateLibrary((root / "gen3").string(), "db_v1");
    ASSERT_FALSE(indexed.empty());
    const fs::path recovered = fs::path(indexed) / "Mailboxes" / "Recovered Messages.mbox" / "Messages";
    for (const char* n : {"1", "2"}) {
      const std::string text = Message(std::string("recovered-") + n);
      Write(recovered / (std::string(n) + ".emlx"), std::to_string(text.size()) + "\n" + text);
    }
    // And rows of a mailbox its table of mailboxes does not hold, with no file: named (status 3).
    const cvtest::CommandResult inserted = cvtest::RunCommand(
        "sqlite3 " + cvtest::ShellQuote((fs::path(indexed) / "Envelope Index").string()) +
        " \"INSERT INTO messages (ROWID, message_id, date_sent, date_received, mailbox, read) VALUES "
        "(900, 'o1@example.com', 0, 0, 99, 0), (901, 'o2@example.com', 0, 0, 99, 0)\" 2>&1");
    ASSERT_EQ(inserted.exitCode, 0) << inserted.output;
    rows.push_back({"index library with an unlisted Recovered Messages mailbox and rows of no mailbox", indexed, 3, 2,
                    {"recovered-1 body", "recovered-2 body"}});
  }
  {
    // A PST file.
    const fs::path fixtures = cvtest::SharedFixturesDir();
    const fs::path pst = fixtures.empty() ? fs::path() : fixtures / "pst" / "attachAndInline.pst";
    if (!pst.empty() && fs::exists(pst)) rows.push_back({"a PST file", pst.string(), 0, 1});
  }
  size_t countsCompared = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto [listed, listStatus] = Listed(row.source);
    // The window's load and its tree.
    services->alerts.clear();
    StoreContentViewController* folders = wizard->storeContentSubviewController();
    state()[kMailFolderPath] = QString::fromStdString(row.source);
    Go(kFolderView);
    ASSERT_TRUE(cvapptest::WaitUntil([&] { return !folders->isLoadRunning(); }));
    cvapptest::Pump();
    ASSERT_TRUE(folders->sourceStore());
    EXPECT_EQ(TreePaths(*folders->folderViewController()), Keys(listed));
    // The counts the load took on its thread are the one count --list takes.
    const std::map<std::string, long long> counted = TreeCounts(*folders->folderViewController());
    for (const auto& [path, count] : counted) {
      const auto at = listed.find(path);
      if (at == listed.end()) continue;
      EXPECT_EQ(count, at->second) << path;
      ++countsCompared;
    }
    folders->clickNext();
    cvapptest::Pump();
    ASSERT_EQ(wizard->currentStateName(), kFormatSelectionView);
    for (const auto& [index, format] : {std::pair{4, "mbox"}, std::pair{5, "eml"}}) {
      SCOPED_TRACE(format);
      const fs::path windowOut = root / ("window-" + std::string(format) + std::to_string(&row - rows.data()));
      const fs::path cliOut = root / ("cli-" + std::string(format) + std::to_string(&row - rows.data()));
      fs::create_directories(windowOut);
      Export(index, QString::fromStdString(windowOut.string()));
      ASSERT_EQ(wizard->currentStateName(), kReportView);
      const int windowStatus = state().value(kExportResult).toInt();
      const cvtest::CommandResult cli = cvtest::RunCommand(
          std::string(CV_BINARY_DIR "/cli/corvane-export --quiet --source ") + cvtest::ShellQuote(row.source) +
          " --out " + cvtest::ShellQuote(cliOut.string()) + " --format " + format + " >/dev/null 2>&1");
      EXPECT_EQ(windowStatus, row.status);
      EXPECT_EQ(cli.exitCode, row.status);
      const auto windowFiles = WrittenFiles(OutputIn(windowOut));
      const auto cliFiles = WrittenFiles(OutputIn(cliOut));
      EXPECT_GE(windowFiles.size(), row.leastWritten);
      for (const std::string& text : row.written)
        EXPECT_TRUE(std::any_of(windowFiles.begin(), windowFiles.end(),
                                [&](const auto& file) { return file.second.find(text) != std::string::npos; }))
            << text;
      std::set<std::string> windowNames, cliNames;
      for (const auto& [name, bytes] : windowFiles) windowNames.insert(name);
      for (const auto& [name, bytes] : cliFiles) cliNames.insert(name);
      EXPECT_EQ(windowNames, cliNames);
      for (const auto& [name, bytes] : windowFiles) {
        const auto other = cliFiles.find(name);
        if (other != cliFiles.end()) {
          EXPECT_EQ(bytes, other->second) << name;
        }
      }
      // Back to the format page for the next format.
      state()[kNextState] = kFormatSelectionView;
      wizard->SetNextStateLocal();
      cvapptest::Pump();
    }
    Go(kWelcomeView);
    cvapptest::Pump();
  }
  EXPECT_GT(countsCompared, rows.size());
}

// Both fronts refuse a library whose Envelope Index does not open, and the window says why a
// single mailbox folder shows no mail of its own, as corvane-export does.
TEST_F(ExportPagesTest, BothFrontsRefuseAndExplainAlike) {
  cvtest::TempDir dir;
  const std::string broken = GenerateLibrary(dir.path().string(), "broken_index_folder");
  ASSERT_FALSE(broken.empty());
  const cvtest::CommandResult cli = cvtest::RunCommand(std::string(CV_BINARY_DIR "/cli/corvane-export --source ") +
                                                       cvtest::ShellQuote(broken) + " --list >/dev/null 2>&1");
  EXPECT_EQ(cli.exitCode, 66);
  StoreContentViewController* folders = wizard->storeContentSubviewController();
  state()[kMailFolderPath] = QString::fromStdString(broken);
  Go(kFolderView);
  ASSERT_TRUE(cvapptest::WaitUntil([&] { return !folders->isLoadRunning(); }));
  cvapptest::Pump();
  EXPECT_EQ(folders->sourceStore(), nullptr);
  ASSERT_TRUE(cvapptest::WaitUntil([&] { return !services->alerts.empty(); }, 5000));

  // One mailbox folder of a version-1 library.
  const std::string v1 = GenerateLibrary((dir.path() / "v1").string(), "folder_v1");
  ASSERT_FALSE(v1.empty());
  std::string mailbox;
  for (const auto& entry : fs::recursive_directory_iterator(v1))
    if (entry.is_directory() && fs::is_directory(entry.path() / "Messages")) {
      mailbox = entry.path().string();
      break;
    }
  ASSERT_FALSE(mailbox.empty());
  const cvtest::CommandResult one = cvtest::RunCommand(std::string(CV_BINARY_DIR "/cli/corvane-export --source ") +
                                                       cvtest::ShellQuote(mailbox) + " --list 2>&1");
  EXPECT_NE(one.output.find("is one mailbox folder"), std::string::npos) << one.output;
  services->alerts.clear();
  Go(kWelcomeView);
  cvapptest::Pump();
  state()[kMailFolderPath] = QString::fromStdString(mailbox);
  Go(kFolderView);
  ASSERT_TRUE(cvapptest::WaitUntil([&] { return !folders->isLoadRunning(); }));
  ASSERT_TRUE(cvapptest::WaitUntil([&] { return !services->alerts.empty(); }, 5000));
  EXPECT_TRUE(services->alerts[0].informative.contains(QStringLiteral("give the library folder that holds it")))
      << services->alerts[0].informative.toStdString();
}

}  // namespace cvapptest
