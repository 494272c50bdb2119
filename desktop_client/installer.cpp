#include "desktop_client/installer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "client/agent_files.h"
#include "client/agent_table.h"
#include "desktop_client/dmg_installer.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system_info.h"
#include "platform/text.h"

namespace falvorn::desktop_client {

const std::set<std::string> TRUSTED_DOWNLOAD_HOSTS = {
    platform::to_lower_ascii(FALVORN_TRUSTED_VENDOR_HOST),
    platform::to_lower_ascii(FALVORN_TRUSTED_OPERATOR_HOST)};

const std::map<std::string, TrustedIdentity> TRUSTED_TOOL_IDENTITIES = {
    {std::string(client::CODEX_DESKTOP_ID),
     TrustedIdentity{
         .installer_kind = "macos_dmg",
         .bundle_id = "com.openai.codex",
         .team_id = "2DC432GLL2",
         .app_names = {"Codex.app", "ChatGPT.app"},
     }},
};

platform::Json InstallResult::to_dict() const {
    platform::Json out = platform::Json::object();
    out["tool_id"] = tool_id;
    out["app_path"] = app_path;
    out["source_url"] = source_url;
    out["sha256"] = sha256;
    out["mode"] = mode;
    return out;
}

namespace {

constexpr std::size_t BLOCK_SIZE = 1048576;
// Blocks on their way to the file at once: enough to ride out a slow write, few for the memory bound.
constexpr std::size_t BLOCKS_IN_FLIGHT = 4;
constexpr const char* USER_AGENT = "Falvorn-Client/0.1";

const char* const MSG_UNTRUSTED_URL = "安装包必须来自客户端内置白名单中的 HTTPS 域名";
const char* const MSG_TOO_LARGE = "安装包超过客户端允许的最大尺寸";
const char* const MSG_INVALID_LENGTH = "安装包响应包含无效的文件尺寸";
constexpr std::string_view PARTIAL_PREFIX = "codex-";
constexpr std::string_view PARTIAL_SUFFIX = ".dmg.part";

// Standard reason phrases, for the message of an HTTP error status.
// "HTTP Error 418: I'm a teapot": the server's own reason phrase, else the registered one.
std::string _http_status_text(const platform::HttpResponseHead& head) {
    std::string out = "HTTP Error " + std::to_string(head.status);
    const std::string reason =
        head.reason.empty() ? std::string(platform::http_standard_reason(head.status)) : head.reason;
    if (!reason.empty()) {
        out += ": " + reason;
    }
    return out;
}

// A whole decimal number, surrounding blanks allowed; nothing else (no sign, no fraction).
std::optional<std::uint64_t> _parse_length(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return 0;
    }
    const auto last = text.find_last_not_of(" \t");
    const std::string digits = text.substr(first, last - first + 1);
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return std::nullopt;
    }
    // Anything with more than 19 digits is far above the cap anyway; keep it representable.
    if (digits.size() > 19) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return std::stoull(digits);
}

// The partial file: created exclusively with mode 0600 under a random name, and closed again.
std::filesystem::path _create_partial_file(const std::filesystem::path& cache_dir) {
    return platform::create_unique_file(cache_dir, PARTIAL_PREFIX, PARTIAL_SUFFIX, 0600);
}

// Downloads of an installation that was killed: "codex-{12 random}.dmg.part" or ".dmg". Nothing else in
// the cache directory is touched.
void _sweep_leftover_downloads(const std::filesystem::path& cache_dir) {
    constexpr std::string_view RANDOM_CHARACTERS = "abcdefghijklmnopqrstuvwxyz0123456789_";
    std::error_code error;
    for (std::filesystem::directory_iterator it(cache_dir, error), end; !error && it != end;
         it.increment(error)) {
        const std::string entry = it->path().filename().string();
        std::string_view name = entry;
        if (!name.starts_with(PARTIAL_PREFIX)) {
            continue;
        }
        name.remove_prefix(PARTIAL_PREFIX.size());
        if (name.ends_with(PARTIAL_SUFFIX)) {
            name.remove_suffix(PARTIAL_SUFFIX.size());
        } else if (name.ends_with(".dmg")) {
            name.remove_suffix(4);
        } else {
            continue;
        }
        if (name.size() == 12 && name.find_first_not_of(RANDOM_CHARACTERS) == std::string_view::npos &&
            !it->is_symlink() && it->is_regular_file()) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
}

void _remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// Removes a file when it goes out of scope, unless told to keep it: no partial file outlives a failure,
// whichever way the failure leaves.
class RemoveOnExit {
public:
    explicit RemoveOnExit(std::filesystem::path path) : path_(std::move(path)) {}
    ~RemoveOnExit() {
        if (!kept_) {
            _remove_quietly(path_);
        }
    }
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;

    void keep() noexcept { kept_ = true; }

private:
    std::filesystem::path path_;
    bool kept_ = false;
};

// Streams one response into the partial file in blocks of BLOCK_SIZE, enforcing the size cap on the
// declared length and on the running total.
//
// The receiving thread fills blocks and checks the cap; a second thread writes and hashes them in order,
// so that the disk and the digest overlap with the network. Each block's progress report is made on the
// receiving thread (the caller's, where the callback expects to run) once the block is in the file and
// the digest. Whatever fails, the outcome is the one of doing every step in order on one thread: a fault
// of an earlier block comes before a later one, and the reports of the blocks before a fault are made.
class ImageWriter {
public:
    ImageWriter(const std::filesystem::path& path, const ProgressCallback& progress)
        : path_(path), progress_(progress), file_(platform::open_for_writing(path)) {
        for (auto& block : storage_) {
            // Left uninitialised: every byte handed over was copied in first.
            block.reset(new char[BLOCK_SIZE]);
            free_.push_back(block.get());
        }
        worker_ = std::thread([this] { work(); });
    }

    ~ImageWriter() { stop_worker(); }

    ImageWriter(const ImageWriter&) = delete;
    ImageWriter& operator=(const ImageWriter&) = delete;

    void set_declared_length(std::uint64_t length) { declared_ = length; }

    void accept(std::string_view data) {
        // A fault on the other side stops the transfer at the next bytes.
        report_finished_blocks();
        while (!data.empty()) {
            if (filling_ == nullptr) {
                filling_ = take_free_block();
            }
            const std::size_t take = std::min(BLOCK_SIZE - filled_, data.size());
            std::memcpy(filling_ + filled_, data.data(), take);
            filled_ += take;
            data.remove_prefix(take);
            if (filled_ == BLOCK_SIZE) {
                hand_over();
            }
        }
    }

    // The last, shorter block; then the file is closed and the digest finished.
    std::string finish() {
        if (filled_ != 0) {
            hand_over();
        }
        settle();
        stop_worker();
        file_.close(path_);
        return digest_.finish();
    }

    // Before a failure of the receiving side surfaces: lets the blocks handed over so far reach the file and
    // reports them, and throws the other side's fault instead if one of them had one (it came first).
    // After a progress callback threw, nothing more is reported.
    void settle() {
        if (reporting_stopped_) {
            return;
        }
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return in_flight_ == 0 || failure_; });
        }
        report_finished_blocks();
    }

    std::uint64_t total() const { return total_; }

private:
    struct Block {
        char* data;
        std::size_t size;
    };
    struct Report {
        std::string message;
        long long percent;
    };

    // The filled block goes to the other side, after the cap check; its report waits for it to be written.
    void hand_over() {
        total_ += filled_;
        if (total_ > MAX_DOWNLOAD_BYTES) {
            settle();
            throw InstallerError(MSG_TOO_LARGE);
        }
        std::uint64_t percent = 20;
        if (declared_ != 0) {
            // Integer arithmetic: floor(total / declared * 65) without rounding surprises.
            percent = 5 + (total_ * 65) / declared_;
        }
        reports_.push_back(Report{"正在下载 Codex：" + std::to_string(total_ / BLOCK_SIZE) + " MB",
                                  static_cast<long long>(std::min<std::uint64_t>(percent, 70))});
        {
            const std::lock_guard lock(mutex_);
            queue_.push_back(Block{filling_, filled_});
            ++in_flight_;
        }
        changed_.notify_all();
        filling_ = nullptr;
        filled_ = 0;
    }

    char* take_free_block() {
        for (;;) {
            report_finished_blocks();
            std::unique_lock lock(mutex_);
            if (!free_.empty()) {
                char* block = free_.back();
                free_.pop_back();
                return block;
            }
            changed_.wait(lock, [this] { return !free_.empty() || finished_ != 0 || failure_; });
        }
    }

    // Reports the blocks the other side has finished, in order; then rethrows its fault, if any.
    void report_finished_blocks() {
        std::size_t finished = 0;
        std::exception_ptr failure;
        {
            const std::lock_guard lock(mutex_);
            finished = std::exchange(finished_, 0);
            failure = failure_;
        }
        for (; finished != 0; --finished) {
            const Report report = std::move(reports_.front());
            reports_.pop_front();
            try {
                detail::report_progress(progress_, report.message, report.percent);
            } catch (...) {
                reporting_stopped_ = true;
                throw;
            }
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    // The other side: writes and hashes each block in the order handed over, until stopped or a fault.
    void work() {
        for (;;) {
            Block block{};
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (stopping_) {
                    return;
                }
                block = queue_.front();
                queue_.pop_front();
            }
            try {
                platform::write_all(file_, std::string_view(block.data, block.size), path_);
                digest_.update(std::string_view(block.data, block.size));
            } catch (...) {
                {
                    const std::lock_guard lock(mutex_);
                    failure_ = std::current_exception();
                }
                changed_.notify_all();
                return;
            }
            {
                const std::lock_guard lock(mutex_);
                free_.push_back(block.data);
                --in_flight_;
                ++finished_;
            }
            changed_.notify_all();
        }
    }

    void stop_worker() noexcept {
        if (!worker_.joinable()) {
            return;
        }
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }

    std::filesystem::path path_;
    const ProgressCallback& progress_;
    platform::FileHandle file_;
    platform::Sha256 digest_;
    std::array<std::unique_ptr<char[]>, BLOCKS_IN_FLIGHT + 1> storage_;

    // Receiving side only.
    char* filling_ = nullptr;
    std::size_t filled_ = 0;
    std::deque<Report> reports_;  ///< of the blocks handed over and not yet reported
    std::uint64_t declared_ = 0;
    std::uint64_t total_ = 0;
    bool reporting_stopped_ = false;

    // Shared, under mutex_.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<char*> free_;
    std::deque<Block> queue_;
    std::size_t in_flight_ = 0;  ///< handed over, not yet written and hashed
    std::size_t finished_ = 0;   ///< written and hashed, not yet reported
    std::exception_ptr failure_;
    bool stopping_ = false;

    std::thread worker_;  // last: started when everything it uses exists
};

}  // namespace

namespace detail {

void report_progress(const ProgressCallback& callback, const std::string& message, long long percent) {
    if (!callback) {
        return;
    }
    callback(message, static_cast<int>(std::clamp<long long>(percent, 0, 100)));
}

std::string _trusted_url(const std::string& value) {
    const auto parts = platform::parse_url(value);
    if (!parts || platform::to_lower_ascii(parts->scheme) != "https" ||
        !TRUSTED_DOWNLOAD_HOSTS.contains(platform::to_lower_ascii(parts->host))) {
        throw InstallerError(MSG_UNTRUSTED_URL);
    }
    if (!parts->user.empty() || !parts->password.empty() || !parts->fragment.empty()) {
        throw InstallerError("安装包 URL 格式不受支持");
    }
    return value;
}

DownloadedImage _download(const std::string& url, const std::filesystem::path& cache_dir,
                          const ProgressCallback& progress, const InstallerOptions& options) {
    const std::filesystem::path partial = _create_partial_file(cache_dir);
    RemoveOnExit remove_partial(partial);
    try {
        ImageWriter writer(partial, progress);
        // Errors raised inside the callbacks are kept here: the HTTP layer reports the abort itself.
        std::exception_ptr stopped;

        platform::HttpRequest request;
        request.method = "GET";
        request.url = url;
        request.headers = {{"User-Agent", USER_AGENT}};
        request.connect_timeout = options.download_step_timeout;
        request.idle_timeout = options.download_step_timeout;
        request.follow_redirects = true;
        request.max_redirects = 10;
        // The image never travels in the clear, not even after a redirect.
        request.https_only_redirects = true;
        // Every hop is judged before the client connects to it, by the rule for the final address.
        request.redirect_allowed = [&stopped](const std::string& target) {
            try {
                _trusted_url(target);
                return true;
            } catch (...) {
                stopped = std::current_exception();
                return false;
            }
        };
        request.options = options.http;

        const auto on_head = [&](const platform::HttpResponseHead& head) {
            try {
                if (head.status < 200 || head.status > 299) {
                    throw InstallerError("下载安装包失败：" + _http_status_text(head));
                }
                _trusted_url(head.final_url);
                const auto length = _parse_length(head.header("Content-Length").value_or(""));
                if (!length) {
                    throw InstallerError(MSG_INVALID_LENGTH);
                }
                if (*length > MAX_DOWNLOAD_BYTES) {
                    throw InstallerError(MSG_TOO_LARGE);
                }
                writer.set_declared_length(*length);
                return true;
            } catch (...) {
                stopped = std::current_exception();
                return false;
            }
        };
        const auto on_body = [&](std::string_view block) {
            try {
                writer.accept(block);
                return true;
            } catch (...) {
                stopped = std::current_exception();
                return false;
            }
        };

        std::exception_ptr failure;
        try {
            platform::http_stream(request, on_head, on_body);
        } catch (const platform::HttpError&) {
            failure = stopped ? stopped : std::current_exception();
        }
        if (!failure) {
            failure = stopped;
        }
        if (failure) {
            // The blocks already received are written and reported first; a fault among them wins.
            writer.settle();
            std::rethrow_exception(failure);
        }
        const std::string digest = writer.finish();
        if (writer.total() == 0) {
            throw InstallerError("下载到的安装包为空");
        }
        std::filesystem::path complete = partial;
        complete.replace_extension();  // drops ".part"
        std::filesystem::rename(partial, complete);
        remove_partial.keep();
        return DownloadedImage{complete, digest};
    } catch (const InstallerError&) {
        throw;
    } catch (const platform::HttpError& error) {
        // The transfer itself refuses a length that is not a number (or is negative or empty) before
        // the headers reach us; that is the same fault as the one the header check reports.
        if (error.kind() == platform::HttpError::Kind::invalid_length) {
            throw InstallerError(MSG_INVALID_LENGTH);
        }
        // A redirect away from HTTPS is refused before it is followed; the address it pointed to fails
        // the same rule as any final address that is not HTTPS.
        if (error.kind() == platform::HttpError::Kind::insecure_redirect) {
            throw InstallerError(MSG_UNTRUSTED_URL);
        }
        throw InstallerError(std::string("下载安装包失败：") + error.what());
    } catch (const std::system_error& error) {
        // std::filesystem::filesystem_error is a system_error as well.
        throw InstallerError(std::string("下载安装包失败：") + error.what());
    }
}

}  // namespace detail

InstallSource read_install_source(const platform::Json& tool) {
    InstallSource source;
    if (!tool.is_object()) {
        return source;
    }
    source.tool_id = platform::field_text(tool, "tool_id");
    const auto available = tool.find("available");
    source.available = available != tool.end() && platform::is_truthy(*available);
    source.reason = platform::field_text(tool, "reason");
    if (const auto descriptor = tool.find("installer"); descriptor != tool.end() && descriptor->is_object()) {
        source.kind = platform::field_text(*descriptor, "kind");
        source.url = platform::field_text(*descriptor, "url");
        source.bundle_id = platform::field_text(*descriptor, "bundle_id");
        source.team_id = platform::field_text(*descriptor, "team_id");
    }
    return source;
}

InstallResult install_tool(const platform::Json& tool, const ProgressCallback& progress,
                           const std::optional<std::string>& home, const InstallerOptions& options) {
    return install_tool(read_install_source(tool), progress, home, options);
}

InstallResult install_tool(const InstallSource& tool, const ProgressCallback& progress,
                           const std::optional<std::string>& home, const InstallerOptions& options) {
    const std::string& tool_id = tool.tool_id;
    const auto policy = TRUSTED_TOOL_IDENTITIES.find(tool_id);
    if (policy == TRUSTED_TOOL_IDENTITIES.end()) {
        throw InstallerError("不支持的自动安装工具：" + (tool_id.empty() ? std::string("unknown") : tool_id));
    }
    const TrustedIdentity& identity = policy->second;

    if (!tool.available) {
        throw InstallerError(tool.reason.empty() ? std::string("该工具当前没有可用安装源") : tool.reason);
    }

    if (tool.kind != identity.installer_kind) {
        throw InstallerError("服务端返回了客户端不允许执行的安装类型");
    }

    if (!client::is_macos_apple_silicon(platform::system_facts(), client::MachineSpelling::any)) {
        throw InstallerError("当前安装计划只支持 macOS Apple Silicon");
    }

    const std::string source_url = detail::_trusted_url(tool.url);

    if (tool.bundle_id != identity.bundle_id || tool.team_id != identity.team_id) {
        throw InstallerError("安装目录中的发布者身份与客户端信任策略不一致");
    }

    const std::filesystem::path home_dir = platform::resolve_home(home);
    // One installation at a time: the sweep below, the staging and the backup names are shared.
    const platform::FileHandle lock = detail::lock_installation(home_dir);
    for (const std::string& name : identity.app_names) {
        detail::recover_swap(home_dir / "Applications", name);
    }
    const std::filesystem::path cache_dir = client::paths::download_cache_dir(home_dir);
    std::filesystem::create_directories(cache_dir);
    _sweep_leftover_downloads(cache_dir);

    detail::report_progress(progress, "准备下载 Codex 官方安装包", 2);
    const DownloadedImage image = detail::_download(source_url, cache_dir, progress, options);
    // The image is only needed while it is installed, whatever the outcome.
    const RemoveOnExit remove_image(image.path);
    return detail::_install_macos_dmg(tool_id, source_url, image.path, image.sha256, identity, home_dir,
                                      progress, options);
}

DownloadedImage download_installer_image(const std::string& url, const std::filesystem::path& cache_dir,
                                         const ProgressCallback& progress, const InstallerOptions& options) {
    std::filesystem::create_directories(cache_dir);
    return detail::_download(detail::_trusted_url(url), cache_dir, progress, options);
}

std::vector<std::filesystem::path> recover_interrupted_installation(
    const std::optional<std::string>& home) noexcept {
    std::vector<std::filesystem::path> restored;
    try {
        const std::filesystem::path home_dir = platform::resolve_home(home);
        const std::filesystem::path target_root = home_dir / "Applications";
        std::vector<std::string> names;
        for (const auto& [tool_id, identity] : TRUSTED_TOOL_IDENTITIES) {
            names.insert(names.end(), identity.app_names.begin(), identity.app_names.end());
        }
        // Nothing left over (the usual start): no lock file is made and nothing is touched.
        const bool leftovers = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
            std::error_code error;
            return std::filesystem::exists(target_root / ("." + name + ".backup"), error) ||
                   std::filesystem::exists(target_root / ("." + name + ".installing"), error);
        });
        if (!leftovers) {
            return restored;
        }
        const platform::FileHandle lock = detail::lock_installation(home_dir);
        for (const std::string& name : names) {
            if (detail::recover_swap(target_root, name)) {
                restored.push_back(target_root / name);
            }
        }
    } catch (const InstallerError&) {
        // An installation at work owns these names now; it puts back what it finds itself.
    } catch (const std::exception&) {
        // The window starts all the same; the next installation tries again.
    }
    return restored;
}

}  // namespace falvorn::desktop_client
