/*
 * Converts between Time's Unix-second instants and calendar text. DaysFromCivil and
 * CivilFromSeconds are inverse day counts on the proleptic Gregorian calendar. The formatters add
 * the stored zone offset to the instant before converting, so they print local wall-clock fields.
 * ParseRfc3339 subtracts the parsed offset to get back to UTC seconds. Now, AddNanos and
 * ParseRfc3339 build their results through FromUnix, which moves nanoseconds into [0, 1e9).
 */
#include "base/time.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/format.hpp"

namespace velk::base {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day ends the counting year, and January and February
  // belong to the year before. Eras are 400-year blocks, with floor division for negative years.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil CivilFromSeconds(int64_t secs) {
  // Floor division keeps times before the epoch in the right day: secs -1 gives days -1 and rem
  // 86399, that is 1969-12-31 23:59:59.
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rem = secs - days * 86400;
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February move to the next year, undoing the March-based count.
  return Civil{y + (m <= 2), m, d, static_cast<unsigned>(rem / 3600),
               static_cast<unsigned>(rem % 3600 / 60), static_cast<unsigned>(rem % 60)};
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12; ParseRfc3339 checks the month before calling.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

std::string FormatImpl(const Time& t, bool fraction) {
  // Fields come from the instant shifted by its offset, so instant 0 with offset 3600 prints
  // 1970-01-01T01:00:00+01:00.
  Civil c = CivilFromSeconds(t.UnixSeconds() + t.OffsetSeconds());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, c.second);
  std::string out = buf;
  // The fraction is written as nine digits with trailing zeros cut, so 500000000 ns gives ".5".
  if (fraction && t.Nanos() != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.Nanos());
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  int32_t off = t.OffsetSeconds();
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    int a = std::abs(off);
    // Only hours and minutes of the offset are written; any leftover seconds are dropped.
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, a / 3600, a % 3600 / 60);
    out += buf;
  }
  return out;
}

}  // namespace

int32_t LocalOffset(int64_t unix_seconds) {
  std::time_t tt = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // tm_gmtoff is seconds east of UTC for that instant, so it follows daylight saving; a failed
  // conversion gives 0, that is UTC.
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Time Time::Now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  int64_t s = ns / 1'000'000'000;
  // FromUnix normalizes a negative remainder.
  return FromUnix(s, static_cast<int32_t>(ns % 1'000'000'000), LocalOffset(s));
}

Time Time::FromUnix(int64_t seconds, int32_t nanos, int32_t offset_seconds) {
  Time t;
  // Carries whole seconds out of nanos, then borrows one second for a negative remainder: seconds
  // 10 and nanos -1 give 9 and 999999999.
  seconds += nanos / 1'000'000'000;
  nanos %= 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  t.seconds_ = seconds;
  t.nanos_ = nanos;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  // Only the offset changes, so the instant, and with it equality and order, stay the same.
  t.offset_ = offset_seconds;
  return t;
}

Time Time::AddNanos(int64_t nanos) const {
  int64_t s = seconds_ + nanos / 1'000'000'000;
  // n lies in (-1e9, 2e9), which fits int32. For example, nanos_ 900000000 plus 200000000 gives n
  // 1100000000, which FromUnix turns into one more second and 100000000.
  int64_t n = nanos_ + nanos % 1'000'000'000;
  return FromUnix(s, static_cast<int32_t>(n), offset_);
}

std::string Time::Format() const { return FormatImpl(*this, true); }
std::string Time::FormatSeconds() const { return FormatImpl(*this, false); }

std::string Time::FormatLog() const {
  // The same local conversion as FormatImpl, but with slashes and a space, and with no fraction or
  // zone.
  Civil c = CivilFromSeconds(seconds_ + offset_);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04lld/%02u/%02u %02u:%02u:%02u", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

Result<Time> Time::ParseRfc3339(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Fail(Errorf("parsing time {}: {}", Quote(text), why));
  };
  size_t i = 0;
  // Reads exactly n decimal digits at i into out and advances i; on failure i and out are
  // unchanged.
  auto digits = [&](size_t n, int& out) {
    if (i + n > text.size()) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = text[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += n;
    return true;
  };
  auto expect = [&](char c) {
    // 'T' also matches 't'; every other separator must match exactly.
    if (i < text.size() && (text[i] == c || (c == 'T' && text[i] == 't'))) {
      ++i;
      return true;
    }
    return false;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day) ||
      !expect('T') || !digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') ||
      !digits(2, second)) {
    return fail("not in RFC 3339 form");
  }
  if (month < 1 || month > 12) return fail("month out of range");
  // The day limit depends on month and leap year, so 2023-02-29 fails and 2024-02-29 passes.
  if (day < 1 || static_cast<unsigned>(day) > DaysIn(year, static_cast<unsigned>(month))) {
    return fail("day out of range");
  }
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  // A leap second, 60, is rejected.
  if (second > 59) return fail("second out of range");
  int32_t nanos = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    size_t start = i;
    // scale is the nanosecond weight of the next digit, so ".5" adds 5 * 100000000.
    int64_t scale = 100'000'000;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Digits past the ninth are consumed but ignored, so the value is cut off, not rounded.
      if (i - start < 9) {
        nanos += static_cast<int32_t>((text[i] - '0') * scale);
        scale /= 10;
      }
      ++i;
    }
    if (i == start) return fail("missing fractional digits");
  }
  int32_t offset = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int sign = text[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om)) return fail("bad zone offset");
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    // The offset is seconds east of UTC, so -05:30 gives -19800.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return fail("missing zone offset");
  }
  if (i != text.size()) return fail("extra text after the time");
  // The fields are wall-clock time in the parsed zone, so subtracting the offset gives the Unix
  // instant: 1970-01-01T01:00:00+01:00 gives 3600 - 3600 = 0.
  int64_t local = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                  hour * 3600 + minute * 60 + second;
  return FromUnix(local - offset, nanos, offset);
}

}  // namespace velk::base
