/*
 * Tests TimeUtils: duration text to seconds, strict option-time parsing, conversions between text
 * and microsecond timestamps in the process's local zone, time windows built from options,
 * timestamps found in log names and lines, rounding, and readable durations. Zone-dependent checks
 * run inside a ZoneGuard, which sets TZ and calls tzset. On destruction it restores the previous
 * TZ, or unsets it, so each zone lasts one loop iteration. Timestamps are integers in
 * microseconds, scaled by US.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "common/errors.hpp"
#include "common/tool/time_utils.hpp"

namespace time_utils_test {

using namespace vxdiag;

namespace {
// Sets the process time zone for one test and restores it afterwards.
class ZoneGuard {
public:
    // The old value is copied into old_ before setenv, since the pointer from getenv may not stay
    // valid once the variable changes.
    explicit ZoneGuard(const char* tz) {
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        // tzset makes the C library reread TZ; without it, local-time conversions may keep the
        // previous zone.
        tzset();
    }
    ~ZoneGuard() {
        // Restores the prior state exactly: the same value if TZ was set, otherwise no TZ at all.
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    // Tells an unset TZ apart from a set one; old_ means something only when this is true.
    bool had_ = false;
    std::string old_;
};

// One second in microseconds.
constexpr int64_t US = 1000000;
}  // namespace

TEST(TimeUtils, Durations) {
    // m, h and d scale by 60, 3600 and 86400, so '2d' is 2 * 86400 = 172800.
    EXPECT_EQ(TimeUtils::parse_time_length_to_sec("30m"), 1800);
    EXPECT_EQ(TimeUtils::parse_time_length_to_sec("1h"), 3600);
    EXPECT_EQ(TimeUtils::parse_time_length_to_sec("2d"), 172800);
    EXPECT_EQ(TimeUtils::parse_time_length_to_sec("0m"), 0);
    // Leading space and a minus sign are accepted: ' -5m' is -300.
    EXPECT_EQ(TimeUtils::parse_time_length_to_sec(" -5m"), -300);
    // Each of these may throw the format error. Only 'm5' may instead throw std::invalid_argument,
    // and returning normally fails the test.
    for (auto bad : {"30s", "30", "", "m5"}) {
        try {
            TimeUtils::parse_time_length_to_sec(bad);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument&) {
            EXPECT_STREQ(bad, "m5");  // the unit is tested first
        } catch (const VXDIAGException& e) {
            EXPECT_STREQ(e.what(), "time length must be format 'n'<m|h|d>") << bad;
        }
    }
    // The unit is valid but the number is not: non-digits, no digits, a fraction, or a value
    // beyond the integer range.
    for (auto bad : {"xm", "m", "1.5h", "99999999999999999999d"}) {
        EXPECT_THROW(TimeUtils::parse_time_length_to_sec(bad), std::invalid_argument) << bad;
    }
}

TEST(TimeUtils, StrictOptionTimes) {
    // Single-digit fields are read; the text is normalised on output.
    EXPECT_EQ(TimeUtils::format_datetime(TimeUtils::parse_time_str("2024-5-1 3:5:9")), "2024-05-01 03:05:09");
    // 29 February parses in a leap year; 2023-02-29 below is refused.
    EXPECT_EQ(TimeUtils::format_datetime(TimeUtils::parse_time_str("2024-02-29 23:59:59")), "2024-02-29 23:59:59");
    // Refused: out-of-range fields, a missing time, a 'T' separator, trailing text, a two-digit
    // year, empty and free text. parse_time_str names the text in its error, while
    // datetime_to_timestamp returns 0 for the same inputs.
    for (auto bad : {"2024-13-01 00:00:00", "2024-02-30 00:00:00", "2023-02-29 00:00:00", "2024-04-31 10:00:00",
                     "2024-01-01 24:00:00", "2024-01-01 00:60:00", "2024-01-01 00:00:60", "2024-01-01",
                     "2024-01-01T00:00:00", "2024-01-01 00:00:00x", "24-01-01 00:00:00", "", "yesterday"}) {
        try {
            TimeUtils::parse_time_str(bad);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), std::string("time option ") + bad + " must be formatted as \"%Y-%m-%d %H:%M:%S\"");
        }
        EXPECT_EQ(TimeUtils::datetime_to_timestamp(bad), 0) << bad;
    }
}

TEST(TimeUtils, LocalConversionsInTwoZones) {
    struct Zone {
        const char* tz;
        int64_t epoch_of_text;  // 2024-05-01 13:05:09 in that zone
    };
    // CST-8 is eight hours ahead of UTC, so the same wall-clock text is 8 * 3600 s earlier in
    // epoch time.
    for (Zone z : {Zone{"UTC0", 1714568709}, Zone{"CST-8", 1714568709 - 8 * 3600}}) {
        ZoneGuard g(z.tz);
        EXPECT_EQ(TimeUtils::datetime_to_timestamp("2024-05-01 13:05:09"), z.epoch_of_text * US) << z.tz;
        // A fraction is part of a second: '.5' adds 500000 us and '.000001' adds 1.
        EXPECT_EQ(TimeUtils::datetime_to_timestamp("2024-05-01 13:05:09.5"), z.epoch_of_text * US + 500000);
        EXPECT_EQ(TimeUtils::str_2_timestamp(Value("2024-05-01 13:05:09.000001")), z.epoch_of_text * US + 1);
        // The filename form drops the fraction: 999999 us later still reads 13:05:09.
        EXPECT_EQ(TimeUtils::timestamp_to_filename_time(z.epoch_of_text * US + 999999), "20240501130509");
        EXPECT_EQ(TimeUtils::timestamp_to_text(z.epoch_of_text * US), "2024-05-01 13:05:09");
        // The management console's UTC text is shown in the host's zone.
        EXPECT_EQ(TimeUtils::trans_datetime_utc_to_local("2024-05-01T20:00:00"),
                  std::string(z.tz) == "UTC0" ? "2024-05-01 20:00:00" : "2024-05-02 04:00:00");
    }
    // A numeric Value passes through unchanged. str_2_timestamp refuses text without a fraction,
    // though datetime_to_timestamp accepts it, and the UTC conversion requires the 'T' form.
    EXPECT_EQ(TimeUtils::str_2_timestamp(Value(42)), 42);
    EXPECT_THROW(TimeUtils::str_2_timestamp(Value("2024-05-01 13:05:09")), std::invalid_argument);
    EXPECT_THROW(TimeUtils::trans_datetime_utc_to_local("2024-05-01 20:00:00"), std::invalid_argument);
}

TEST(TimeUtils, WindowsInTwoZones) {
    // EST5EDT with M3.2.0 starts daylight time on the second Sunday of March, the day of these
    // texts, so 02:00 to 03:00 does not exist there.
    for (const char* tz : {"UTC0", "EST5EDT,M3.2.0,M11.1.0"}) {
        ZoneGuard g(tz);
        // Both ends given: the duration plays no part, and the single-digit 'to' text comes back
        // normalised.
        TimeWindow w = TimeUtils::get_time_window("2024-03-10 01:30:00", "2024-3-10 3:30:00", "30m");
        EXPECT_EQ(w.from_text, "2024-03-10 01:30:00");
        EXPECT_EQ(w.to_text, "2024-03-10 03:30:00");
        // Across the spring-forward gap of the second zone two wall-clock hours are one real hour.
        EXPECT_EQ(w.to_us - w.from_us, (std::string(tz) == "UTC0" ? 2 : 1) * 3600 * US) << tz;

        // With no ends the window ends one minute after now and starts the duration before now,
        // spanning 2 h + 60 s.
        int64_t before = time(nullptr);
        TimeWindow s = TimeUtils::get_time_window(std::nullopt, std::nullopt, "2h");
        int64_t after = time(nullptr);
        EXPECT_GE(s.to_us, (before + 60) * US);
        EXPECT_LE(s.to_us, (after + 60) * US);
        EXPECT_EQ(s.to_us - s.from_us, (2 * 3600 + 60) * US);
        EXPECT_EQ(s.to_text, TimeUtils::timestamp_to_text(s.to_us));
        // Only one end given: the since-window is used.
        EXPECT_EQ(TimeUtils::get_time_window("2024-01-01 00:00:00", std::nullopt, "1d").to_us -
                      TimeUtils::get_time_window("2024-01-01 00:00:00", std::nullopt, "1d").from_us,
                  (86400 + 60) * US);
    }
    // An impossible date throws std::invalid_argument, while a bad duration unit raises
    // VXDIAGException.
    EXPECT_THROW(TimeUtils::get_time_window("2024-02-30 00:00:00", "2024-03-01 00:00:00", "30m"), std::invalid_argument);
    EXPECT_THROW(TimeUtils::get_time_window(std::nullopt, std::nullopt, "30s"), VXDIAGException);
}

TEST(TimeUtils, LogNamesAndLines) {
    // The digits after the last dot are taken when there are 14, or 17 with milliseconds. Four
    // digits or a letter give empty.
    EXPECT_EQ(TimeUtils::extract_filename_time_from_log_name("vxserver.log.20221226231617"), "20221226231617");
    EXPECT_EQ(TimeUtils::extract_filename_time_from_log_name("vxserver.log.20221226231617123"), "20221226231617123");
    EXPECT_EQ(TimeUtils::extract_filename_time_from_log_name("vxserver.log"), "");
    EXPECT_EQ(TimeUtils::extract_filename_time_from_log_name("vxserver.log.2022"), "");
    EXPECT_EQ(TimeUtils::extract_filename_time_from_log_name("trace.log.2022122623161x"), "");
    EXPECT_EQ(TimeUtils::filename_time_to_datetime("20221226231617"), "2022-12-26 23:16:17");
    EXPECT_EQ(TimeUtils::filename_time_to_datetime(""), "");

    struct Case {
        const char* line;
        const char* want;
    };
    // A date-time may sit anywhere in a line, bracketed or not. Fractions after '.' or ',' are
    // dropped and single-digit fields are padded. The impossible bracketed date is passed over for
    // the later valid one, and a time cut short in its seconds gives empty.
    for (Case c : {
             Case{"[2022-12-26 23:16:17.123456] INFO  [SERVER] start (server.cpp:10) [1][Y0-0]", "2022-12-26 23:16:17"},
             Case{"[2022-12-26 23:16:17] WARN  [PROXY] a line long enough to pass", "2022-12-26 23:16:17"},
             Case{"[2022-1-6 3:16:17.1] WARN  [PROXY] single-digit fields in here", "2022-01-06 03:16:17"},
             Case{"2022-12-26 23:16:17,123 INFO migration service started ok", "2022-12-26 23:16:17"},
             Case{"x 2022-12-26 23:16:17", "2022-12-26 23:16:17"},
             Case{"thread 7 at 2021-01-02 03:04:05.7 blocked on [lock] waiting", "2021-01-02 03:04:05"},
             Case{"[2022-02-30 23:16:17.123456] a bad bracketed date 2022-02-28 01:02:03", "2022-02-28 01:02:03"},
             Case{"no time in this line at all, none whatsoever", ""},
             Case{"", ""},
             Case{"2022-12-26 23:16:1", ""},
         }) {
        EXPECT_EQ(TimeUtils::extract_time_from_log_file_text(c.line), c.want) << c.line;
    }
}

TEST(TimeUtils, RoundingAndReadableDurations) {
    // The time is 869993 us past second 21. Offset 0 drops the fraction; offsets 1 and -1 then
    // step one unit of the chosen size.
    DateTime dt{2022, 7, 26, 17, 38, 21, 869993};
    EXPECT_EQ(TimeUtils::get_time_rounding(dt), "2022-07-26 17:38:21");
    EXPECT_EQ(TimeUtils::get_time_rounding(dt, 1), "2022-07-26 17:38:22");
    EXPECT_EQ(TimeUtils::get_time_rounding(dt, -1), "2022-07-26 17:38:20");
    EXPECT_EQ(TimeUtils::get_time_rounding(dt, 0, "min"), "2022-07-26 17:38:00");
    EXPECT_EQ(TimeUtils::get_time_rounding(dt, 0, "hour"), "2022-07-26 17:00:00");
    // 'days' clears the time of day and steps across month and leap-day boundaries: 1 March 2024
    // less one day is 29 February.
    EXPECT_EQ(TimeUtils::get_time_rounding(dt, -1, "days"), "2022-07-25 00:00:00");
    EXPECT_EQ(TimeUtils::get_time_rounding(DateTime{2024, 3, 1, 0, 0, 5, 0}, -1, "days"), "2024-02-29 00:00:00");
    // One second past the end of the year carries into the next year.
    EXPECT_EQ(TimeUtils::get_time_rounding(DateTime{2023, 12, 31, 23, 59, 59, 0}, 1, "s"), "2024-01-01 00:00:00");
    // An unknown unit returns the time unchanged, fraction included, whatever the offset.
    EXPECT_EQ(TimeUtils::get_time_rounding(dt, 3, "week"), "2022-07-26 17:38:21.869993");

    // Durations in microseconds get a unit by size with three decimals: 1500 is 1.500 ms. Under
    // 1000 prints as an integer in μs, 0 prints as '0', and -1 prints as NO_END.
    EXPECT_EQ(TimeUtils::trans_time(86400000000LL), "1.000 d");
    EXPECT_EQ(TimeUtils::trans_time(1500000), "1.500 s");
    EXPECT_EQ(TimeUtils::trans_time(1500), "1.500 ms");
    EXPECT_EQ(TimeUtils::trans_time(999), "999 μs");
    EXPECT_EQ(TimeUtils::trans_time(0), "0");
    EXPECT_EQ(TimeUtils::trans_time(-1), "NO_END");
}

}  // namespace time_utils_test
