/*
 * Implements the platform's default services on POSIX: the clock, random bytes from OpenSSL, and
 * files opened for reading or for appending. The open calls return owning wrappers around a
 * descriptor, and each wrapper closes it when destroyed; errno values become base errors through
 * Reason or PathError. Interrupted system calls are retried in the read, write and pread loops.
 */
#include "frames/platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <openssl/rand.h>

#include "base/file.hpp"

namespace velk::frames {

namespace {

base::Error Reason(int err) {
  return base::FromErrorCode(std::error_code(err, std::generic_category()));
}

class PosixReadFile final : public ReadFile {
 public:
  // Owns fd and closes it on destruction; copying is deleted so that one descriptor is never
  // closed twice.
  PosixReadFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixReadFile() override { ::close(fd_); }
  PosixReadFile(const PosixReadFile&) = delete;
  PosixReadFile& operator=(const PosixReadFile&) = delete;

  // Returns the count read, zero at end of file; a call cut short by a signal (EINTR) is repeated
  // rather than reported.
  base::Result<size_t> Read(char* buf, size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) {
        return base::Fail(base::PathError("read", path_, std::error_code(errno, std::generic_category())));
      }
    }
  }

  // Sets an absolute offset, so the next Read starts there.
  base::Status Seek(uint64_t offset) override {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
      return base::Fail(base::PathError("seek", path_, std::error_code(errno, std::generic_category())));
    }
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

class PosixAppendFile final : public AppendFile {
 public:
  // fd_ becomes -1 once Close has run, so the destructor then leaves the descriptor alone.
  explicit PosixAppendFile(int fd) : fd_(fd) {}
  ~PosixAppendFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PosixAppendFile(const PosixAppendFile&) = delete;
  PosixAppendFile& operator=(const PosixAppendFile&) = delete;

  // Finds the final byte through the file's size, or nothing for an empty file; pread leaves the
  // file position unchanged.
  base::Result<std::optional<char>> LastByte() override {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return base::Fail(Reason(errno));
    if (st.st_size == 0) return std::optional<char>();
    char c = 0;
    for (;;) {
      ssize_t n = ::pread(fd_, &c, 1, st.st_size - 1);
      if (n == 1) return std::optional<char>(c);
      if (n == 0) return std::optional<char>();  // shrank meanwhile
      if (errno != EINTR) return base::Fail(Reason(errno));
    }
  }

  // write may take fewer bytes than given, so the rest goes out in further calls; with O_APPEND
  // each lands at the current end of the file.
  base::Status Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(Reason(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // fd_ is cleared before close, so a failing close is not repeated by the destructor.
  base::Status Close() override {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return base::Fail(Reason(errno));
    return {};
  }

 private:
  int fd_;
};

}  // namespace

Platform& Platform::Default() {
  // The function-local static is built once, on the first call, even when callers race.
  static Platform platform;
  return platform;
}

base::Time Platform::Now() { return base::Time::Now(); }

bool Platform::RandomBytes(unsigned char* out, size_t size) {
  // RAND_bytes signals success with 1; any other result means out cannot be relied on.
  return RAND_bytes(out, static_cast<int>(size)) == 1;
}

base::Result<std::unique_ptr<ReadFile>> Platform::OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved before Reason and the Error calls can change it; a missing file becomes
    // ErrNotExist with the system's text, so callers can tell it apart from other failures.
    int err = errno;
    if (err == ENOENT) return base::Fail(base::Error(base::ErrNotExist).WithText(Reason(err).Text()));
    return base::Fail(Reason(err));
  }
  return std::make_unique<PosixReadFile>(fd, path);
}

base::Result<std::unique_ptr<AppendFile>> Platform::OpenAppend(const std::string& path) {
  // Read access too, so that the last byte can be checked.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  // The file is created with mode 0644 when it does not exist.
  if (fd < 0) return base::Fail(Reason(errno));
  return std::make_unique<PosixAppendFile>(fd);
}

}  // namespace velk::frames
