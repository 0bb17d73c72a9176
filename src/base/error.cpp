/*
 * Implements Error's sentinel bookkeeping and the helpers that build errors from context strings
 * and system error codes. Wrap goes through WithText, which copies the sentinel pointer list, so
 * every wrapped error keeps its cause's sentinels.
 */
#include "base/error.hpp"

#include <algorithm>
#include <cctype>

namespace velk::base {

Error::Error(const Sentinel& sentinel) : text_(sentinel.Text()), sentinels_{&sentinel} {}

// Sentinels compare by address, never by text.
bool Error::Is(const Sentinel& sentinel) const {
  return std::find(sentinels_.begin(), sentinels_.end(), &sentinel) != sentinels_.end();
}

Error Error::WithText(std::string text) const {
  Error out(std::move(text));
  out.sentinels_ = sentinels_;
  return out;
}

Error Wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  return cause.WithText(std::move(text));
}

Error FromErrorCode(std::error_code ec) {
  std::string msg = ec.message();
  // System messages start with a capital ("No such file or directory"); error texts here are
  // lower case throughout.
  if (!msg.empty() && std::isupper(static_cast<unsigned char>(msg[0])) &&
      (msg.size() < 2 || std::islower(static_cast<unsigned char>(msg[1])))) {
    // The second-letter check keeps a message that starts with an acronym, such as two capitals,
    // unchanged.
    msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  }
  return Error(std::move(msg));
}

Error PathError(std::string_view op, std::string_view path, std::error_code ec) {
  return Error(fmt::format("{} {}: {}", op, path, FromErrorCode(ec).Text()));
}

}  // namespace velk::base
