/*
 * Formats system-clock times in UTC as the compact backup stamp and as the ISO time. Both pass
 * through strftime, reading fields that utc_parts computes from the chrono calendar.
 */
#include "client/utc_time.h"

#include <cstdio>
#include <ctime>

namespace falvorn::client {

namespace {

// The date and time fields that strftime reads for the stamps below, from the calendar of <chrono>
// (gmtime_r is not on every system).
std::tm utc_parts(std::chrono::system_clock::time_point when) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
    // floor, not truncation, keeps of_day in 0..86399 for times before the epoch too. One second
    // before it falls on the previous day, with of_day 86399.
    const auto day = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day date(day);
    const long long of_day = (seconds - day).count();
    std::tm parts{};
    parts.tm_year = static_cast<int>(date.year()) - 1900;
    parts.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    parts.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    // Example: of_day 3725 gives 01:02:05. Fields that the formats here do not read stay zero.
    parts.tm_hour = static_cast<int>(of_day / 3600);
    parts.tm_min = static_cast<int>(of_day / 60 % 60);
    parts.tm_sec = static_cast<int>(of_day % 60);
    return parts;
}

}  // namespace

std::string detail::_timestamp() {
    return _timestamp(std::chrono::system_clock::now());
}

std::string detail::_timestamp(std::chrono::system_clock::time_point when) {
    std::tm parts = utc_parts(when);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

std::string iso_utc_now() {
    return iso_utc(std::chrono::system_clock::now());
}

std::string iso_utc(std::chrono::system_clock::time_point when) {
    std::tm parts = utc_parts(when);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::string result = text;
    // After flooring to whole seconds, this is the part below a second. For example, .25 s gives
    // 250000, printed as ".250000"; anything below a microsecond is dropped.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                      when - std::chrono::floor<std::chrono::seconds>(when))
                      .count();
    if (micros != 0) {
        char fraction[32];
        std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
        result += fraction;
    }
    return result + "Z";
}

}  // namespace falvorn::client
