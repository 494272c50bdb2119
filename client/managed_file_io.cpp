#include "client/managed_file_io.h"

#include "platform/files.h"
#include "platform/text.h"

namespace falvorn::client {

namespace fs = std::filesystem;

std::string read_file_bytes(const fs::path& path) {
    return platform::read_file_bytes(path);
}

std::string read_utf8_file(const fs::path& path) {
    std::string bytes = read_file_bytes(path);
    if (!platform::is_valid_utf8(bytes)) {
        throw TextDecodeError(path.string() + ": not valid UTF-8");
    }
    return bytes;
}

std::string read_utf8_file_lenient(const fs::path& path) {
    return platform::sanitize_utf8(read_file_bytes(path));
}

bool is_managed(std::string_view text) {
    return text.find(MANAGED_MARKER) != std::string_view::npos;
}

void detail::_atomic_write(const fs::path& path, std::string_view content, platform::LineEnds line_ends) {
    platform::atomic_write_file(path, content, 0600, line_ends);
}
}  // namespace falvorn::client
