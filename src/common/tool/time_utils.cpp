/*
 * Reads, converts and formats wall-clock times for command options and log files. Text is parsed
 * by one strict reader, parse_dt, into a DateTime. Conversions to and from microsecond timestamps
 * go through the host's local zone via fork_safe_mktime and fork_safe_localtime, while calendar
 * arithmetic such as rounding uses zone-free day counts from days_from_civil and civil_from_days.
 * Duration texts like "30m" become seconds, and get_time_window combines these pieces into a
 * from/to pair, either from two explicit times or from a look-back measured from now.
 */
#include "common/tool/time_utils.hpp"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "common/errors.hpp"
#include "common/io/fork_safe.hpp"
#include "common/tool/echoed_value.hpp"

namespace vxdiag {

namespace {

// Microseconds per second.
constexpr int64_t US = 1000000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12; read_field bounds the month before any call here.
int days_in_month(int y, int m) {
    static constexpr int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : d[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so the leap day falls at the year's end; eras are 400-year cycles
    // of 146097 days, floored for negative years. Example for 1970-01-01: y 1969, era 4, yoe 369,
    // doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int& y, int& m, int& d) {
    // Inverse of days_from_civil, with the same March-based year and floored eras; z = 0 gives
    // 1970-01-01.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the next civil year in the March-based count, hence the + (m
    // <= 2).
    y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

// Zone-free seconds of a calendar time, for calendar arithmetic.
int64_t naive_seconds(const DateTime& dt) {
    // No zone or DST applies here: every day is exactly 86400 seconds.
    return days_from_civil(dt.year, static_cast<unsigned>(dt.month), static_cast<unsigned>(dt.day)) * 86400 +
           dt.hour * 3600 + dt.minute * 60 + dt.second;
}

DateTime from_naive_seconds(int64_t s, int microsecond = 0) {
    // Floor division keeps rest in 0..86399 for negative input: s = -1 gives day -1 and rest
    // 86399, which is 23:59:59 on the day before the epoch.
    int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
    int64_t rest = s - days * 86400;
    DateTime dt;
    civil_from_days(days, dt.year, dt.month, dt.day);
    dt.hour = static_cast<int>(rest / 3600);
    dt.minute = static_cast<int>(rest % 3600 / 60);
    dt.second = static_cast<int>(rest % 60);
    dt.microsecond = microsecond;
    return dt;
}

// Reads 1..max_digits digits at `pos` into `out`, within [lo, hi].
bool read_field(std::string_view s, size_t& pos, int max_digits, int lo, int hi, int& out) {
    // Stops at the first non-digit or after max_digits, so "7" and "07" both read 7; zero digits
    // or a value outside [lo, hi] fails, with pos already moved.
    int v = 0, n = 0;
    while (pos < s.size() && n < max_digits && is_digit(s[pos])) {
        v = v * 10 + (s[pos] - '0');
        ++pos;
        ++n;
    }
    if (n == 0 || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
    if (pos < s.size() && s[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

enum class Fraction { None, Required };

// Strict reader of "Y-m-d<sep>H:M:S[.f]": exactly four year digits, one or
// two digits for the other fields, real calendar dates only.
std::optional<DateTime> parse_dt(std::string_view s, char sep, Fraction frac) {
    DateTime dt;
    size_t pos = 0;
    // The year must be exactly four digits and at least 1, so "0000" fails; a fifth digit fails at
    // the following '-'.
    if (s.size() < 4) return std::nullopt;
    for (int i = 0; i < 4; ++i) {
        if (!is_digit(s[i])) return std::nullopt;
    }
    dt.year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
    pos = 4;
    if (dt.year < 1) return std::nullopt;
    if (!expect(s, pos, '-') || !read_field(s, pos, 2, 1, 12, dt.month) || !expect(s, pos, '-') ||
        !read_field(s, pos, 2, 1, 31, dt.day))
        return std::nullopt;
    // Rejects days the month lacks, such as 31 in April, or 29 in February of a non-leap year.
    if (dt.day > days_in_month(dt.year, dt.month)) return std::nullopt;
    // A blank separator accepts any run of spaces and tabs, at least one; any other separator must
    // appear exactly once.
    if (sep == ' ') {
        size_t start = pos;
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
        if (pos == start) return std::nullopt;
    } else if (!expect(s, pos, sep)) {
        return std::nullopt;
    }
    if (!read_field(s, pos, 2, 0, 23, dt.hour) || !expect(s, pos, ':') || !read_field(s, pos, 2, 0, 59, dt.minute) ||
        !expect(s, pos, ':') || !read_field(s, pos, 2, 0, 59, dt.second))
        return std::nullopt;
    if (frac == Fraction::Required) {
        if (!expect(s, pos, '.')) return std::nullopt;
        // One to six fraction digits, scaled to microseconds: ".5" gives 500000 and ".123" gives
        // 123000. A seventh digit is left unread and fails the end check.
        int v = 0, n = 0;
        while (pos < s.size() && n < 6 && is_digit(s[pos])) {
            v = v * 10 + (s[pos++] - '0');
            ++n;
        }
        if (n == 0) return std::nullopt;
        for (; n < 6; ++n) v *= 10;
        dt.microsecond = v;
    }
    // Trailing text of any kind makes the whole string invalid.
    if (pos != s.size()) return std::nullopt;
    return dt;
}

// Python-style whole number: blanks around, optional sign, digits.
std::optional<int64_t> parse_whole(std::string_view s) {
    // Blanks around the number are trimmed before the sign is taken.
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    s = s.substr(b, e - b);
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Overflow and any leftover non-digit both fail.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return neg ? -v : v;
}

}  // namespace

namespace {
// Set to the current time during static initialisation; atomic so that setting and reading may
// happen on different threads.
std::atomic<int64_t> g_program_start{TimeUtils::get_current_us_timestamp()};
}  // namespace

void TimeUtils::set_program_start_us(int64_t us) { g_program_start.store(us); }
int64_t TimeUtils::program_start_us() { return g_program_start.load(); }

int64_t TimeUtils::get_current_us_timestamp() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Nanoseconds are truncated to whole microseconds.
    return static_cast<int64_t>(ts.tv_sec) * US + ts.tv_nsec / 1000;
}

int64_t TimeUtils::parse_time_length_to_sec(std::string_view text) {
    int64_t unit = 0;
    // Empty text or an unknown last character throws VXDIAGException before the count is examined.
    char u = text.empty() ? '\0' : text.back();
    if (u == 'm') unit = 60;
    else if (u == 'h') unit = 3600;
    else if (u == 'd') unit = 86400;
    else throw VXDIAGException("time length must be format 'n'<m|h|d>");
    auto count = parse_whole(text.substr(0, text.size() - 1));
    // The bounds keep count * unit within int64_t; a bad or overflowing count throws
    // std::invalid_argument. Example: "90m" gives 5400 and "-2h" gives -7200.
    if (!count || *count > INT64_MAX / unit || *count < INT64_MIN / unit)
        throw std::invalid_argument(fmt::format("invalid time length count: '{}'", echoed(text.substr(0, text.size() - 1))));
    return *count * unit;
}

int64_t TimeUtils::since_to_sec(std::string_view text, std::string_view option) {
    const std::string shown = fmt::format("{0} {1}", option, echoed(text));
    char u = text.empty() ? '\0' : text.back();
    if (u != 'm' && u != 'h' && u != 'd')
        throw VXDIAGInvalidArgs(fmt::format("{0}: the format must be 'n'<m|h|d>, such as 30m, 2h or 1d", shown));
    auto count = parse_whole(text.substr(0, text.size() - 1));
    if (!count) throw VXDIAGInvalidArgs(fmt::format("{0}: the count must be a whole number", shown));
    const int64_t unit = u == 'm' ? 60 : u == 'h' ? 3600 : 86400;
    const int64_t now = static_cast<int64_t>(time(nullptr));
    // Keeps now - result within 0..now: the count may not be negative, and the window may reach
    // back no further than the epoch. Example: "2h" gives 7200.
    if (*count < 0 || *count > now / unit)
        throw VXDIAGInvalidArgs(
            fmt::format("{0}: out of range, the window must start between 1970-01-01 00:00:00 and now", shown));
    return *count * unit;
}

std::optional<DateTime> TimeUtils::parse_option_time(std::string_view text) {
    return parse_dt(text, ' ', Fraction::None);
}

std::optional<DateTime> TimeUtils::parse_fine_time(std::string_view text) {
    return parse_dt(text, ' ', Fraction::Required);
}

int64_t TimeUtils::datetime_to_us(const DateTime& dt) {
    std::tm t{};
    t.tm_year = dt.year - 1900;
    t.tm_mon = dt.month - 1;
    t.tm_mday = dt.day;
    t.tm_hour = dt.hour;
    t.tm_min = dt.minute;
    t.tm_sec = dt.second;
    // -1 lets the local zone's rules decide whether DST is in effect.
    t.tm_isdst = -1;
    time_t s = fork_safe_mktime(&t);
    // Microseconds are added after the whole-second conversion.
    return static_cast<int64_t>(s) * US + dt.microsecond;
}

DateTime TimeUtils::timestamp_to_datetime(int64_t us) {
    // Floored seconds keep microsecond in 0..999999: us = -1 gives sec -1 and microsecond 999999.
    int64_t sec = us >= 0 ? us / US : -((-us + US - 1) / US);
    time_t s = static_cast<time_t>(sec);
    std::tm t = fork_safe_localtime(s);
    DateTime dt;
    dt.year = t.tm_year + 1900;
    dt.month = t.tm_mon + 1;
    dt.day = t.tm_mday;
    dt.hour = t.tm_hour;
    dt.minute = t.tm_min;
    dt.second = t.tm_sec;
    dt.microsecond = static_cast<int>(us - sec * US);
    return dt;
}

std::string TimeUtils::format_datetime(const DateTime& dt) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", dt.year, dt.month, dt.day, dt.hour, dt.minute,
                       dt.second);
}

std::string TimeUtils::format_datetime_fine(const DateTime& dt) {
    return fmt::format("{}.{:06}", format_datetime(dt), dt.microsecond);
}

std::string TimeUtils::timestamp_to_text(int64_t us) { return format_datetime(timestamp_to_datetime(us)); }

int64_t TimeUtils::datetime_to_timestamp(std::string_view text) {
    // Texts longer than the 19 characters of "YYYY-mm-dd HH:MM:SS" must carry a fraction; text
    // that does not parse gives 0.
    auto dt = text.size() > 19 ? parse_fine_time(text) : parse_option_time(text);
    return dt ? datetime_to_us(*dt) : 0;
}

std::string TimeUtils::trans_datetime_utc_to_local(std::string_view text) {
    // 'T' must separate date and time exactly once, and no fraction or zone suffix is accepted.
    auto dt = parse_dt(text, 'T', Fraction::None);
    if (!dt) throw std::invalid_argument(fmt::format("time {} does not match format '%Y-%m-%dT%H:%M:%S'", text));
    // The console's text is UTC: the seconds since the epoch, shown in the host's zone.
    return format_datetime(timestamp_to_datetime(naive_seconds(*dt) * 1000000LL));
}

std::string TimeUtils::timestamp_to_filename_time(int64_t us) {
    DateTime dt = timestamp_to_datetime(us);
    // Fourteen digits of local time, ordered year, month, day, hour, minute, second.
    return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second);
}

DateTime TimeUtils::parse_time_str(std::string_view text) {
    auto dt = parse_option_time(text);
    if (!dt) throw std::invalid_argument(fmt::format("time option {} must be formatted as \"{}\"", text, OPTION_FORMAT));
    return *dt;
}

std::string TimeUtils::filename_time_to_datetime(std::string_view text) {
    if (text.empty()) return "";
    // Fixed offsets with no checks: text shorter than 14 characters leaves the missing fields
    // empty, and characters past 14 are ignored.
    auto part = [&](size_t b, size_t n) { return b < text.size() ? text.substr(b, n) : std::string_view(); };
    return fmt::format("{}-{}-{} {}:{}:{}", part(0, 4), part(4, 2), part(6, 2), part(8, 2), part(10, 2), part(12, 2));
}

std::string TimeUtils::extract_filename_time_from_log_name(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return "";
    std::string_view tail = name.substr(dot + 1);
    // Needs at least 14 characters after the last dot, all of them digits; the whole tail is
    // returned, even when it is longer.
    if (tail.size() < 14) return "";
    for (char c : tail) {
        if (!is_digit(c)) return "";
    }
    return std::string(tail);
}

std::string TimeUtils::extract_time_from_log_file_text(std::string_view line) {
    // Lines longer than 27 characters try the leading stamp first, taken from inside a leading
    // "[...]" or from before the first ','. A fraction after '.' is cut off, and a stamp that
    // parses is reformatted with two-digit fields.
    if (line.size() > 27) {
        std::string_view t;
        bool have = true;
        if (line[0] == '[') {
            size_t close = line.find(']');
            if (close == std::string_view::npos) have = false;
            else t = line.substr(1, close - 1);
        } else {
            t = line.substr(0, line.find(','));
        }
        if (have) {
            size_t dot = t.find('.');
            if (dot != std::string_view::npos) t = t.substr(0, dot);
            if (auto dt = parse_option_time(t)) return format_datetime(*dt);
        }
    }
    // First valid "dddd-dd-dd dd:dd:dd" anywhere in the line.
    static constexpr char shape[] = "0000-00-00 00:00:00";
    const size_t n = line.size();
    if (n < 19) return "";
    const char* base = line.data();
    // The hyphen sits at index 4 of the shape, so the search starts at 4 and each candidate begins
    // four bytes before the hit.
    size_t from = 4;
    while (from + 15 <= n) {
        // Searches only up to index n - 15, so the 19-character shape starting at p - 4 fits
        // inside the line.
        const void* hit = memchr(base + from, '-', n - 15 - from + 1);
        if (!hit) break;
        size_t p = static_cast<const char*>(hit) - base;
        size_t start = p - 4;
        bool ok = true;
        for (size_t k = 0; k < 19 && ok; ++k) {
            char c = base[start + k];
            ok = shape[k] == '0' ? is_digit(c) : c == shape[k];
        }
        // A shape holding an impossible date (02-30) is no time; look further.
        if (ok && parse_option_time(line.substr(start, 19))) return std::string(line.substr(start, 19));
        // The next search starts just past this hyphen, so overlapping candidates are still tried.
        from = p + 1;
    }
    return "";
}

std::string TimeUtils::get_time_rounding(const DateTime& dt, int64_t step, std::string_view level) {
    int64_t unit;
    // An unknown level returns the time unrounded, with microseconds shown only when they are
    // non-zero.
    if (level == "s") unit = 1;
    else if (level == "min") unit = 60;
    else if (level == "hour") unit = 3600;
    else if (level == "days") unit = 86400;
    else return dt.microsecond ? format_datetime_fine(dt) : format_datetime(dt);
    int64_t s = naive_seconds(dt);
    // Floors to a multiple of unit, negative seconds included, and drops microseconds. Example:
    // level "hour" and step 1 at 10:47:30 cut to 10:00:00 and give 11:00:00 of the same day.
    int64_t cut = s - (((s % unit) + unit) % unit);
    return format_datetime(from_naive_seconds(cut + step * unit));
}

std::string TimeUtils::trans_time(int64_t us) {
    // Negative means no end, and zero prints bare; otherwise the largest unit not above us is
    // used, with three decimals: 90000000 gives "1.500 m" and 999 gives "999 μs".
    if (us < 0) return "NO_END";
    if (us == 0) return "0";
    static const std::pair<int64_t, const char*> units[] = {
        {86400000000LL, "d"}, {3600000000LL, "h"}, {60000000LL, "m"}, {1000000LL, "s"}, {1000LL, "ms"}};
    for (const auto& [size, name] : units) {
        if (us >= size) return fmt::format("{:.3f} {}", static_cast<double>(us) / static_cast<double>(size), name);
    }
    return fmt::format("{} μs", us);
}

int64_t TimeUtils::str_2_timestamp(std::string_view text) {
    auto dt = parse_fine_time(text);
    if (!dt) throw std::invalid_argument(fmt::format("time {} does not match format '%Y-%m-%d %H:%M:%S.%f'", text));
    return datetime_to_us(*dt);
}

int64_t TimeUtils::str_2_timestamp(const Value& value) {
    // Integers are taken as timestamps as they are; strings need the fractional format; any other
    // kind throws.
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_string()) return str_2_timestamp(std::string_view(value.get_ref<const std::string&>()));
    throw std::invalid_argument(fmt::format("cannot read a timestamp from {}", value_text(value)));
}

TimeWindow TimeUtils::get_time_window(const std::optional<std::string>& from_text,
                                      const std::optional<std::string>& to_text, std::string_view since) {
    TimeWindow w;
    // With both bounds non-empty, each is parsed strictly, throwing on bad text, and read as local
    // time; the two are used in the order given.
    if (from_text && to_text && !from_text->empty() && !to_text->empty()) {
        DateTime from = parse_time_str(*from_text);
        DateTime to = parse_time_str(*to_text);
        w.from_us = datetime_to_us(from);
        w.to_us = datetime_to_us(to);
        w.from_text = format_datetime(from);
        w.to_text = format_datetime(to);
        return w;
    }
    // Otherwise the window runs from `since` before now to one minute past now, both in whole
    // seconds.
    int64_t secs = since_to_sec(since);
    int64_t now = static_cast<int64_t>(time(nullptr));
    w.from_us = (now - secs) * US;
    w.to_us = (now + 60) * US;
    w.from_text = timestamp_to_text(w.from_us);
    w.to_text = timestamp_to_text(w.to_us);
    return w;
}

}  // namespace vxdiag
