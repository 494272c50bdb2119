/*
 * Checks system_facts against values Windows keeps elsewhere: the build number in the registry,
 * and the architecture and computer name in the environment. It also checks that a test override
 * replaces the facts until it is cleared. registry_text returns an empty string when the value
 * cannot be read, which the first test treats as a failure.
 */
#include "platform/system_info.h"

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/wide_text_windows.h"

namespace falvorn::platform {
namespace {

// size is in bytes (512 here), as RegGetValueW expects. RRF_RT_REG_SZ refuses values of any other
// type.
std::string registry_text(const wchar_t* name) {
    wchar_t buffer[256] = {};
    DWORD size = sizeof buffer;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", name,
                       RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) {
        return {};
    }
    return detail::from_wide(buffer);
}

TEST(SystemInfoWindows, FactsAgreeWithWhatTheSystemRecordsElsewhere) {
    const SystemFacts facts = system_facts();
    EXPECT_EQ(facts.system, "Windows");
    // The build number the system keeps in its registry, reached without RtlGetVersion.
    const std::string build = registry_text(L"CurrentBuildNumber");
    ASSERT_FALSE(build.empty());
    // A version such as "10.0.19045" must give release "10", a last part equal to the registry
    // build, and exactly two dots.
    EXPECT_EQ(facts.release, facts.version.substr(0, facts.version.find('.')));
    EXPECT_EQ(facts.version.substr(facts.version.rfind('.') + 1), build);
    EXPECT_EQ(std::count(facts.version.begin(), facts.version.end(), '.'), 2) << facts.version;

    // The return value is ignored. The buffer starts zeroed, so a failed read compares as an empty
    // string.
    wchar_t architecture[64] = {};
    ::GetEnvironmentVariableW(L"PROCESSOR_ARCHITECTURE", architecture, 64);
    EXPECT_EQ(facts.machine, detail::from_wide(architecture));

    wchar_t computer[256] = {};
    ::GetEnvironmentVariableW(L"COMPUTERNAME", computer, 256);
    // Computer names are compared without regard to case.
    EXPECT_EQ(::CompareStringOrdinal(detail::to_wide(facts.node).c_str(), -1, computer, -1, TRUE), CSTR_EQUAL)
        << facts.node;
    EXPECT_FALSE(facts.runtime_version.empty());
}

TEST(SystemInfoWindows, AnOverrideReplacesTheFactsUntilCleared) {
    const SystemFacts real = system_facts();
    detail::set_system_facts_override(
        SystemFacts{"Darwin", "23.4.0", "Darwin Kernel", "arm64", "mac", "1.2.3"});
    EXPECT_EQ(system_facts().machine, "arm64");
    detail::set_system_facts_override(std::nullopt);
    // Clearing with nullopt must bring back the same facts read before the override.
    EXPECT_EQ(system_facts().version, real.version);
}

}  // namespace
}  // namespace falvorn::platform
