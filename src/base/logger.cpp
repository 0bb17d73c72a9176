/*
 * Adds the time prefix and a line feed to each text and hands the line to the sink under a mutex;
 * the default sink writes to standard error.
 */
#include "base/logger.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/time.hpp"

namespace velk::base {

namespace {

void WriteStderr(std::string_view line) {
  size_t off = 0;
  while (off < line.size()) {
    // Loops on partial writes and retries on EINTR; any other error drops the rest of the line.
    ssize_t n = ::write(2, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

}  // namespace

Logger::Logger() : sink_(WriteStderr) {}

Logger::Logger(Sink sink) : sink_(std::move(sink)) {}

void Logger::Log(std::string_view text) {
  std::string line = Time::Now().FormatLog();
  line += ' ';
  line += text;
  line += '\n';
  // The line is built before the lock; only the sink call is serialized.
  std::lock_guard lock(mu_);
  sink_(line);
}

}  // namespace velk::base
