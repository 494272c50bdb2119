// Preloaded into a program to kill it with SIGKILL right after its Nth change to the file system
// (rename, unlink, rmdir, remove) on a path that contains CRASH_FILTER. CRASH_AT=N; the shim removes
// itself from the environment so that the program's children run without it.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

long crash_at = 0;
long counted = 0;
const char* filter = nullptr;

__attribute__((constructor)) void setup() {
    if (const char* at = getenv("CRASH_AT")) {
        crash_at = strtol(at, nullptr, 10);
    }
    if (const char* text = getenv("CRASH_FILTER")) {
        filter = strdup(text);
    }
    unsetenv("LD_PRELOAD");
    unsetenv("CRASH_AT");
}

void after(int result, const char* first, const char* second) {
    if (result != 0 || crash_at <= 0) {
        return;
    }
    const bool matches = filter == nullptr || (first != nullptr && strstr(first, filter) != nullptr) ||
                         (second != nullptr && strstr(second, filter) != nullptr);
    if (matches && ++counted == crash_at) {
        kill(getpid(), SIGKILL);
    }
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
    const int result = next<int (*)(const char*, const char*)>("rename")(from, to);
    after(result, from, to);
    return result;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    const int result =
        next<int (*)(int, const char*, int, const char*)>("renameat")(from_dir, from, to_dir, to);
    after(result, from, to);
    return result;
}

int unlink(const char* path) {
    const int result = next<int (*)(const char*)>("unlink")(path);
    after(result, path, nullptr);
    return result;
}

int unlinkat(int dir, const char* path, int flags) {
    // A name relative to a directory descriptor is matched by the directory's own path.
    char where[4096] = {};
    if (path[0] != '/' && dir != AT_FDCWD) {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
        [[maybe_unused]] const ssize_t length = readlink(link, where, sizeof where - 1);
    }
    const int result = next<int (*)(int, const char*, int)>("unlinkat")(dir, path, flags);
    after(result, path, where[0] != '\0' ? where : nullptr);
    return result;
}

int rmdir(const char* path) {
    const int result = next<int (*)(const char*)>("rmdir")(path);
    after(result, path, nullptr);
    return result;
}

int remove(const char* path) {
    const int result = next<int (*)(const char*)>("remove")(path);
    after(result, path, nullptr);
    return result;
}

}  // extern "C"
