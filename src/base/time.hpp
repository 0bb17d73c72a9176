// Points in time that remember the zone offset they were taken or read in.
//
// A Time holds an instant (seconds since the Unix epoch plus nanoseconds) and the offset from
// UTC, in seconds, of the zone it belongs to, so that Format reproduces what ParseRfc3339 read.
// Format writes RFC 3339 with up to nine fractional digits, trailing zeros dropped, no fraction
// when zero, and "Z" for a zero offset. The zero value is 0001-01-01T00:00:00Z.
// Comparison is by instant only. A value type; safe to copy between threads.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velk::base {

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;

  // The current instant in the local zone.
  static Time Now();
  // An instant given as Unix seconds and nanoseconds, in the zone with this UTC offset.
  static Time FromUnix(int64_t seconds, int32_t nanos, int32_t offset_seconds = 0);
  // RFC 3339 ("2018-07-27T14:30:07+01:00", "2024-01-02T03:04:05.5Z"); lower-case t and z are
  // accepted. Errors: "parsing time %q: <reason>".
  [[nodiscard]] static Result<Time> ParseRfc3339(std::string_view text);

  int64_t UnixSeconds() const { return seconds_; }
  int32_t Nanos() const { return nanos_; }
  int32_t OffsetSeconds() const { return offset_; }
  int64_t UnixNanos() const { return seconds_ * 1'000'000'000 + nanos_; }
  bool IsZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }

  // The same instant in UTC, or in the zone with the given offset.
  Time Utc() const { return In(0); }
  Time In(int32_t offset_seconds) const;
  // Adds a duration in nanoseconds; the zone stays.
  Time AddNanos(int64_t nanos) const;

  // RFC 3339 with up to nine fractional digits.
  std::string Format() const;
  // RFC 3339 without fractional seconds.
  std::string FormatSeconds() const;
  // "YYYY/MM/DD HH:MM:SS", the log line's prefix, in this Time's zone.
  std::string FormatLog() const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

  // Seconds from the Unix epoch back to 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroSeconds = -62135596800;

 private:
  int64_t seconds_ = kZeroSeconds;
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

// The local zone's UTC offset in seconds at the given Unix time.
int32_t LocalOffset(int64_t unix_seconds);

}  // namespace velk::base
