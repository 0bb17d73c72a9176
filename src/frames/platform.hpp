// What the frame store needs from the platform: the clock, the random source of frame ids, and
// the log file (read once at start, then appended to).
//
// Platform::Default() is the real one: the system clock in the local zone, OpenSSL's random
// source, POSIX files. Tests derive from Platform and replace single operations (a fixed clock,
// a file that fails to write) while the rest stays real, so the store runs against temporary
// directories. The default instance is stateless and safe from any thread; a derived platform
// must be safe for the threads that use its store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace velk::frames {

// A file opened for reading from its start.
class ReadFile {
 public:
  virtual ~ReadFile() = default;
  // Reads up to `size` bytes into `buf`; 0 at the end of the file. Error: the reason text
  // ("read <path>: <reason>").
  [[nodiscard]] virtual base::Result<size_t> Read(char* buf, size_t size) = 0;
  // Moves to this offset from the start. Error: the reason text ("seek <path>: <reason>").
  [[nodiscard]] virtual base::Status Seek(uint64_t offset) = 0;
};

// A file opened for appending.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // The file's last byte; std::nullopt when the file is empty.
  [[nodiscard]] virtual base::Result<std::optional<char>> LastByte() = 0;
  // Appends all bytes in one write call (a short write is continued). Error: the reason text.
  [[nodiscard]] virtual base::Status Write(std::string_view data) = 0;
  // Closes the file. Error: the reason text.
  [[nodiscard]] virtual base::Status Close() = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // The process-wide real platform.
  static Platform& Default();

  // The current time in the local zone.
  virtual base::Time Now();
  // Fills `out` from the system's cryptographic random source; false when it fails.
  virtual bool RandomBytes(unsigned char* out, size_t size);
  // Opens a file for reading. Errors carry base::ErrNotExist when it does not exist; the text is
  // the reason ("permission denied").
  [[nodiscard]] virtual base::Result<std::unique_ptr<ReadFile>> OpenRead(const std::string& path);
  // Opens a file for writing in append mode, creating it with permissions 0644 (less the umask)
  // when missing. Error: the reason text.
  [[nodiscard]] virtual base::Result<std::unique_ptr<AppendFile>> OpenAppend(const std::string& path);
};

}  // namespace velk::frames
