// Linked into every Windows program of ours (see cmake/windows-programs.cmake), set up before main.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace {

[[maybe_unused]] const bool windows_program_started = [] {
    // Standard output and error carry the bytes the program writes. The tools' JSON lines and env
    // bundles end their lines with LF on every system; the C runtime's text mode would make them CR LF,
    // and a POSIX shell on Windows that sources a bundle would then keep a CR at the end of each value.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    return true;
}();

}  // namespace
