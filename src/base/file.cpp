/*
 * Reads and writes whole files with POSIX calls. ReadFile loops on read until end of file;
 * WriteFileAtomic writes a randomly named temporary beside the target, then runs fchmod, an
 * optional fsync, close and rename, removing the temporary on any failure after it is created.
 * Errors take the "<op> <path>: <reason>" shape, and ENOENT errors carry ErrNotExist.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace velk::base {

namespace {

Error SysError(std::string_view op, std::string_view path, int err) {
  Error e = PathError(op, path, std::error_code(err, std::generic_category()));
  // Keeps the path text but adds the ErrNotExist sentinel so callers can test for absence.
  if (err == ENOENT) return Error(ErrNotExist).WithText(e.Text());
  return e;
}

}  // namespace

Result<std::string> ReadFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path.string(), errno));
  std::string out;
  struct stat st{};
  // The size is only a reservation hint; reading continues to end of file, so a file that grows or
  // reports size 0 is still read fully.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(SysError("read", path.string(), err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                       std::filesystem::perms perms, Durability durability) {
  // One generator per thread, so threads share no random state.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::filesystem::path tmp = path;
  tmp += ".tmp-" + std::to_string(rng() % 1000000000);
  const mode_t mode = static_cast<mode_t>(perms) & 07777;
  // O_EXCL makes a name collision fail with "create" instead of overwriting another writer's
  // temporary.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SysError("create", tmp.string(), errno));
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(SysError(op, tmp.string(), err));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    // write may accept fewer bytes than asked; the loop resumes from the new offset.
    off += static_cast<size_t>(n);
  }
  // The umask may have narrowed the mode given to open; the file gets exactly these permissions.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (durability == Durability::kSync && ::fsync(fd) != 0) return fail("sync", errno);
  // close can report a deferred write error, so it is checked before rename makes the new file
  // visible.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("close", tmp.string(), err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error(fmt::format("rename {} {}: {}", tmp.string(), path.string(),
                                  FromErrorCode(std::error_code(err, std::generic_category())).Text())));
  }
  return {};
}

}  // namespace velk::base
