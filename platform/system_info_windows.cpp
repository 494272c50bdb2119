/*
 * The Windows form of os_system_facts. The kernel version comes from RtlGetVersion, looked up in
 * ntdll at run time. The architecture comes from GetNativeSystemInfo, and the node from the DNS
 * host name. runtime_version is left empty here.
 */
#include "platform/system_info.h"

#include <windows.h>

#include <array>

#include "platform/wide_text_windows.h"

namespace falvorn::platform::detail {

namespace {

// RtlGetVersion reports the true version; GetVersionEx answers what the program's manifest claims.
OSVERSIONINFOW true_version() {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll != nullptr) {
        auto function = reinterpret_cast<RtlGetVersionFunction>(
            reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
        // RtlGetVersion returns an NTSTATUS, and 0 means success.
        if (function != nullptr && function(&info) == 0) {
            return info;
        }
    }
    // An all-zero result has dwMajorVersion 0, which makes os_system_facts leave release and
    // version empty.
    return OSVERSIONINFOW{};
}

std::string machine_name() {
    SYSTEM_INFO info{};
    ::GetNativeSystemInfo(&info);
    // The native call reports the machine's architecture even when a 32-bit process runs under
    // emulation; other architectures give "".
    switch (info.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64:
            return "AMD64";
        case PROCESSOR_ARCHITECTURE_ARM64:
            return "ARM64";
        case PROCESSOR_ARCHITECTURE_INTEL:
            return "x86";
        default:
            return "";
    }
}

}  // namespace

SystemFacts os_system_facts() {
    SystemFacts facts;
    facts.system = "Windows";
    const OSVERSIONINFOW version = true_version();
    if (version.dwMajorVersion != 0) {
        facts.release = std::to_string(version.dwMajorVersion);
        // Major, minor and build joined with dots, e.g. 10, 0 and 19045 give "10.0.19045", while
        // release keeps only "10".
        facts.version = std::to_string(version.dwMajorVersion) + "." +
                        std::to_string(version.dwMinorVersion) + "." + std::to_string(version.dwBuildNumber);
    }
    facts.machine = machine_name();
    std::array<wchar_t, 256> host{};
    // The size is in wide characters; on success the call sets it to the name's length without the
    // terminator, which bounds the view passed to from_wide.
    DWORD size = static_cast<DWORD>(host.size());
    if (::GetComputerNameExW(ComputerNameDnsHostname, host.data(), &size)) {
        facts.node = from_wide(std::wstring_view(host.data(), size));
    }
    return facts;
}

}  // namespace falvorn::platform::detail
