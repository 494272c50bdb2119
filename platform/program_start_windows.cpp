// Linked into every Windows program of ours (see cmake/windows-programs.cmake), set up before main.
#include <fcntl.h>
#include <io.h>

#include <codecvt>
#include <cstdio>
#include <locale>

namespace {

[[maybe_unused]] const bool windows_program_started = [] {
    // Standard output and error carry the bytes the program writes. The tools' JSON lines and env
    // bundles end their lines with LF on every system; the C runtime's text mode would make them CR LF,
    // and a POSIX shell on Windows that sources a bundle would then keep a CR at the end of each value.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    // Text is UTF-8 throughout (the manifest makes it the code page of argv and the environment), but
    // std::filesystem turns a narrow string into a path through the global locale, whose "C" rules read
    // each byte as one character: "用户" would name another folder. UTF-8 it is, as the other way
    // (path::string) already converts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    std::locale::global(std::locale(std::locale::classic(), new std::codecvt_utf8_utf16<wchar_t>));
#pragma GCC diagnostic pop
    return true;
}();

}  // namespace
