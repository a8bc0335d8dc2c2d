#pragma once
// Times as the program exchanges them: whole microseconds since the epoch in
// memory, "%Y-%m-%d %H:%M:%S" text in options and messages, "%Y%m%d%H%M%S" in
// file names. Text is local time of the control host unless stated.
//
// Failure kinds: a "value failure" is std::invalid_argument; the duration
// unit failure is VXDIAGException.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace vxdiag {

// A calendar time without a zone (what the option text denotes).
struct DateTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, microsecond = 0;
    bool operator==(const DateTime&) const = default;
};

// A gathering window, both ends as timestamps and as option time text.
struct TimeWindow {
    int64_t from_us = 0;
    int64_t to_us = 0;
    std::string from_text;
    std::string to_text;
};

class TimeUtils {
public:
    static constexpr const char* OPTION_FORMAT = "%Y-%m-%d %H:%M:%S";

    static int64_t get_current_us_timestamp();

    // When the program started: set once by the entry point (before that,
    // the time the library was loaded). Texts that show "the program's start"
    // use it, so every listing of one run shows the same time.
    static void set_program_start_us(int64_t us);
    static int64_t program_start_us();

    // "30m", "2h", "1d" -> seconds. Unit other than m/h/d (tested first):
    // VXDIAGException "time length must be format 'n'<m|h|d>"; count not a
    // whole number: value failure.
    static int64_t parse_time_length_to_sec(std::string_view text);
    // A --since value as seconds for a window ending now: the checks of
    // parse_time_length_to_sec, then a span that reaches back no further
    // than 1970. Every refusal is VXDIAGInvalidArgs naming `option` and the
    // value ("--since 1e3m: the count must be a whole number").
    static int64_t since_to_sec(std::string_view text, std::string_view option = "--since");

    // Option time text, or fine text ("....%S.%f") when longer than 19
    // characters, as local time; 0 when the text is no valid time.
    static int64_t datetime_to_timestamp(std::string_view text);

    // "%Y-%m-%dT%H:%M:%S" UTC -> option text in the local time zone.
    static std::string trans_datetime_utc_to_local(std::string_view text);

    // Local "%Y%m%d%H%M%S" of the timestamp's whole second (never rounded up).
    static std::string timestamp_to_filename_time(int64_t us);

    // Strict option time text; value failure "time option {0} must be
    // formatted as "%Y-%m-%d %H:%M:%S"". Single-digit fields are accepted,
    // impossible dates (2024-02-30) are refused, never moved to another day.
    static DateTime parse_time_str(std::string_view text);

    // "20221226231617" -> "2022-12-26 23:16:17" by slicing; "" for "".
    static std::string filename_time_to_datetime(std::string_view text);

    // The rotation stamp after the last "." of a log file name when it is at
    // least 14 ASCII digits; else "".
    static std::string extract_filename_time_from_log_name(std::string_view name);

    // The time of one log line as option text, or "" when it has none.
    static std::string extract_time_from_log_file_text(std::string_view line);

    // Cuts `dt` to the start of its second/minute/hour/day ("s", "min",
    // "hour", "days") and moves it by `step` such units. Another level gives
    // the input unchanged as text.
    static std::string get_time_rounding(const DateTime& dt, int64_t step = 0, std::string_view level = "s");

    // Readable duration of `us` microseconds ("1.500 s", "999 μs", "NO_END").
    static std::string trans_time(int64_t us);

    // A whole number passes through; text must be fine time text (fraction
    // required), read as local time. Anything else: value failure.
    static int64_t str_2_timestamp(const Value& value);
    static int64_t str_2_timestamp(std::string_view text);

    // The window of a gathering: from `from_text` to `to_text` when both are
    // given (strict option time text, value failure otherwise), else from now
    // minus `since` (a duration text) to now plus one minute.
    static TimeWindow get_time_window(const std::optional<std::string>& from_text,
                                      const std::optional<std::string>& to_text, std::string_view since);

    // Conversions used by the operations above and their callers.
    static std::string format_datetime(const DateTime& dt);       // option text
    static std::string format_datetime_fine(const DateTime& dt);  // with ".%f" (six digits)
    static DateTime timestamp_to_datetime(int64_t us);            // local
    static int64_t datetime_to_us(const DateTime& dt);            // local
    static std::string timestamp_to_text(int64_t us);             // local option text
    // Strict readers: nullopt when the text is not exactly that form.
    static std::optional<DateTime> parse_option_time(std::string_view text);
    static std::optional<DateTime> parse_fine_time(std::string_view text);
};

}  // namespace vxdiag
