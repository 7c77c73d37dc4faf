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

// The one answer every refused write of a run asks (an item's file, a folder, the log): once
// more only when the disk wanted room and files kept ahead were dropped to give it.
TEST(FilesAhead, ARefusalForRoomIsMadeAgainOnlyWhenFilesAheadWereDropped) {
  const struct {
    int error;
    bool kept;
    bool again;
  } cases[] = {
      {ENOSPC, true, true}, {EDQUOT, true, true}, {ENOSPC, false, false}, {EIO, true, false}, {EACCES, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.error << (c.kept ? " with a file ahead" : " with none"));
    FilesAhead::Resume();
    int fd = -1;
    if (c.kept) {
      ASSERT_TRUE(FilesAhead::Reserve(1));
      fd = NewFile();
      ASSERT_TRUE(FilesAhead::Keep(&fd));
    }
    const int made = fd;
    EXPECT_EQ(FilesAhead::RoomRefused(c.error), c.again);
    if (c.kept) {
      EXPECT_EQ(fd == -1, c.again);
      EXPECT_EQ(IsOpen(made), !c.again);
      if (const int left = FilesAhead::Take(&fd); left >= 0) ::close(left);
    }
  }
  FilesAhead::Resume();
}
