// Application information: the holder, the build constants and the XDG folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "BuildInfo.h"
#include "TestSupport.h"
#include "core/runtime/AppInfo.h"

using namespace CorvaneMIMEEngineCommon;

namespace {

// Sets (or clears, for a null value) an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string because the pointer from getenv may become invalid with the setenv
    // below.
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    // A variable that was unset before is removed again, not set to an empty string. Nested
    // objects restore in reverse order, so an inner scope gives back the outer one's value.
    if (saved_) setenv(name_.c_str(), saved_->c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Only the name differs between instances, which is enough to tell two registered objects apart.
class FixedAppInfo : public IAppInfo {
 public:
  explicit FixedAppInfo(std::string name) : name_(std::move(name)) {}
  std::string GetAppName() override { return name_; }
  std::string GetProductDomain() override { return {}; }
  std::string GetVersionString() override { return {}; }
  std::int64_t GetBuildNumber() override { return 0; }
  std::string GetAppDataFolder() override { return {}; }
  std::int64_t GetBuildDate() override { return 0; }
  std::string GetSupportAddress() override { return {}; }

 private:
  std::string name_;
};

}  // namespace

TEST(AppInfo, StartupRegistersTheBuildInformation) {
  // The test registers nothing itself, so the holder must have been filled by the start of the
  // test program.
  auto info = CopyAppInfo(GetAppInfoHolder());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->GetAppName(), "Corvane Mail Export");
  EXPECT_EQ(info->GetVersionString(), CV_APP_VERSION);
  EXPECT_EQ(info->GetBuildNumber(), ParseBuildNumber(CV_BUILD_NUMBER));
  EXPECT_EQ(info->GetProductDomain(), CV_PRODUCT_DOMAIN);
  EXPECT_EQ(info->GetSupportAddress(), CV_SUPPORT_ADDRESS);
  // Empty by default: a build names its support address or offers none.
  if (!info->GetSupportAddress().empty()) {
    EXPECT_NE(info->GetSupportAddress().find('@'), std::string::npos);
  }
  // The real build date: within the years this code can be built in, at a day boundary
  // of the default zone.
  std::int64_t date = info->GetBuildDate();
  EXPECT_GT(date, 1704067200);  // 2024-01-01
  EXPECT_LT(date, 4102444800);  // 2100-01-01
}

TEST(AppInfo, HolderCopiesOutliveReplacement) {
  std::shared_ptr<IAppInfo> holder;  // a fresh holder, as at process start
  EXPECT_FALSE(CopyAppInfo(holder));
  auto first = std::make_shared<FixedAppInfo>("first");
  SetAppInfo(holder, first);
  auto copy = CopyAppInfo(holder);
  std::weak_ptr<IAppInfo> watch = first;
  first.reset();
  SetAppInfo(holder, std::make_shared<FixedAppInfo>("second"));
  // The holder now has the second object and `first` is reset, so `copy` alone keeps the first one
  // alive; resetting it below must destroy the object.
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(copy->GetAppName(), "first");
  EXPECT_EQ(CopyAppInfo(holder)->GetAppName(), "second");
  copy.reset();
  EXPECT_TRUE(watch.expired());
}

// The number is read after the last dot: leading blanks and a sign are accepted, reading stops at
// the first other character, and no digits give 0. "7.12abc" gives 12, and twenty nines stop at
// INT64_MAX instead of wrapping.
TEST(AppInfo, BuildNumberIsTheLastPiece) {
  struct Case {
    const char* text;
    std::int64_t expected;
  } cases[] = {{"2.4.1503", 1503}, {"1503", 1503}, {"", 0}, {"1.2.x", 0}, {"7.12abc", 12},
               {"3. 42", 42}, {"1.-5", -5}, {"99999999999999999999999", INT64_MAX}};
  for (const auto& c : cases) EXPECT_EQ(ParseBuildNumber(c.text), c.expected) << c.text;
}

TEST(AppInfo, FoldersFollowXdg) {
  cvtest::TempDir home;
  ScopedEnv h("HOME", home.path().c_str());
  // Cleared so that the configuration folder is the .config below the temporary home, where
  // user-dirs.dirs is written later.
  ScopedEnv config("XDG_CONFIG_HOME", nullptr);
  {
    ScopedEnv data("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(GetLibraryDirectory(), (home.path() / ".local/share").string());
    EXPECT_EQ(GetStandardDirectory(1), (home.path() / ".local/share").string());
    EXPECT_EQ(GetStandardDirectory(7), (home.path() / "Documents").string());
    EXPECT_EQ(MakeBuildAppInfo()->GetAppDataFolder(),
              (home.path() / ".local/share/Corvane/Corvane Mail Export").string());
  }
  {
    ScopedEnv data("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(GetLibraryDirectory(), "/srv/data");
  }
  {
    // A relative value is ignored, and the result is the same as with the variable unset.
    ScopedEnv data("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(GetLibraryDirectory(), (home.path() / ".local/share").string());
  }
  // Written only now, because the check for "Documents" above needs the file to be absent. Its
  // $HOME must be expanded to the temporary home.
  std::filesystem::create_directories(home.path() / ".config");
  cvtest::WriteFileBytes(home.path() / ".config/user-dirs.dirs",
                         "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  EXPECT_EQ(GetStandardDirectory(2), (home.path() / "Dokumente").string());
}

// corvane-dev registers the information at start, as every front does.
TEST(AppInfo, DevToolPrintsTheRegisteredInformation) {
  auto tool = cvtest::BinaryDir() / "tools/corvane-dev";
  if (!std::filesystem::exists(tool)) GTEST_SKIP() << "corvane-dev is not built";
  cvtest::TempDir home;
  // An empty XDG_DATA_HOME counts as unset, so the data folder below must lie under .local/share
  // of the temporary home.
  auto r = cvtest::RunCommand("HOME=" + cvtest::ShellQuote(home.path().string()) + " XDG_DATA_HOME= " +
                              cvtest::ShellQuote(tool.string()) + " app-info");
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_NE(r.output.find("name\tCorvane Mail Export\n"), std::string::npos) << r.output;
  // The macro is joined to its neighbours by literal concatenation, so CV_BUILD_DATE has to be a
  // string literal.
  EXPECT_NE(r.output.find("build-date\t" CV_BUILD_DATE "\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("data-folder\t" + (home.path() / ".local/share/Corvane/Corvane Mail Export").string() + "\n"),
            std::string::npos)
      << r.output;
  // With an empty support address the line is still printed, with nothing after the tab.
  EXPECT_NE(r.output.find("support\t" CV_SUPPORT_ADDRESS "\n"), std::string::npos) << r.output;
}
