#pragma once
// Runs a step that must not block on a named pipe: when it has not ended within the time
// limit, the pipes are opened for writing (which releases a reader blocked in open()) so the
// test fails instead of hanging.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <vector>

namespace amdbtest {

template <typename Step>
bool RunsWithoutBlocking(Step step, const std::vector<std::filesystem::path>& pipes,
                         std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::future<void> done = std::async(std::launch::async, step);
  if (done.wait_for(limit) == std::future_status::ready) {
    done.get();
    return true;
  }
  // The step may open a pipe again after each release: keep releasing until it ends.
  do {
    for (const auto& pipe : pipes) {
      const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  } while (done.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready);
  done.get();
  return false;
}

}  // namespace amdbtest
