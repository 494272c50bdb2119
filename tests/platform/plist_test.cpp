#include "platform/plist.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "tests/support/temp_home.h"

namespace falvorn::platform {
namespace {

// The shape hdiutil and Info.plist files use: nested dicts and arrays, keys not in sorted order.
constexpr const char* XML_FIXTURE = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>system-entities</key>
	<array>
		<dict>
			<key>dev-entry</key>
			<string>/dev/disk4s1</string>
			<key>mount-point</key>
			<string>/Volumes/Codex Installer</string>
			<key>potentially-mountable</key>
			<true/>
		</dict>
		<dict>
			<key>dev-entry</key>
			<string>/dev/disk4</string>
			<key>potentially-mountable</key>
			<false/>
		</dict>
	</array>
	<key>CFBundleName</key>
	<string>安装器 &amp; Co</string>
	<key>count</key>
	<integer>42</integer>
	<key>offset</key>
	<integer>-7</integer>
	<key>ratio</key>
	<real>1.5</real>
	<key>created</key>
	<date>2024-01-02T03:04:05Z</date>
	<key>blob</key>
	<data>aGVsbG8=</data>
	<key>empty</key>
	<array/>
</dict>
</plist>
)";

const Json& expected_fixture() {
    static const Json expected = Json::parse(R"({
        "system-entities": [
            {"dev-entry": "/dev/disk4s1", "mount-point": "/Volumes/Codex Installer",
             "potentially-mountable": true},
            {"dev-entry": "/dev/disk4", "potentially-mountable": false}
        ],
        "CFBundleName": "安装器 & Co",
        "count": 42,
        "offset": -7,
        "ratio": 1.5,
        "created": "2024-01-02T03:04:05Z",
        "blob": "aGVsbG8=",
        "empty": []
    })");
    return expected;
}

std::string to_binary(const std::string& xml) {
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
    EXPECT_NE(root, nullptr);
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    std::string out(bytes, length);
    plist_to_bin_free(bytes);
    plist_free(root);
    return out;
}

TEST(Plist, XmlBecomesJsonInKeyOrder) {
    const Json parsed = parse_plist(XML_FIXTURE);
    EXPECT_EQ(parsed, expected_fixture());
    EXPECT_EQ(parsed.dump(), expected_fixture().dump());  // ordered_json compares order too; be explicit
    EXPECT_TRUE(parsed["count"].is_number_integer());
    EXPECT_TRUE(parsed["ratio"].is_number_float());
}

TEST(Plist, BinaryGivesTheSameJson) {
    const std::string binary = to_binary(XML_FIXTURE);
    ASSERT_EQ(binary.substr(0, 8), "bplist00");
    EXPECT_EQ(parse_plist(binary), expected_fixture());
}

TEST(Plist, BinaryDataKeepsEveryByte) {
    plist_t root = plist_new_dict();
    const std::string raw("\x00\xff\x10 a", 5);
    plist_dict_set_item(root, "raw", plist_new_data(raw.data(), raw.size()));
    plist_dict_set_item(root, "one", plist_new_data("M", 1));
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    const std::string binary(bytes, length);
    plist_to_bin_free(bytes);
    plist_free(root);

    const Json parsed = parse_plist(binary);
    EXPECT_EQ(parsed["raw"], "AP8QIGE=");
    EXPECT_EQ(parsed["one"], "TQ==");
}

TEST(Plist, ReadsFiles) {
    test::TempHome home;
    const auto xml_path = home.write_file("mount.plist", XML_FIXTURE);
    const auto binary_path = home.write_file("Info.plist", to_binary(XML_FIXTURE));
    EXPECT_EQ(read_plist_file(xml_path.string()), expected_fixture());
    EXPECT_EQ(read_plist_file(binary_path.string()), expected_fixture());
    EXPECT_THROW(read_plist_file((home.path() / "absent.plist").string()), PlistError);
}

TEST(Plist, RejectsWhatIsNotAPropertyList) {
    const std::string truncated_binary = to_binary(XML_FIXTURE).substr(0, 20);
    for (const std::string& bytes :
         {std::string(), std::string("hello"), std::string("{\"a\": 1}"),
          std::string("<html><body>no</body></html>"), std::string("bplist00"), truncated_binary}) {
        SCOPED_TRACE(bytes);
        EXPECT_THROW(parse_plist(bytes), PlistError);
    }
}

// A binary list of one dictionary {key: value}, both ASCII texts, built byte by byte. `stray` is an object
// that nothing refers to, listed in the offset table before the key (none when empty).
std::string one_entry_binary_plist(const std::string& key, const std::string& value,
                                   const std::string& stray = "") {
    std::string bytes = "bplist00";
    const auto text = [](const std::string& t) {
        return std::string(1, static_cast<char>(0x50 + t.size())) + t;
    };
    const char first_ref = stray.empty() ? 1 : 2;
    const std::size_t dict_at = bytes.size();
    bytes += std::string{'\xd1', first_ref, static_cast<char>(first_ref + 1)};
    const std::size_t stray_at = bytes.size();
    bytes += stray;
    const std::size_t key_at = bytes.size();
    bytes += text(key);
    const std::size_t value_at = bytes.size();
    bytes += text(value);
    const std::size_t table_at = bytes.size();
    bytes += static_cast<char>(dict_at);
    if (!stray.empty()) {
        bytes += static_cast<char>(stray_at);
    }
    bytes += static_cast<char>(key_at);
    bytes += static_cast<char>(value_at);
    bytes += std::string(6, '\0');
    bytes += '\x01';  // offset size
    bytes += '\x01';  // object reference size
    const auto number = [](std::uint64_t n) {
        std::string out(8, '\0');
        out[7] = static_cast<char>(n);
        return out;
    };
    bytes += number(stray.empty() ? 3 : 4) + number(0) + number(table_at);
    return bytes;
}

// A NUL inside a text once stopped the whole process at an assertion of the property-list library.
TEST(Plist, BinaryTextHoldingNulIsRefusedNotACrash) {
    // A long text whose length is not given as an integer: libplist refuses it only if it is reached, so
    // the texts after it in the table must still be looked at (the fuzzer found a list like this).
    const std::string malformed_long_text("\x5f\x69\x00", 3);
    for (const std::string& stray : {std::string(), malformed_long_text}) {
        SCOPED_TRACE(stray.empty() ? "no stray object" : "a malformed object before the texts");
        EXPECT_EQ(parse_plist(one_entry_binary_plist("mount-point", "/Volumes/x", stray)),
                  Json::parse(R"({"mount-point": "/Volumes/x"})"));
        for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
                 {std::string("k\0y", 3), "v"}, {"k", std::string("v\0w", 3)}}) {
            EXPECT_THROW(parse_plist(one_entry_binary_plist(key, value, stray)), PlistError);
        }
    }
}

}  // namespace
}  // namespace falvorn::platform
