// Time-point text of the JSON casts.
#include "VelkIo/json/casts.hpp"

#include <charconv>
#include <ctime>

namespace JSON {

namespace {

constexpr long long nanos_per_second = 1'000'000'000;

// Reads up to the end of [first, last) as std::from_chars reads an int: an optional '-',
// then digits up to the first other character; no digit reads as nothing.
std::optional<int> read_int(const char* first, const char* last) {
  int value = 0;
  auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc()) return std::nullopt;
  return value;
}

// Reads "%Y-%m-%dT%H:%M:%S" from the whole of `text`: a year of up to four digits, then
// month, day, hour, minute and second of one or two digits each, within their ranges.
bool read_date_time(std::string_view text, std::tm& fields) {
  const char* p = text.data();
  const char* const end = p + text.size();
  auto number = [&](int max_digits, int low, int high, int& out) {
    int value = 0, digits = 0;
    while (p != end && digits < max_digits && *p >= '0' && *p <= '9') {
      value = value * 10 + (*p++ - '0');
      ++digits;
    }
    out = value;
    return digits > 0 && value >= low && value <= high;
  };
  auto literal = [&](char c) { return p != end && *p++ == c; };
  int year = 0, month = 0;
  if (!number(4, 0, 9999, year) || !literal('-') || !number(2, 1, 12, month) ||
      !literal('-') || !number(2, 1, 31, fields.tm_mday) || !literal('T') ||
      !number(2, 0, 23, fields.tm_hour) || !literal(':') || !number(2, 0, 59, fields.tm_min) ||
      !literal(':') || !number(2, 0, 60, fields.tm_sec))
    return false;
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  return true;
}

// Seconds since the epoch of a UTC date and time, computed from the fields alone (days
// beyond the end of a month carry into the next month as they do for mktime).
long long utc_seconds(const std::tm& fields) {
  using namespace std::chrono;
  const year_month_day date{year{fields.tm_year + 1900},
                            month{static_cast<unsigned>(fields.tm_mon + 1)}, day{1}};
  const long long days = sys_days(date).time_since_epoch().count() + (fields.tm_mday - 1);
  return days * 86400 + fields.tm_hour * 3600LL + fields.tm_min * 60LL + fields.tm_sec;
}

// seconds * 10^9 + nanos, or nothing when it leaves the range of the time point.
std::optional<Time_Point> make_instant(long long seconds, long long nanos) {
  long long count;
  if (__builtin_mul_overflow(seconds, nanos_per_second, &count) ||
      __builtin_add_overflow(count, nanos, &count))
    return std::nullopt;
  return Time_Point(std::chrono::nanoseconds(count));
}

}  // namespace

std::string Value_Cast<Time_Point, 0>::from(Time_Point instant) {
  const long long count = instant.time_since_epoch().count();
  long long seconds = count / nanos_per_second;
  long long fraction = count % nanos_per_second;
  if (fraction < 0) {  // before 1970: round the seconds down, keep the fraction positive
    --seconds;
    fraction += nanos_per_second;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  long offset = 0;
  if (localtime_r(&t, &local)) {
    offset = local.tm_gmtoff;
    if (offset % 60 != 0) {
      // An offset of whole seconds (a local mean time, before standard zones): the text
      // carries only its whole minutes, so the time is written at those, and the text
      // still names the instant.
      offset -= offset % 60;
      const std::time_t shifted = t + offset;
      gmtime_r(&shifted, &local);
    }
  } else {
    gmtime_r(&t, &local);
  }
  char date[64];
  const std::size_t n = std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  const char sign = offset < 0 ? '-' : '+';
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("{}.{:09}{}{:02}:{:02}", std::string_view(date, n), fraction, sign,
                     minutes / 60, minutes % 60);
}

std::optional<Time_Point> Value_Cast<Time_Point, 0>::to_if(const Value& value) {
  auto* text_value = std::get_if<std::string>(&value);
  if (!text_value) return std::nullopt;
  const std::string& text = *text_value;

  std::tm fields{};
  if (!read_date_time(std::string_view(text).substr(0, 19), fields)) return std::nullopt;

  // The zone marker: the first '+', '-' or 'Z' from position 19 on.
  std::size_t marker = std::string::npos;
  if (text.size() >= 20) marker = text.find_first_of("+-Z", 19);

  // The fraction: the characters from position 20 up to the marker, read as an integer
  // (at most nine characters) and scaled to nanoseconds when fewer than nine.
  long long nanos = 0;
  if (text.size() >= 20 && marker != 19) {
    const std::size_t stop = marker == std::string::npos ? text.size() : marker;
    const std::size_t n = stop > 20 ? stop - 20 : 0;
    const char* first = text.data() + 20;
    nanos = read_int(first, first + std::min<std::size_t>(n, 9)).value_or(0);
    static constexpr long long scale[] = {1000000000, 100000000, 10000000, 1000000, 100000,
                                          10000,      1000,      100,      10};
    if (n <= 8) nanos *= scale[n];
  }

  // The offset in minutes: "Z", or a sign followed by "hh:mm" or "hhmm" to the end.
  std::optional<int> offset;
  if (marker != std::string::npos) {
    const char* p = text.data() + marker;
    const std::size_t rest = text.size() - marker - 1;
    if (*p == 'Z') {
      offset = 0;
    } else if ((rest == 5 && p[3] == ':') || rest == 4) {
      auto hours = read_int(p + 1, p + 3);
      auto minutes = rest == 5 ? read_int(p + 4, p + 6) : read_int(p + 3, p + 5);
      if (hours && minutes) offset = (*p == '-' ? -1 : 1) * (*hours * 60 + *minutes);
    }
  }

  if (!offset) {
    // No zone: the fields name a local time; the C library decides on daylight saving.
    fields.tm_isdst = -1;
    const std::time_t local = std::mktime(&fields);
    return make_instant(local, nanos);
  }
  // A zone: the instant follows from the fields and the offset, whatever the local zone.
  return make_instant(utc_seconds(fields) - *offset * 60LL, nanos);
}

}  // namespace JSON
