// The node's one logger.
//
// Each line is the local date and time ("YYYY/MM/DD HH:MM:SS "), the text and a line feed,
// written with a single write under a mutex, so lines from different threads never interleave.
// Safe for concurrent use.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace velk::base {

class Logger {
 public:
  // Where finished lines go (with their time prefix and line feed).
  using Sink = std::function<void(std::string_view line)>;

  // Writes to standard error.
  Logger();
  explicit Logger(Sink sink);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Log(std::string_view text);

  template <class... Args>
  void Logf(fmt::format_string<Args...> format, Args&&... args) {
    Log(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  std::mutex mu_;
  Sink sink_;  // guarded by mu_
};

}  // namespace velk::base
