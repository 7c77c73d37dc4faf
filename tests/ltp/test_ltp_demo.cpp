// corvane-dev pst-demo writes the demonstration store into a seed file; it reads back exactly
// after reopening, and the independent checker passes the file.
#include <gtest/gtest.h>

#include "LtpWriteSupport.h"

namespace fs = std::filesystem;

namespace {

TEST(PstDemo, WritesAndReadsBackTheDemonstrationStore) {
  cvtest::TempDir dir;
  fs::path file = ndbtest::MakeSeed(dir.path(), "unicode");
  auto r = cvtest::RunCommand(cvtest::ShellQuote(CV_DEV_TOOL) + " pst-demo " + cvtest::ShellQuote(file.string()) + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  for (const char* part : {"ok folders 3 levels", "ok messages 1000", "ok unread 10", "ok recipients 200",
                           "ok values 3579 3580", "ok attachment 20 MB", "ok named properties", "ok embedded 2 levels"})
    EXPECT_NE(r.output.find(part), std::string::npos) << part << "\n" << r.output;
  ltptest::ExpectCheckerClean(file);
  // Reading back alone gives the same answer.
  r = cvtest::RunCommand(cvtest::ShellQuote(CV_DEV_TOOL) + " pst-demo --check-only " + cvtest::ShellQuote(file.string()));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(cvtest::RunCommand(cvtest::ShellQuote(CV_DEV_TOOL) + " pst-demo --help").exitCode, 0);
}

}  // namespace
