// Property lists as the installer meets them: any bytes through the XML and binary reader, then the
// mount-point reader of the disk-image installation. Only the documented errors may come out.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "desktop_client/dmg_installer.h"
#include "desktop_client/installer.h"
#include "platform/json_text.h"
#include "platform/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        const falvorn::platform::Json value = falvorn::platform::parse_plist(bytes);
        // Whatever a property list holds has a JSON text form that reads back (real numbers aside,
        // which may be written with fewer digits than they carry).
        const std::string text = falvorn::platform::to_compact_text(value);
        (void)falvorn::platform::parse_json(text);
    } catch (const falvorn::platform::PlistError&) {
    }
    try {
        (void)falvorn::desktop_client::detail::_mount_point(bytes);
    } catch (const falvorn::desktop_client::InstallerError&) {
    }
    return 0;
}
