// The main of every test binary: engine start-up first, as every front does.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/runtime/EngineStartup.h"

int main(int argc, char** argv) {
  // Qt tests need a platform even where there is no display (also during test discovery).
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::testing::InitGoogleTest(&argc, argv);
  CorvaneMIMEEngineCommon::EngineStartup("tests");
  // A GLib/GMime critical warning is a misuse of the library by our code: fail loudly.
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
  return RUN_ALL_TESTS();
}
