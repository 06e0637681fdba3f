#pragma once
// Calling code that is handed a FIFO, without letting a faulty version hang the test.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

namespace vyn::testutil {

// Creates a FIFO at path (mode 0600); false with a test failure when it cannot.
inline bool MakeFifo(const std::string& path) {
  if (::mkfifo(path.c_str(), 0600) == 0) return true;
  ADD_FAILURE() << "mkfifo " << path;
  return false;
}

// Runs fn on another thread. Should it still run after a deadline that only bounds a hang (it
// blocked opening or reading the FIFO), the test fails and the FIFO gets a writer that closes at
// once: a blocked open returns and a blocked read sees the end of the file, so fn can finish.
template <typename Fn>
auto CallWithFifoUnblocked(const std::string& fifo, Fn fn) {
  auto result = std::async(std::launch::async, std::move(fn));
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on the FIFO " << fifo;
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) ::close(w);
  }
  return result.get();
}

}  // namespace vyn::testutil
