/*
 * Serves the machine facts: either a test override or the operating system's facts, stamped with
 * the compiler's version as runtime_version. Tests install or clear the override through
 * set_system_facts_override. system_facts copies it under the same mutex, so a concurrent caller
 * sees either the whole override or none.
 */
#include "platform/system_info.h"

#include <mutex>

namespace falvorn::platform {

namespace {

// Two levels, so that an argument such as __GNUC__ is expanded to its number before # turns it
// into text.
#define FALVORN_STRINGIFY_(x) #x
#define FALVORN_STRINGIFY(x) FALVORN_STRINGIFY_(x)

// The runtime that executes the client is the C++ runtime it was built with.
#if defined(__clang__)
constexpr const char* RUNTIME_VERSION = FALVORN_STRINGIFY(__clang_major__) "." FALVORN_STRINGIFY(
    __clang_minor__) "." FALVORN_STRINGIFY(__clang_patchlevel__);
#elif defined(__GNUC__)
constexpr const char* RUNTIME_VERSION = FALVORN_STRINGIFY(__GNUC__) "." FALVORN_STRINGIFY(
    __GNUC_MINOR__) "." FALVORN_STRINGIFY(__GNUC_PATCHLEVEL__);
#else
constexpr const char* RUNTIME_VERSION = "0.0.0";
#endif

std::mutex override_mutex;
std::optional<SystemFacts> override_facts;

}  // namespace

SystemFacts system_facts() {
    {
        std::lock_guard lock(override_mutex);
        if (override_facts) {
            return *override_facts;
        }
    }
    SystemFacts facts = detail::os_system_facts();
    facts.runtime_version = RUNTIME_VERSION;
    return facts;
}

namespace detail {
void set_system_facts_override(std::optional<SystemFacts> facts) {
    std::lock_guard lock(override_mutex);
    override_facts = std::move(facts);
}
}  // namespace detail

}  // namespace falvorn::platform
