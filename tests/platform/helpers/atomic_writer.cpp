// Writes a file the way the client writes every managed file: atomic_writer PATH CONTENT.
#include <exception>
#include <iostream>

#include "platform/files.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: atomic_writer PATH CONTENT\n";
        return 2;
    }
    try {
        falvorn::platform::atomic_write_file(argv[1], argv[2]);
    } catch (const std::exception& error) {
        std::cerr << "atomic_writer: error: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
