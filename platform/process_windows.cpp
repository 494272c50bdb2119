#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cwchar>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/wide_text_windows.h"

namespace falvorn::platform {

namespace {

using detail::from_wide;
using detail::to_wide;
using detail::windows_error_text;

// What the command interpreter uses when PATHEXT is not set.
constexpr const char* DEFAULT_PATHEXT = ".COM;.EXE;.BAT;.CMD";

// A time-out ends the program the way the POSIX build reports a kill (-9), so callers see one value for
// a time-out on every system.
constexpr UINT KILLED_EXIT_CODE = static_cast<UINT>(-9);

// Owns a kernel handle; closes it once.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    HANDLE get() const noexcept { return handle_; }
    HANDLE release() noexcept { return std::exchange(handle_, nullptr); }
    void reset() noexcept {
        if (handle_ != nullptr) {
            ::CloseHandle(handle_);
            handle_ = nullptr;
        }
    }

private:
    HANDLE handle_ = nullptr;
};

std::string last_error_text() {
    return windows_error_text(::GetLastError());
}

bool same_name(std::string_view a, std::string_view b) {
    const std::wstring wide_a = to_wide(a);
    const std::wstring wide_b = to_wide(b);
    return ::CompareStringOrdinal(wide_a.data(), static_cast<int>(wide_a.size()), wide_b.data(),
                                  static_cast<int>(wide_b.size()), TRUE) == CSTR_EQUAL;
}

std::optional<std::string> own_variable(const wchar_t* name) {
    const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) {
        return std::nullopt;
    }
    std::wstring value(size, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(name, value.data(), size);
    value.resize(length);
    return from_wide(value);
}

// Environment names are case-insensitive on Windows: "Path" and "PATH" are one variable.
std::optional<std::string> variable_of(const Environment& env, std::string_view name) {
    for (const auto& [key, value] : env) {
        if (same_name(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        const std::size_t end = std::min(text.find(';', begin), text.size());
        std::string part = text.substr(begin, end - begin);
        // A PATH entry may be quoted because it holds a ";" or spaces.
        if (part.size() >= 2 && part.front() == '"' && part.back() == '"') {
            part = part.substr(1, part.size() - 2);
        }
        if (!part.empty()) {
            parts.push_back(std::move(part));
        }
        begin = end + 1;
    }
    return parts;
}

bool has_separator(const std::string& name) {
    return name.find_first_of("/\\") != std::string::npos || (name.size() >= 2 && name[1] == ':');
}

std::string extension_of(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    const std::size_t separator = path.find_last_of("/\\");
    if (dot == std::string::npos || (separator != std::string::npos && dot < separator)) {
        return {};
    }
    return path.substr(dot);
}

std::vector<std::string> executable_extensions() {
    auto extensions = split_list(own_variable(L"PATHEXT").value_or(DEFAULT_PATHEXT));
    if (extensions.empty()) {
        extensions = split_list(DEFAULT_PATHEXT);
    }
    return extensions;
}

bool is_regular_file(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesW(to_wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A file runs on Windows when its extension is one of PATHEXT's; a name without one is tried with each.
std::optional<std::string> executable_at(const std::string& candidate,
                                         const std::vector<std::string>& extensions) {
    const std::string extension = extension_of(candidate);
    const bool runnable = std::any_of(extensions.begin(), extensions.end(),
                                      [&](const std::string& known) { return same_name(known, extension); });
    if (!extension.empty() && runnable && is_regular_file(candidate)) {
        return candidate;
    }
    for (const auto& known : extensions) {
        if (is_regular_file(candidate + known)) {
            return candidate + known;
        }
    }
    return std::nullopt;
}

std::string search_path_of(const std::optional<Environment>& env) {
    if (env) {
        return variable_of(*env, "PATH").value_or("");
    }
    return own_variable(L"PATH").value_or("");
}

// The quoting that CommandLineToArgvW and the C runtime undo: backslashes are literal except before a
// double quote.
void append_argument(std::wstring& line, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

bool is_batch_file(const std::string& program) {
    const std::string extension = extension_of(program);
    return same_name(extension, ".bat") || same_name(extension, ".cmd");
}

// Batch files run through the command interpreter, which expands "%" and ends quoting at '"' whatever
// the escaping: such arguments cannot be passed through it unchanged, so they are refused.
std::wstring quoted_for_interpreter(const std::string& argument, const std::string& program) {
    if (argument.find_first_of(std::string("\"%\r\n\0", 5)) != std::string::npos) {
        throw ProcessError("an argument cannot be passed unchanged to the batch file " + program);
    }
    return L"\"" + to_wide(argument) + L"\"";
}

std::wstring system_directory() {
    std::array<wchar_t, MAX_PATH + 1> buffer{};
    const UINT length = ::GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    return std::wstring(buffer.data(), length);
}

struct Launch {
    std::string program;  // for messages
    std::wstring application;
    std::wstring command_line;
};

Launch prepare(const std::vector<std::string>& argv, const std::optional<Environment>& env) {
    if (argv.empty() || argv.front().empty()) {
        throw ProcessError("no program given");
    }
    const std::string& name = argv.front();
    std::string program;
    if (has_separator(name)) {
        // Left to CreateProcessW to report when it is not there.
        program = executable_at(name, executable_extensions()).value_or(name);
    } else {
        auto found = find_executable(name, search_path_of(env));
        if (!found) {
            throw ProcessError("program not found: " + name);
        }
        program = *found;
    }
    Launch launch;
    launch.program = program;
    if (is_batch_file(program)) {
        launch.application = system_directory() + L"\\cmd.exe";
        launch.command_line = L"cmd.exe /d /e:ON /v:OFF /c \"" + quoted_for_interpreter(program, program);
        for (std::size_t i = 1; i < argv.size(); ++i) {
            launch.command_line += L' ';
            launch.command_line += quoted_for_interpreter(argv[i], program);
        }
        launch.command_line += L'"';
        return launch;
    }
    launch.application = to_wide(program);
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i > 0) {
            launch.command_line += L' ';
        }
        append_argument(launch.command_line, to_wide(argv[i]));
    }
    return launch;
}

bool is_upper_case(const std::string& name) {
    return std::none_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// A block of "NAME=value\0" entries sorted without regard to case, as Windows keeps its own. Names that
// differ only in case are one variable there; the upper-case spelling, the one this code base sets,
// wins over a spelling inherited from the system ("Path").
std::wstring environment_block(const Environment& env) {
    std::vector<std::pair<std::wstring, const std::string*>> entries;
    for (const auto& [name, value] : env) {
        entries.emplace_back(to_wide(name), &name);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return ::CompareStringOrdinal(a.first.data(), static_cast<int>(a.first.size()), b.first.data(),
                                      static_cast<int>(b.first.size()), TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (std::size_t i = 0; i < entries.size();) {
        std::size_t chosen = i;
        std::size_t next = i + 1;
        while (next < entries.size() && same_name(*entries[next].second, *entries[i].second)) {
            if (!is_upper_case(*entries[chosen].second) && is_upper_case(*entries[next].second)) {
                chosen = next;
            }
            ++next;
        }
        const std::string& name = *entries[chosen].second;
        block += to_wide(name) + L"=" + to_wide(env.at(name));
        block += L'\0';
        i = next;
    }
    if (block.empty()) {
        block += L'\0';
    }
    block += L'\0';
    return block;
}

Handle open_null_device(DWORD access) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle device(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (device.get() == nullptr) {
        throw ProcessError("cannot open the null device: " + last_error_text());
    }
    return device;
}

// Starts the program with exactly `standard` (input, output, error) inherited and nothing else, even
// while other threads start programs of their own with other inheritable handles.
PROCESS_INFORMATION create_process(Launch& launch, const std::optional<Environment>& env,
                                   const std::optional<std::string>& cwd,
                                   const std::array<HANDLE, 3>& standard, DWORD flags) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
        throw ProcessError("cannot prepare process start: " + last_error_text());
    }
    std::array<HANDLE, 3> inherited = standard;
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     sizeof(HANDLE) * inherited.size(), nullptr, nullptr)) {
        const std::string error = last_error_text();
        ::DeleteProcThreadAttributeList(attributes);
        throw ProcessError("cannot prepare process start: " + error);
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = standard[0];
    startup.StartupInfo.hStdOutput = standard[1];
    startup.StartupInfo.hStdError = standard[2];
    startup.lpAttributeList = attributes;

    std::wstring block = env ? environment_block(*env) : std::wstring();
    const std::wstring directory = cwd ? to_wide(*cwd) : std::wstring();
    PROCESS_INFORMATION info{};
    const BOOL started = ::CreateProcessW(
        launch.application.c_str(), launch.command_line.data(), nullptr, nullptr, TRUE,
        flags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, env ? block.data() : nullptr,
        cwd ? directory.c_str() : nullptr, &startup.StartupInfo, &info);
    const DWORD error = ::GetLastError();
    ::DeleteProcThreadAttributeList(attributes);
    if (!started) {
        throw ProcessError("cannot start " + launch.program + ": " + windows_error_text(error));
    }
    return info;
}

// Reads one pipe to its end on a thread of its own, so that neither stream can fill up and stall the
// program while the other is being read.
class PipeReader {
public:
    PipeReader(Handle pipe, std::string& sink, std::mutex& mutex, std::condition_variable& changed)
        : pipe_(std::move(pipe)), thread_([this, &sink, &mutex, &changed] {
              std::array<char, 65536> buffer{};
              DWORD count = 0;
              while (::ReadFile(pipe_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &count,
                                nullptr) &&
                     count > 0) {
                  sink.append(buffer.data(), count);
              }
              std::lock_guard lock(mutex);
              done_ = true;
              changed.notify_all();
          }) {}
    ~PipeReader() { join(); }
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    bool done() const { return done_; }
    void join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    Handle pipe_;
    bool done_ = false;  // guarded by the caller's mutex
    std::thread thread_;
};

std::pair<Handle, Handle> make_output_pipe() {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) {
        throw ProcessError("cannot create a pipe: " + last_error_text());
    }
    Handle reader(read_end);
    Handle writer(write_end);
    ::SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);
    return {std::move(reader), std::move(writer)};
}

Handle make_kill_on_close_job() {
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (job.get() == nullptr) {
        throw ProcessError("cannot create a job object: " + last_error_text());
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
        throw ProcessError("cannot configure a job object: " + last_error_text());
    }
    return job;
}

int exit_code_of(HANDLE process) {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code)) {
        throw ProcessError("cannot read an exit status: " + last_error_text());
    }
    return static_cast<int>(code);
}

// Handles of the programs spawn_detached started, kept so that wait_for_exit waits for that very
// process even when its id has been reused since.
std::mutex children_mutex;
std::map<long, HANDLE> children;

Handle take_child(long pid) {
    std::lock_guard lock(children_mutex);
    auto it = children.find(pid);
    if (it == children.end()) {
        return Handle();
    }
    Handle handle(it->second);
    children.erase(it);
    return handle;
}

// This process's standard handle `which` as an inheritable duplicate; the null device when there is none
// (a window program has no console).
Handle inheritable_standard_handle(DWORD which, DWORD null_access) {
    const HANDLE own = ::GetStdHandle(which);
    if (own != nullptr && own != INVALID_HANDLE_VALUE) {
        HANDLE duplicate = nullptr;
        if (::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &duplicate, 0, TRUE,
                              DUPLICATE_SAME_ACCESS)) {
            return Handle(duplicate);
        }
    }
    return open_null_device(null_access);
}

}  // namespace

Environment current_environment() {
    Environment result;
    wchar_t* strings = ::GetEnvironmentStringsW();
    if (strings == nullptr) {
        return result;
    }
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        const std::wstring_view text(entry);
        const auto eq = text.find(L'=');
        // Entries such as "=C:=C:\work" are the command interpreter's per-drive directories.
        if (eq == std::wstring_view::npos || eq == 0) {
            continue;
        }
        result.emplace(from_wide(text.substr(0, eq)), from_wide(text.substr(eq + 1)));
    }
    ::FreeEnvironmentStringsW(strings);
    return result;
}

CapturedRun run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const std::optional<Environment>& env) {
    Launch launch = prepare(argv, env);
    auto [out_read, out_write] = make_output_pipe();
    auto [err_read, err_write] = make_output_pipe();
    Handle input = open_null_device(GENERIC_READ);
    Handle job = make_kill_on_close_job();

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Suspended until it is in the job, so that nothing it starts can escape the time-out.
    PROCESS_INFORMATION info =
        create_process(launch, env, std::nullopt, {input.get(), out_write.get(), err_write.get()},
                       CREATE_SUSPENDED | CREATE_NO_WINDOW);
    Handle process(info.hProcess);
    Handle thread(info.hThread);
    if (!::AssignProcessToJobObject(job.get(), process.get())) {
        const std::string error = last_error_text();
        ::TerminateProcess(process.get(), KILLED_EXIT_CODE);
        throw ProcessError("cannot start " + launch.program + ": " + error);
    }
    ::ResumeThread(thread.get());
    thread.reset();
    input.reset();
    out_write.reset();
    err_write.reset();

    CapturedRun result;
    std::mutex mutex;
    std::condition_variable changed;
    PipeReader out_reader(std::move(out_read), result.stdout_text, mutex, changed);
    PipeReader err_reader(std::move(err_read), result.stderr_text, mutex, changed);
    {
        std::unique_lock lock(mutex);
        result.timed_out =
            !changed.wait_until(lock, deadline, [&] { return out_reader.done() && err_reader.done(); });
    }
    // The program may close its output and keep running; the time-out still applies to its exit.
    if (!result.timed_out) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const DWORD wait_ms = static_cast<DWORD>(std::clamp<long long>(left.count(), 0, 0x7FFFFFFF));
        result.timed_out = ::WaitForSingleObject(process.get(), wait_ms) != WAIT_OBJECT_0;
    }
    if (result.timed_out) {
        // Ends the program and everything it started, which also closes the pipes' other ends.
        ::TerminateJobObject(job.get(), KILLED_EXIT_CODE);
        ::WaitForSingleObject(process.get(), INFINITE);
    }
    out_reader.join();
    err_reader.join();
    result.exit_code = exit_code_of(process.get());
    return result;
}

long spawn_detached(const SpawnOptions& options) {
    Launch launch = prepare(options.argv, options.env);
    Handle input = inheritable_standard_handle(STD_INPUT_HANDLE, GENERIC_READ);
    Handle output = inheritable_standard_handle(STD_OUTPUT_HANDLE, GENERIC_WRITE);
    Handle error = inheritable_standard_handle(STD_ERROR_HANDLE, GENERIC_WRITE);
    PROCESS_INFORMATION info =
        create_process(launch, options.env, options.cwd, {input.get(), output.get(), error.get()}, 0);
    ::CloseHandle(info.hThread);
    const long pid = static_cast<long>(info.dwProcessId);
    std::lock_guard lock(children_mutex);
    children[pid] = info.hProcess;
    return pid;
}

int wait_for_exit(long pid) {
    Handle process = take_child(pid);
    if (process.get() == nullptr) {
        process = Handle(
            ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
        if (process.get() == nullptr) {
            throw ProcessError("cannot wait for process " + std::to_string(pid) + ": " + last_error_text());
        }
    }
    if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
        throw ProcessError("cannot wait for process " + std::to_string(pid) + ": " + last_error_text());
    }
    return exit_code_of(process.get());
}

void reap_in_background(long pid) {
    // Windows keeps no zombies: letting go of the handle is all there is to collect.
    take_child(pid);
}

std::optional<std::string> find_executable(const std::string& name,
                                           const std::optional<std::string>& search_path) {
    if (name.empty()) {
        return std::nullopt;
    }
    const auto extensions = executable_extensions();
    if (has_separator(name)) {
        return executable_at(name, extensions);
    }
    // Only the listed directories: the current directory is never searched implicitly, so a file
    // dropped there cannot stand in for a program.
    for (const auto& directory :
         split_list(search_path ? *search_path : own_variable(L"PATH").value_or(""))) {
        const char last = directory.back();
        const std::string candidate = directory + (last == '\\' || last == '/' ? "" : "\\") + name;
        if (auto found = executable_at(candidate, extensions)) {
            return found;
        }
    }
    return std::nullopt;
}

}  // namespace falvorn::platform
