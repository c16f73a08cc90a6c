/*
 * Converts between the store's times and text. Store times are seconds since 2001-01-01 UTC, and
 * adding clock::kReferenceOffset turns them into Unix seconds. parseTime reads command-line times,
 * trying keywords first, then durations before now, then dates and clock times; requireTime wraps
 * it in a Failure. isoTime and localTime format times for JSON and for people. Local times go
 * through localtime_r and mktime and so follow the TZ in force, while zoned times go through
 * timegm. Nothing is kept between calls.
 */
#include "ctl/times.h"

#include "ctl/ctl_common.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "platform/clock.h"

namespace tavix::CaptureCtl {

std::optional<std::string> isoTime(double at) {
  // The ±1e15 bound keeps the later conversion to time_t in range. For example, 1e300 gives
  // nothing.
  if (!std::isfinite(at) || at < -1e15 || at > 1e15) return std::nullopt;
  // The whole seconds and the milliseconds, cut (never rounded up, so that
  // the time shown is never later than the one stored and "--since" with it
  // includes the event). A time at or after 2001 is cut from the shortest
  // decimal text of the number, as the store writes it: 0.123 stays .123,
  // though the double closest to it is a little less.
  double whole = std::floor(at);
  int64_t milliseconds = 0;
  if (at >= 0) {
    char text[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double.
    // So 757382400.123 is written "757382400.123" and gives 123 ms.
    auto [end, error] = std::to_chars(text, text + sizeof text, at, std::chars_format::fixed);
    if (error != std::errc()) return std::nullopt;
    std::string_view written(text, static_cast<size_t>(end - text));
    size_t point = written.find('.');
    std::string fraction = point == std::string_view::npos ? std::string() : std::string(written.substr(point + 1));
    // The fraction is padded or cut to three digits: "75" becomes "750", and "0019" becomes "001".
    fraction.resize(3, '0');
    milliseconds = std::stoi(fraction.substr(0, 3));
  } else {
    // Before 2001 the fraction comes from arithmetic. For -0.0001, whole is -1 and 0.9999 * 1000
    // gives 999. The cap at 999 catches tiny negatives such as -1e-20, where at - whole rounds to
    // exactly 1.0.
    milliseconds = std::min<int64_t>(999, static_cast<int64_t>(std::floor((at - whole) * 1000)));
  }
  time_t seconds = static_cast<time_t>(whole + clock::kReferenceOffset);
  tm parts{};
  if (gmtime_r(&seconds, &parts) == nullptr) return std::nullopt;
  if (parts.tm_year + 1900 < 0 || parts.tm_year + 1900 > 9999) return std::nullopt;
  char buffer[64];
  size_t length = strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &parts);
  // The milliseconds are appended after strftime's output, for example ".250Z".
  std::snprintf(buffer + length, sizeof buffer - length, ".%03dZ", static_cast<int>(milliseconds));
  return std::string(buffer);
}

namespace {

// Reads a run of digits at `i`; nothing when there is none.
std::optional<int> digitsAt(std::string_view text, size_t& i, size_t count) {
  // The function reads exactly `count` digits; i advances only when all of them are digits.
  if (i + count > text.size()) return std::nullopt;
  int value = 0;
  for (size_t k = 0; k < count; ++k) {
    char c = text[i + k];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  i += count;
  return value;
}

// Sums number-and-unit pairs and subtracts the sum from now. For example, "1h30m" is 3600 + 1800 =
// 5400 seconds before now.
std::optional<double> parseDuration(std::string_view text, double now) {
  constexpr std::string_view ago = " ago";
  // The suffix is stripped only when something precedes it, so " ago" alone is not emptied.
  if (text.size() > ago.size() && text.substr(text.size() - ago.size()) == ago) text.remove_suffix(ago.size());
  struct Unit {
    std::string_view name;
    double seconds;
  };
  static constexpr Unit units[] = {{"weeks", 604800}, {"week", 604800}, {"w", 604800}, {"days", 86400},
                                   {"day", 86400},    {"d", 86400},     {"hours", 3600}, {"hour", 3600},
                                   {"h", 3600},       {"minutes", 60},  {"minute", 60},  {"min", 60},
                                   {"m", 60},         {"seconds", 1},   {"second", 1},   {"sec", 1},
                                   {"s", 1}};
  double total = 0;
  size_t i = 0;
  bool any = false;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    // At least one digit is needed, so "h" fails. At most nine digits keeps stod exact and the
    // total bounded.
    if (i == start || i - start > 9) return std::nullopt;
    double amount = std::stod(std::string(text.substr(start, i - start)));
    while (i < text.size() && text[i] == ' ') ++i;
    const Unit* found = nullptr;
    for (const Unit& unit : units) {
      if (text.substr(i, unit.name.size()) == unit.name) {
        size_t end = i + unit.name.size();
        // A unit name must end the word, so "m" is skipped when the text reads "mo". That makes
        // "3mo" fail rather than read as three minutes.
        if (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) continue;
        found = &unit;
        break;
      }
    }
    if (found == nullptr) return std::nullopt;
    i += found->name.size();
    total += amount * found->seconds;
    any = true;
  }
  // Reached with any false only when text is empty.
  if (!any) return std::nullopt;
  return now - total;
}

// Local midnight `daysBack` days before `now`.
double localMidnight(double now, int daysBack) {
  time_t seconds = static_cast<time_t>(std::floor(now + clock::kReferenceOffset));
  tm parts{};
  localtime_r(&seconds, &parts);
  // mktime normalises a day of 0 or less into the previous month. From 2025-01-01, daysBack 1
  // gives 2024-12-31.
  parts.tm_mday -= daysBack;
  parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
  // -1 lets mktime decide whether summer time applies at that midnight.
  parts.tm_isdst = -1;
  return static_cast<double>(mktime(&parts)) - clock::kReferenceOffset;
}

}  // namespace

std::optional<double> parseTime(std::string_view text, double now) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  // Keywords come first, then durations, so "15m" is never tried as a clock time.
  if (text == "today") return localMidnight(now, 0);
  if (text == "yesterday") return localMidnight(now, 1);
  if (text == "now") return now;
  if (std::optional<double> before = parseDuration(text, now)) return before;

  tm parts{};
  size_t i = 0;
  bool withDate = false;
  std::string_view fraction;  // digits after the seconds' decimal point
  // A date is recognised by dashes at offsets 4 and 7 in a text of at least 10 characters.
  if (text.size() >= 10 && text[4] == '-' && text[7] == '-') {
    auto year = digitsAt(text, i, 4);
    // The dash at this position was already checked above, so it is skipped without testing.
    ++i;
    auto month = digitsAt(text, i, 2);
    ++i;
    auto day = digitsAt(text, i, 2);
    if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1) return std::nullopt;
    // A day the month does not have (2025-02-30) is no date, rather than a
    // day of the next month.
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February gets 29 days only in leap years, so 2024-02-29 is accepted and 2025-02-29 is not.
    if (*day > kDays[*month - 1] + (*month == 2 && leap ? 1 : 0)) return std::nullopt;
    parts.tm_year = *year - 1900;
    parts.tm_mon = *month - 1;
    parts.tm_mday = *day;
    withDate = true;
    if (i < text.size()) {
      // The date may be followed only by ' ' or 'T' and then a time.
      if (text[i] != ' ' && text[i] != 'T') return std::nullopt;
      ++i;
    }
  } else {
    // A time without a date takes today's local date from now.
    time_t seconds = static_cast<time_t>(std::floor(now + clock::kReferenceOffset));
    localtime_r(&seconds, &parts);
  }
  // A date alone means midnight.
  parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
  if (i < text.size()) {
    auto hour = digitsAt(text, i, 2);
    // Hours and minutes are both required, so "2025-01-01 10" fails.
    if (!hour || i >= text.size() || text[i] != ':') return std::nullopt;
    ++i;
    auto minute = digitsAt(text, i, 2);
    if (!minute || *hour > 23 || *minute > 59) return std::nullopt;
    parts.tm_hour = *hour;
    parts.tm_min = *minute;
    if (i < text.size() && text[i] == ':') {
      ++i;
      auto second = digitsAt(text, i, 2);
      // A value of 60 allows a leap second.
      if (!second || *second > 60) return std::nullopt;
      parts.tm_sec = *second;
      // A fraction of a second, as the JSON output writes times.
      if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
        size_t start = ++i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        // One to nine digits are allowed, so "46.Z" fails.
        if (i == start || i - start > 9) return std::nullopt;
        fraction = text.substr(start, i - start);
      }
    }
  } else if (!withDate) {
    return std::nullopt;
  }
  // The whole seconds and the fraction as one decimal number, read as the
  // double closest to it: the time an event's "at" holds when the fraction
  // is the one shown for it.
  auto withFraction = [&](double seconds) -> double {
    if (fraction.empty()) return seconds;
    // Before 2001 the fraction is added as a number, because the decimal-text join below needs a
    // non-negative whole.
    if (seconds < 0) return seconds + std::stod("0." + std::string(fraction));
    // Joins the whole seconds and the fraction as text, for example "757382400" and "123" into
    // 757382400.123. This is the same decimal text isoTime cut the milliseconds from, so a shown
    // time reads back as no later than the stored one.
    return std::stod(std::to_string(static_cast<int64_t>(seconds)) + "." + std::string(fraction));
  };
  // A zone: "Z" or "+HH:MM" / "-HH:MM" (with a date only); else local time.
  if (i < text.size()) {
    // A zone is accepted only after a full date, so "08:05Z" fails.
    if (!withDate) return std::nullopt;
    int offset = 0;
    // 'Z' must end the text, so "...Zulu" fails.
    if (text[i] == 'Z' && i + 1 == text.size()) {
      ++i;
    } else if (text[i] == '+' || text[i] == '-') {
      int sign = text[i] == '-' ? -1 : 1;
      ++i;
      auto hours = digitsAt(text, i, 2);
      // The colon is optional, so both "+01:00" and "-0230" are read.
      if (i < text.size() && text[i] == ':') ++i;
      auto minutes = digitsAt(text, i, 2);
      if (!hours || !minutes || i != text.size()) return std::nullopt;
      // The offset is subtracted from the clock time. 10:12:46+01:00 becomes 09:12:46 UTC, and
      // 10:12:46-02:30 becomes 12:42:46 UTC.
      offset = sign * (*hours * 3600 + *minutes * 60);
    } else {
      return std::nullopt;
    }
    // timegm reads the parts as UTC, unlike the local mktime path below.
    return withFraction(static_cast<double>(timegm(&parts)) - offset - clock::kReferenceOffset);
  }
  // -1 lets mktime pick summer or winter time for that date. In Berlin, 10:00 in July becomes
  // 08:00 UTC.
  parts.tm_isdst = -1;
  return withFraction(static_cast<double>(mktime(&parts)) - clock::kReferenceOffset);
}

double requireTime(std::string_view option, std::string_view text, double now) {
  std::optional<double> at = parseTime(text, now);
  if (!at) {
    // The message quotes the option and the text, and gives one example of each accepted form.
    throw Failure(std::string(option) + ": \"" + std::string(text) +
                  "\" is neither a time (such as \"2025-03-04 10:00\" or \"10:00\") nor a duration (such as "
                  "\"1h\")");
  }
  return *at;
}

std::string localTime(double at, bool withZone) {
  if (!std::isfinite(at)) return "(unknown time)";
  // The time is floored like isoTime's, so the second shown is never later than the stored one:
  // -0.5 shows as 2000-12-31 23:59:59.
  double unix = std::floor(at + clock::kReferenceOffset);
  if (unix < -1e15 || unix > 1e15) return "(unknown time)";
  time_t seconds = static_cast<time_t>(unix);
  tm parts{};
  if (localtime_r(&seconds, &parts) == nullptr) return "(unknown time)";
  char buffer[64];
  size_t length = strftime(buffer, sizeof buffer, withZone ? "%Y-%m-%d %H:%M:%S %Z" : "%Y-%m-%d %H:%M:%S", &parts);
  return std::string(buffer, length);
}

}  // namespace tavix::CaptureCtl
