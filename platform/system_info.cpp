/*
 * Reads the machine facts on POSIX systems from uname, with the host name from gethostname when
 * that succeeds; fields stay empty when a call fails.
 */
#include "platform/system_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>

namespace falvorn::platform::detail {

SystemFacts os_system_facts() {
    SystemFacts facts;
    struct utsname names {};
    if (::uname(&names) == 0) {
        facts.system = names.sysname;
        facts.release = names.release;
        facts.version = names.version;
        facts.machine = names.machine;
        facts.node = names.nodename;
    }
    std::array<char, 256> host{};
    // One byte short of the buffer, so the zeroed last byte terminates even a truncated name.
    if (::gethostname(host.data(), host.size() - 1) == 0) {
        facts.node = host.data();
    }
    return facts;
}

}  // namespace falvorn::platform::detail
