/*
 * Checks that the compact stamp and the ISO text come out in UTC while TZ names a zone with
 * another offset; fixed moments pin exact texts, and the forms that read the clock are checked by
 * shape only.
 */
#include "client/utc_time.h"

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/temp_home.h"

namespace falvorn::test {
namespace {

using namespace client::detail;

std::chrono::system_clock::time_point at(std::time_t seconds, long micros) {
    return std::chrono::system_clock::from_time_t(seconds) + std::chrono::microseconds(micros);
}

TEST(TimeForms, CompactStampAndIsoTimeAreUtcWhateverTheZone) {
    // tzset() makes the C library reread TZ, so the new zone is in force before anything is
    // formatted.
    ScopedEnv zone("TZ", "Asia/Shanghai");
    ::tzset();
    const std::time_t moment = 1735787045;  // 2025-01-02 03:04:05 UTC
    EXPECT_EQ(_timestamp(at(moment, 678901)), "20250102T030405Z");
    EXPECT_EQ(client::iso_utc(at(moment, 678901)), "2025-01-02T03:04:05.678901Z");
    EXPECT_EQ(client::iso_utc(at(moment, 0)), "2025-01-02T03:04:05Z");
    // A single microsecond is zero-padded to six digits rather than trimmed.
    EXPECT_EQ(client::iso_utc(at(moment, 1)), "2025-01-02T03:04:05.000001Z");
    EXPECT_TRUE(has_form(_timestamp(), "########T######Z")) << _timestamp();
    const std::string now = client::iso_utc_now();
    // Either shape is accepted, since a reading that lands on a whole second drops the fraction,
    // as at(moment, 0) does above.
    EXPECT_TRUE(has_form(now, "####-##-##T##:##:##Z") || has_form(now, "####-##-##T##:##:##.######Z")) << now;
}

}  // namespace
}  // namespace falvorn::test
