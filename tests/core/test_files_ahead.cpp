// The files made ahead of the writer: bounded, handed over once, and dropped all at once (their
// descriptors closed) when the disk has no room, after which none is made until a run resumes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/io/FilesAhead.h"

namespace FilesAhead = CorvaneMIMEEngineCommon::FilesAhead;

namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int NewFile() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

TEST(FilesAhead, KeptFilesAreHandedOverOnceOrDroppedAllWhenTheDiskHasNoRoom) {
  FilesAhead::Resume();
  // The bound counts the files made and kept.
  ASSERT_TRUE(FilesAhead::Reserve(2));
  ASSERT_TRUE(FilesAhead::Reserve(2));
  EXPECT_FALSE(FilesAhead::Reserve(2));
  int a = NewFile();
  int b = NewFile();
  ASSERT_TRUE(FilesAhead::Keep(&a));
  ASSERT_TRUE(FilesAhead::Keep(&b));
  const int handed = FilesAhead::Take(&a);
  EXPECT_GE(handed, 0);
  EXPECT_EQ(a, -1);
  EXPECT_EQ(FilesAhead::Take(&a), -1) << "handed over once";
  ::close(handed);

  const int dropped = b;
  EXPECT_EQ(FilesAhead::DropAll(), 1u);
  EXPECT_EQ(b, -1);
  EXPECT_FALSE(IsOpen(dropped)) << "a dropped file gives its room back";
  EXPECT_EQ(FilesAhead::Take(&b), -1);
  // None is made or kept until the next run resumes; the places were all given back.
  EXPECT_TRUE(FilesAhead::Stopped());
  EXPECT_FALSE(FilesAhead::Reserve(2));
  int c = NewFile();
  EXPECT_FALSE(FilesAhead::Keep(&c));
  ::close(c);
  FilesAhead::Resume();
  EXPECT_TRUE(FilesAhead::Reserve(2));
  EXPECT_TRUE(FilesAhead::Reserve(2));
  FilesAhead::Release();
  FilesAhead::Release();
}

TEST(FilesAhead, OnlyWantOfRoomDropsThem) {
  for (int error : {ENOSPC, EDQUOT}) EXPECT_TRUE(FilesAhead::IsOutOfRoom(error)) << error;
  for (int error : {EFBIG, EIO, EACCES, 0}) EXPECT_FALSE(FilesAhead::IsOutOfRoom(error)) << error;
}
