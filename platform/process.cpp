#include "platform/process.h"

#include "platform/files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace falvorn::platform {

namespace {

// What execvp falls back to when there is no PATH at all.
constexpr const char* DEFAULT_SEARCH_PATH = "/bin:/usr/bin";

std::string errno_text(int error) {
    return std::strerror(error);
}

using Fd = FileHandle;

int fd_of(const Fd& fd) {
    return static_cast<int>(fd.native());
}

// Both ends close-on-exec, so that a pipe made for one child never leaks into another child started
// at the same time from another thread (which would hold our read end's peer open).
std::pair<Fd, Fd> make_pipe() {
    std::array<int, 2> fds{-1, -1};
#if defined(__linux__)
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        throw ProcessError("cannot create a pipe: " + errno_text(errno));
    }
#else
    if (::pipe(fds.data()) != 0) {
        throw ProcessError("cannot create a pipe: " + errno_text(errno));
    }
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
    return {Fd(fds[0]), Fd(fds[1])};
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

int decode_wait_status(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return -WTERMSIG(status);
    }
    return -1;
}

int wait_pid(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw ProcessError("cannot wait for process " + std::to_string(pid) + ": " + errno_text(errno));
        }
    }
    return decode_wait_status(status);
}

// Waits for `pid` until `deadline`: its status, or nothing when it is still running then.
std::optional<int> wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    auto pause = std::chrono::milliseconds(1);
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return decode_wait_status(status);
        }
        if (done < 0 && errno != EINTR) {
            throw ProcessError("cannot wait for process " + std::to_string(pid) + ": " + errno_text(errno));
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

std::string search_path_of(const std::optional<Environment>& env) {
    if (env) {
        auto it = env->find("PATH");
        return it != env->end() ? it->second : DEFAULT_SEARCH_PATH;
    }
    const char* path = std::getenv("PATH");
    return path != nullptr ? path : DEFAULT_SEARCH_PATH;
}

// The program to exec: a name with "/" as given, otherwise found on the child's search path.
std::string resolve_program(const std::vector<std::string>& argv, const std::optional<Environment>& env) {
    if (argv.empty() || argv.front().empty()) {
        throw ProcessError("no program given");
    }
    const std::string& name = argv.front();
    if (name.find('/') != std::string::npos) {
        return name;
    }
    auto found = find_executable(name, search_path_of(env));
    if (!found) {
        throw ProcessError("program not found: " + name);
    }
    return *found;
}

// Keeps the strings and the null-terminated pointer arrays that posix_spawn wants.
class ExecArgs {
public:
    ExecArgs(const std::vector<std::string>& argv, const std::optional<Environment>& env) : argv_(argv) {
        for (auto& arg : argv_) {
            argv_ptrs_.push_back(arg.data());
        }
        argv_ptrs_.push_back(nullptr);
        if (env) {
            for (const auto& [name, value] : *env) {
                env_.push_back(name + "=" + value);
            }
            for (auto& entry : env_) {
                env_ptrs_.push_back(entry.data());
            }
            env_ptrs_.push_back(nullptr);
        }
    }
    char* const* argv() { return argv_ptrs_.data(); }
    char* const* envp() { return env_ptrs_.empty() ? environ : env_ptrs_.data(); }

private:
    std::vector<std::string> argv_;
    std::vector<char*> argv_ptrs_;
    std::vector<std::string> env_;
    std::vector<char*> env_ptrs_;
};

class FileActions {
public:
    FileActions() {
        if (int rc = posix_spawn_file_actions_init(&actions_); rc != 0) {
            throw ProcessError("cannot prepare process start: " + errno_text(rc));
        }
    }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    void check(int rc) {
        if (rc != 0) {
            throw ProcessError("cannot prepare process start: " + errno_text(rc));
        }
    }
    posix_spawn_file_actions_t* get() { return &actions_; }

    // Everything but the standard streams is closed in the child: descriptors opened elsewhere in
    // this process without close-on-exec (libcurl's sockets of other tasks, say) stay ours.
    void close_all_but_standard_streams() {
#if defined(__APPLE__)
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
            check(posix_spawn_file_actions_addinherit_np(&actions_, fd));
        }
        close_on_exec_default_ = true;
#else
        check(posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1));
#endif
    }
    bool close_on_exec_default() const {
        return close_on_exec_default_;
    }

private:
    posix_spawn_file_actions_t actions_{};
    bool close_on_exec_default_ = false;
};

class SpawnAttr {
public:
    // A child starts with default signal dispositions and an empty mask, whatever this process or
    // the spawning thread has set; `new_group` puts it in a process group of its own.
    SpawnAttr(bool new_group, [[maybe_unused]] bool close_on_exec_default) {
        if (int rc = posix_spawnattr_init(&attr_); rc != 0) {
            throw ProcessError("cannot prepare process start: " + errno_text(rc));
        }
        sigset_t empty;
        sigemptyset(&empty);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGQUIT);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGCHLD);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
        if (close_on_exec_default) {
            flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
        }
#endif
        if (new_group) {
            flags |= POSIX_SPAWN_SETPGROUP;
            posix_spawnattr_setpgroup(&attr_, 0);
        }
        posix_spawnattr_setsigmask(&attr_, &empty);
        posix_spawnattr_setsigdefault(&attr_, &defaults);
        posix_spawnattr_setflags(&attr_, flags);
    }
    ~SpawnAttr() {
        posix_spawnattr_destroy(&attr_);
    }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    posix_spawnattr_t* get() {
        return &attr_;
    }

private:
    posix_spawnattr_t attr_{};
};

pid_t start(const std::string& program, const std::vector<std::string>& argv,
            const std::optional<Environment>& env, FileActions& actions, SpawnAttr& attr) {
    ExecArgs args(argv, env);
    pid_t pid = -1;
    // glibc and macOS report a failed exec of the child as posix_spawn's result.
    int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), args.argv(), args.envp());
    if (rc != 0) {
        throw ProcessError("cannot start " + program + ": " + errno_text(rc));
    }
    return pid;
}

void kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

}  // namespace

Environment current_environment() {
    Environment result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        auto eq = text.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            continue;
        }
        result.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return result;
}

CapturedRun run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const std::optional<Environment>& env) {
    const std::string program = resolve_program(argv, env);
    auto [out_read, out_write] = make_pipe();
    auto [err_read, err_write] = make_pipe();

    FileActions actions;
    actions.check(posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    actions.check(posix_spawn_file_actions_adddup2(actions.get(), fd_of(out_write), STDOUT_FILENO));
    actions.check(posix_spawn_file_actions_adddup2(actions.get(), fd_of(err_write), STDERR_FILENO));
    actions.close_all_but_standard_streams();
    SpawnAttr attr(true, actions.close_on_exec_default());

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const pid_t pid = start(program, argv, env, actions, attr);
    out_write.reset();
    err_write.reset();

    CapturedRun result;
    std::array<Fd*, 2> fds{&out_read, &err_read};
    std::array<std::string*, 2> sinks{&result.stdout_text, &result.stderr_text};
    std::array<char, 65536> buffer{};
    while (out_read.valid() || err_read.valid()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            result.timed_out = true;
            break;
        }
        auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        std::array<pollfd, 2> polled{};
        nfds_t count = 0;
        std::array<int, 2> index{};
        for (int i = 0; i < 2; ++i) {
            if (fd_of(*fds[i]) >= 0) {
                polled[count] = pollfd{fd_of(*fds[i]), POLLIN, 0};
                index[count] = i;
                ++count;
            }
        }
        int ready = ::poll(polled.data(), count, static_cast<int>(std::min<long long>(wait_ms, 1 << 30)));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            kill_group(pid);
            wait_pid(pid);
            throw ProcessError("cannot read the output of " + program + ": " + errno_text(errno));
        }
        for (nfds_t k = 0; k < count; ++k) {
            if (polled[k].revents == 0) {
                continue;
            }
            Fd& fd = *fds[index[k]];
            ssize_t n = ::read(fd_of(fd), buffer.data(), buffer.size());
            if (n > 0) {
                sinks[index[k]]->append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                fd.reset();
            }
        }
    }
    // The program may close its output and keep running; the time-out still applies to its exit.
    if (!result.timed_out) {
        if (auto status = wait_until(pid, deadline)) {
            result.exit_code = *status;
            return result;
        }
        result.timed_out = true;
    }
    kill_group(pid);
    result.exit_code = wait_pid(pid);
    return result;
}

long spawn_detached(const SpawnOptions& options) {
    const std::string program = resolve_program(options.argv, options.env);
    FileActions actions;
    if (options.cwd) {
        actions.check(posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd->c_str()));
    }
    actions.close_all_but_standard_streams();
    SpawnAttr attr(false, actions.close_on_exec_default());
    return static_cast<long>(start(program, options.argv, options.env, actions, attr));
}

int wait_for_exit(long pid) {
    return wait_pid(static_cast<pid_t>(pid));
}

void reap_in_background(long pid) {
    std::thread([pid] {
        try {
            wait_pid(static_cast<pid_t>(pid));
        } catch (const ProcessError&) {
            // Already collected elsewhere: nothing is left to reap.
        }
    }).detach();
}

std::optional<std::string> find_executable(const std::string& name,
                                           const std::optional<std::string>& search_path) {
    if (name.empty()) {
        return std::nullopt;
    }
    if (name.find('/') != std::string::npos) {
        return is_executable_file(name) ? std::optional<std::string>(name) : std::nullopt;
    }
    std::string path;
    if (search_path) {
        path = *search_path;
    } else {
        const char* env_path = std::getenv("PATH");
        path = env_path != nullptr ? env_path : DEFAULT_SEARCH_PATH;
    }
    // An empty search path finds nothing (rather than meaning the current directory).
    if (path.empty()) {
        return std::nullopt;
    }
    std::size_t begin = 0;
    while (true) {
        const std::size_t end = path.find(':', begin);
        const std::string dir =
            path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        // An empty entry stands for the current directory, as in a shell.
        std::string candidate = dir.empty() ? "./" + name : (dir.back() == '/' ? dir : dir + "/") + name;
        if (is_executable_file(candidate)) {
            return candidate;
        }
        if (end == std::string::npos) {
            break;
        }
        begin = end + 1;
    }
    return std::nullopt;
}

}  // namespace falvorn::platform
