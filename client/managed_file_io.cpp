#include "client/managed_file_io.h"

#include <optional>
#include <system_error>

#include "platform/files.h"
#include "platform/json_text.h"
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

bool detail::_holds_exactly(const fs::path& path, std::string_view content) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error || !fs::is_regular_file(status)) {
        return false;
    }
    try {
        // One byte over the expected size is enough to tell a longer file apart.
        const std::optional<std::string> current = platform::read_regular_file(path, content.size() + 1);
        return current && *current == content;
    } catch (const std::exception&) {
        return false;
    }
}

bool detail::_write_if_changed(const fs::path& path, std::string_view content, platform::LineEnds line_ends) {
    // Compared with the bytes a write would leave (CR LF on Windows), so that the same content is not
    // written again on every run.
    if (_holds_exactly(path, platform::bytes_as_written(content, line_ends))) {
        // Same bytes: only the permission the atomic write would have given is restored, and what a
        // killed writer left beside the file is still cleared away.
        platform::set_owner_only(path);
        platform::remove_stale_temporaries(path);
        return false;
    }
    _atomic_write(path, content, line_ends);
    return true;
}

bool detail::_write_state_if_changed(const fs::path& path, const platform::Json& state) {
    std::string text = platform::to_file_text(state);
    try {
        const std::optional<std::string> current = platform::read_regular_file(path, text.size() + 64);
        if (current && state.is_object() && state.contains("updated_at")) {
            const platform::Json previous = platform::parse_json(*current);
            if (previous.is_object() && previous.contains("updated_at")) {
                platform::Json same_time = state;
                same_time["updated_at"] = previous["updated_at"];
                text = platform::to_file_text(same_time);
            }
        }
    } catch (const std::exception&) {
        // An unreadable or damaged state file is simply written anew.
    }
    return _write_if_changed(path, text);
}
}  // namespace falvorn::client
