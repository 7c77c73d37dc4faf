// The main of every test binary: engine start-up first, as every front does.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/EngineStartup.h"

int main(int argc, char** argv) {
  // Qt tests need a platform even where there is no display (also during test discovery).
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::testing::InitGoogleTest(&argc, argv);
  CorvaneMIMEEngineCommon::EngineStartup("tests");
  return RUN_ALL_TESTS();
}
