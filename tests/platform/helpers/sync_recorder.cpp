// Preloaded into a writer to record, in order, which files it flushed and renamed: the durable-write
// test reads the log to check that data reaches storage before the rename and the directory after it.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

void record(const char* what, const char* first, const char* second) {
    const char* log = getenv("SYNC_RECORDER_LOG");
    if (log == nullptr) {
        return;
    }
    const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    char line[3 * PATH_MAX];
    const int length = snprintf(line, sizeof line, "%s %s %s\n", what, first, second);
    if (length > 0) {
        [[maybe_unused]] const ssize_t written = write(fd, line, static_cast<size_t>(length));
    }
    close(fd);
}

void record_descriptor(const char* what, int fd) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX] = {};
    if (readlink(link, target, sizeof target - 1) < 0) {
        strcpy(target, "?");
    }
    record(what, target, "-");
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fsync(int fd) {
    record_descriptor("fsync", fd);
    return next<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd) {
    record_descriptor("fsync", fd);
    return next<int (*)(int)>("fdatasync")(fd);
}

int rename(const char* from, const char* to) {
    record("rename", from, to);
    return next<int (*)(const char*, const char*)>("rename")(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    record("rename", from, to);
    return next<int (*)(int, const char*, int, const char*)>("renameat")(from_dir, from, to_dir, to);
}

}  // extern "C"
