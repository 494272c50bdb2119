#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "platform/plist.h"

namespace falvorn {
namespace {

// The macOS bundle's Info.plist, generated from its template by the build.
platform::Json info_plist() {
    return platform::read_plist_file(FALVORN_INFO_PLIST);
}

std::string text_of(const platform::Json& plist, const std::string& key) {
    const auto it = plist.find(key);
    return it != plist.end() && it->is_string() ? it->get<std::string>() : std::string();
}

TEST(InfoPlist, ParsesAsAPropertyListWithTheBundleKeys) {
    const platform::Json plist = info_plist();
    ASSERT_TRUE(plist.is_object());
    struct Case {
        std::string key;
        std::string expected;
    };
    const Case cases[] = {
        {"CFBundleIdentifier", "com.falvorn.client"},
        {"CFBundleExecutable", "falvorn_client"},
        {"CFBundlePackageType", "APPL"},
        {"CFBundleShortVersionString", FALVORN_VERSION},
        {"CFBundleVersion", FALVORN_VERSION},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of(plist, c.key), c.expected) << c.key;
    }
    // Apple Silicon needs macOS 11 at least; the value is a dotted version macOS can compare.
    const std::string minimum = text_of(plist, "LSMinimumSystemVersion");
    ASSERT_TRUE(std::regex_match(minimum, std::regex(R"(\d+\.\d+(\.\d+)?)"))) << minimum;
    EXPECT_GE(std::stoi(minimum), 11);
    EXPECT_EQ(plist.value("NSHighResolutionCapable", false), true);
}

TEST(InfoPlist, ExplainsTheAppleEventsToBothScriptedApplications) {
    // Without this key macOS refuses the osascript calls to System Events and Terminal outright.
    const std::string reason = text_of(info_plist(), "NSAppleEventsUsageDescription");
    EXPECT_NE(reason.find("System Events"), std::string::npos) << reason;
    EXPECT_NE(reason.find("Terminal"), std::string::npos) << reason;
}

}  // namespace
}  // namespace falvorn
