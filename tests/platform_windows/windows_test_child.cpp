// The program the Windows process tests start. It reports what it was given (arguments as the C
// runtime split them, environment, directory, standard input, handles) and does what it is told
// (exit codes, floods of output, starting a grandchild, sleeping).
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/wide_text_windows.h"

namespace {

using falvorn::platform::detail::from_wide;

// WriteFile may write only part of the request, so this loops until all bytes are out. A failed
// write, such as to a closed pipe, just stops.
void put(DWORD which, const std::string& text) {
    const HANDLE handle = ::GetStdHandle(which);
    std::size_t done = 0;
    while (done < text.size()) {
        DWORD written = 0;
        if (!::WriteFile(handle, text.data() + done, static_cast<DWORD>(text.size() - done), &written,
                         nullptr)) {
            return;
        }
        done += written;
    }
}

void out(const std::string& text) {
    put(STD_OUTPUT_HANDLE, text);
}

// The first call, with no buffer, returns the size needed including the terminator, and 0 means
// unset. The second returns the length without the terminator, so the resize drops it.
std::string variable(const std::wstring& name) {
    const DWORD size = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (size == 0) {
        return from_wide(name) + " unset\n";
    }
    std::wstring value(size, L'\0');
    value.resize(::GetEnvironmentVariableW(name.c_str(), value.data(), size));
    return from_wide(name) + "=" + from_wide(value) + "\n";
}

// The command line must be writable for CreateProcessW. Its first word is only a placeholder,
// since the program is named by self. The grandchild handles are never closed and the sleep
// outlasts any test timeout.
int start_grandchild_and_sleep(const wchar_t* self) {
    std::wstring line = L"child sleep 600000";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // Inherits this program's handles, its output pipes among them.
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
        out("cannot start a grandchild\n");
        return 3;
    }
    out("grandchild " + std::to_string(info.dwProcessId) + "\n");
    ::Sleep(600000);
    return 0;
}

}  // namespace

// 100 means no mode was given. 101 means an unknown mode or one missing its arguments.
int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        return 100;
    }
    const std::wstring mode = argv[1];
    if (mode == L"args") {
        for (int i = 2; i < argc; ++i) {
            std::string line = "[";
            line += from_wide(argv[i]);
            line += "]\n";
            out(line);
        }
    } else if (mode == L"env") {
        for (int i = 2; i < argc; ++i) {
            out(variable(argv[i]));
        }
    } else if (mode == L"cwd") {
        // GetCurrentDirectoryW returns the length written, which sizes the string.
        wchar_t buffer[MAX_PATH + 1] = {};
        out(from_wide(std::wstring(buffer, ::GetCurrentDirectoryW(MAX_PATH + 1, buffer))) + "\n");
    } else if (mode == L"stdin") {
        char buffer[4096];
        DWORD count = 0;
        std::size_t total = 0;
        while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &count, nullptr) &&
               count > 0) {
            total += count;
        }
        out("read " + std::to_string(total) + " bytes\n");
    } else if (mode == L"exit" && argc > 2) {
        ::ExitProcess(static_cast<UINT>(std::wcstoul(argv[2], nullptr, 0)));
    } else if (mode == L"flood" && argc > 3) {
        // Alternates between the streams so that a reader that drains one before the other stalls.
        std::size_t out_left = std::wcstoul(argv[2], nullptr, 10);
        std::size_t err_left = std::wcstoul(argv[3], nullptr, 10);
        const std::string out_chunk(4096, 'o');
        const std::string err_chunk(4096, 'e');
        // Each round writes up to 4096 bytes to stderr and then up to 4096 bytes to stdout, until
        // both counts reach zero.
        while (out_left > 0 || err_left > 0) {
            const std::size_t e = std::min(err_left, err_chunk.size());
            put(STD_ERROR_HANDLE, err_chunk.substr(0, e));
            err_left -= e;
            const std::size_t o = std::min(out_left, out_chunk.size());
            out(out_chunk.substr(0, o));
            out_left -= o;
        }
    } else if (mode == L"sleep" && argc > 2) {
        ::Sleep(std::wcstoul(argv[2], nullptr, 10));
    } else if (mode == L"tree") {
        // argv[0] names this program, so the grandchild is another copy of it.
        return start_grandchild_and_sleep(argv[0]);
    } else if (mode == L"handle" && argc > 2) {
        // The parent passes the handle's value in decimal.
        const auto value = static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 10));
        DWORD flags = 0;
        out(::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? "open\n" : "closed\n");
    } else {
        return 101;
    }
    return 0;
}
