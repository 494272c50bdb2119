// One installation swap as the installer does it: swap_driver SOURCE_APP TARGET_ROOT [reject]. The
// installed copy's check fails with "reject". Exit 0 on success, 3 when the check refused the copy.
// swap_driver recover HOME does what the window does at its start, printing each application put back.
#include <filesystem>
#include <iostream>
#include <string>

#include "desktop_client/dmg_installer.h"
#include "desktop_client/installer.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: swap_driver SOURCE_APP TARGET_ROOT [reject]\n";
        return 2;
    }
    if (std::string(argv[1]) == "recover") {
        for (const auto& restored : falvorn::desktop_client::recover_interrupted_installation(argv[2])) {
            std::cout << restored.string() << "\n";
        }
        return 0;
    }
    const bool reject = argc > 3 && std::string(argv[3]) == "reject";
    namespace detail = falvorn::desktop_client::detail;
    try {
        detail::_copy_app_transactionally(argv[1], argv[2], [reject](const std::filesystem::path& installed) {
            if (reject || !std::filesystem::exists(installed / "Contents" / "Info.plist")) {
                throw falvorn::desktop_client::InstallerError("rejected");
            }
        });
    } catch (const falvorn::desktop_client::InstallerError&) {
        return 3;
    } catch (const std::exception& error) {
        std::cerr << "swap_driver: error: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
