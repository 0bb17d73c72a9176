// Errors as values.
//
// A base::Error is a text plus the set of fixed error values (sentinels) it carries. Sentinels
// are `inline const base::Sentinel` objects defined by the concern that owns them; an Error made
// from a sentinel carries it, and every error derived from that one (Wrap, Wrapf, WithText)
// carries it too, so callers recognise it through any number of wrappings:
//
//   inline const base::Sentinel ErrMalformedToken{"jws: malformed compact token"};
//   base::Error e = base::Wrapf(ErrMalformedToken, "frames: read {}", id);
//   base::Is(e, ErrMalformedToken);  // true
//   e.Text();                        // "frames: read x: jws: malformed compact token"
//
// base::Result<T> is std::expected<T, base::Error>; base::Status is the result of an operation
// that yields nothing. Errors are plain values: safe to copy and share between threads.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velk::base {

// A fixed error value, identified by its address. Define each one once, as
// `inline const base::Sentinel`.
class Sentinel {
 public:
  explicit constexpr Sentinel(std::string_view text) : text_(text) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;

  std::string_view Text() const { return text_; }

 private:
  std::string_view text_;
};

class Error {
 public:
  // An error whose text is the sentinel's text and which carries the sentinel.
  Error(const Sentinel& sentinel);  // NOLINT(google-explicit-constructor): `return ErrX;` reads well.
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& Text() const { return text_; }

  // Whether this error carries the sentinel (made from it or derived from such an error).
  bool Is(const Sentinel& sentinel) const;

  // A new error with the given text that carries every sentinel of this one.
  Error WithText(std::string text) const;

 private:
  std::string text_;
  std::vector<const Sentinel*> sentinels_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline bool Is(const Error& err, const Sentinel& sentinel) { return err.Is(sentinel); }

// "<context>: <cause text>", carrying the cause's sentinels.
Error Wrap(std::string_view context, const Error& cause);

// A new error with a formatted text.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// The formatted context, ": ", then the cause's text; carries the cause's sentinels.
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(fmt::format(format, std::forward<Args>(args)...), cause);
}

// An error for a failed system call: the message of the error code, e.g.
// "no such file or directory".
Error FromErrorCode(std::error_code ec);
// "<op> <path>: <message of the error code>", the shape file-system errors take everywhere.
Error PathError(std::string_view op, std::string_view path, std::error_code ec);

// The error of an unexpected result, convenient in `return base::Fail(...)`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace velk::base

template <>
struct fmt::formatter<velk::base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const velk::base::Error& err, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Text(), ctx);
  }
};
