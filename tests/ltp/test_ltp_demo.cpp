// corvane-dev pst-demo writes the demonstration store into a file made from the blank PST; it reads back exactly
// after reopening, and the independent checker passes the file.
#include <gtest/gtest.h>

#include "LtpWriteSupport.h"

namespace fs = std::filesystem;

namespace {

TEST(PstDemo, WritesAndReadsBackTheDemonstrationStore) {
  cvtest::TempDir dir;
  fs::path file = dir.path() / "demo.pst";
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

  // An outside reader finds the tree, the messages, the recipients and the attachment.
  if (!cvtest::HaveProgram("pffexport")) GTEST_SKIP() << "pffexport is not installed";
  fs::path out = dir.path() / "export";
  cvtest::RunCommand("pffexport -q -t " + cvtest::ShellQuote(out.string()) + " -f all " +
                     cvtest::ShellQuote(file.string()) + " >/dev/null 2>&1");
  fs::path l1 = dir.path() / "export.export" / "Top of Personal Folders" / "Posteingang \xc3\x84\xc3\x96\xc3\x9c";
  fs::path l3 = l1 / "Projekte \xc3\xa9t\xc3\xa9" / "Archiv \xe6\x97\xa5\xe6\x9c\xac";
  size_t messages = 0;
  if (fs::is_directory(l1))
    for (const auto& e : fs::directory_iterator(l1)) messages += e.path().filename().string().rfind("Message", 0) == 0;
  EXPECT_EQ(messages, 1000u);
  fs::path attached = l3 / "Message00001" / "Attachments" / "1_gro\xc3\x9f.bin";
  ASSERT_TRUE(fs::exists(attached)) << attached;
  EXPECT_EQ(fs::file_size(attached), 20u * 1024 * 1024);
  // Both levels of the embedded message are messages to the reader, not opaque data.
  fs::path embedded = l1 / "Projekte \xc3\xa9t\xc3\xa9" / "Message00001" / "Attachments" / "Attachment00001" /
                      "Message00001" / "Attachments" / "Attachment00001" / "Message00001";
  EXPECT_TRUE(fs::is_directory(embedded)) << embedded;
  std::string recipients = cvtest::ReadFileBytes(l3 / "Message00001" / "Recipients.txt");
  EXPECT_NE(recipients.find("empf\xc3\xa4nger199@example.org"), std::string::npos);
}

}  // namespace
