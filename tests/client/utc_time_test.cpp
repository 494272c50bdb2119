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

// Whether `text` has the shape of `form`, where each '#' stands for one digit and every other character
// for itself (GoogleTest's regular expressions on Windows have no character classes).
bool has_form(const std::string& text, std::string_view form) {
    if (text.size() != form.size()) {
        return false;
    }
    for (std::size_t i = 0; i < form.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (form[i] == '#' ? !digit : text[i] != form[i]) {
            return false;
        }
    }
    return true;
}

std::chrono::system_clock::time_point at(std::time_t seconds, long micros) {
    return std::chrono::system_clock::from_time_t(seconds) + std::chrono::microseconds(micros);
}

TEST(TimeForms, CompactStampAndIsoTimeAreUtcWhateverTheZone) {
    ScopedEnv zone("TZ", "Asia/Shanghai");
    ::tzset();
    const std::time_t moment = 1735787045;  // 2025-01-02 03:04:05 UTC
    EXPECT_EQ(_timestamp(at(moment, 678901)), "20250102T030405Z");
    EXPECT_EQ(client::iso_utc(at(moment, 678901)), "2025-01-02T03:04:05.678901Z");
    EXPECT_EQ(client::iso_utc(at(moment, 0)), "2025-01-02T03:04:05Z");
    EXPECT_EQ(client::iso_utc(at(moment, 1)), "2025-01-02T03:04:05.000001Z");
    EXPECT_TRUE(has_form(_timestamp(), "########T######Z")) << _timestamp();
    const std::string now = client::iso_utc_now();
    EXPECT_TRUE(has_form(now, "####-##-##T##:##:##Z") || has_form(now, "####-##-##T##:##:##.######Z")) << now;
}

}  // namespace
}  // namespace falvorn::test
