#pragma once

#include <optional>
#include <string>

namespace falvorn::platform {

/// Facts about the machine the client runs on.
struct SystemFacts {
    std::string system;           ///< "Darwin", "Windows", "Linux", or what uname reports
    std::string release;          ///< kernel release, e.g. "23.4.0"
    std::string version;          ///< kernel version text, e.g. "#1 SMP PREEMPT_DYNAMIC ..."
    std::string machine;          ///< e.g. "arm64", "x86_64"; not normalised
    std::string node;             ///< host name
    std::string runtime_version;  ///< dotted major.minor.patch of the runtime that executes the client
};

/// The current facts: from the operating system (uname/gethostname, or the Windows version and computer
/// name), unless a test has installed an override.
SystemFacts system_facts();

namespace detail {
/// The facts as this operating system reports them, without the runtime version (one implementation
/// per system).
SystemFacts os_system_facts();

/// Hook for the scoped test override (tests/support); production code never calls it.
void set_system_facts_override(std::optional<SystemFacts> facts);
}  // namespace detail

}  // namespace falvorn::platform
