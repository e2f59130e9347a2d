/* A folder that is slow to write to, as a busy disk or a network share is,
 * for the trace library's file only. Loaded into Wine's processes with
 * LD_PRELOAD, it holds up every write to a file whose name begins with
 * "SiUSBXp-trace-" and ends in ".jsonl" for StallSeconds, then writes it.
 * Other files and pipes are left alone.
 *
 * It includes no header of the C library: the i686 build then needs no
 * 32-bit C library to be built against, and the process's own C library
 * supplies every function it calls (dlsym is part of it since glibc 2.34). */

typedef unsigned long size_type;
typedef long signed_size;

struct duration {
    long seconds;
    long nanoseconds;
};

struct iovec_;

extern void* dlsym(void* handle, const char* name);
extern signed_size readlink(const char* path, char* buffer, size_type size);
extern int nanosleep(const struct duration* wanted, struct duration* left);

#define NEXT ((void*)-1L) /* RTLD_NEXT */

/* As long as a slow network share in the field held each write. */
static const long StallSeconds = 4;
static const char Prefix[] = "SiUSBXp-trace-";
static const char Suffix[] = ".jsonl";

static size_type length(const char* text) {
    size_type n = 0;
    while (text[n]) ++n;
    return n;
}

static int same(const char* a, const char* b, size_type n) {
    for (size_type i = 0; i < n; ++i)
        if (a[i] != b[i]) return 0;
    return 1;
}

/* Whether the descriptor is open on a trace file, by its path in /proc. */
static int is_trace(int fd) {
    char link[32] = "/proc/self/fd/";
    char digits[12];
    int n = 0;
    unsigned value = (unsigned)fd;
    if (fd < 0) return 0;
    do digits[n++] = (char)('0' + value % 10);
    while ((value /= 10) != 0);
    size_type at = length(link);
    while (n > 0) link[at++] = digits[--n];
    link[at] = 0;
    char path[4096];
    signed_size size = readlink(link, path, sizeof path - 1);
    if (size <= 0) return 0;
    path[size] = 0;
    const char* name = path;
    for (const char* c = path; *c; ++c)
        if (*c == '/') name = c + 1;
    size_type name_length = length(name);
    return name_length > sizeof Prefix - 1 + sizeof Suffix - 1 && same(name, Prefix, sizeof Prefix - 1) &&
           same(name + name_length - (sizeof Suffix - 1), Suffix, sizeof Suffix - 1);
}

static void stall(int fd) {
    if (!is_trace(fd)) return;
    struct duration wanted = {StallSeconds, 0};
    struct duration left;
    while (nanosleep(&wanted, &left) != 0) wanted = left; /* a signal cut it short */
}

signed_size write(int fd, const void* data, size_type size) {
    static signed_size (*next)(int, const void*, size_type);
    if (!next) next = (signed_size(*)(int, const void*, size_type))dlsym(NEXT, "write");
    stall(fd);
    return next(fd, data, size);
}

signed_size pwrite(int fd, const void* data, size_type size, long offset) {
    static signed_size (*next)(int, const void*, size_type, long);
    if (!next) next = (signed_size(*)(int, const void*, size_type, long))dlsym(NEXT, "pwrite");
    stall(fd);
    return next(fd, data, size, offset);
}

signed_size pwrite64(int fd, const void* data, size_type size, long long offset) {
    static signed_size (*next)(int, const void*, size_type, long long);
    if (!next) next = (signed_size(*)(int, const void*, size_type, long long))dlsym(NEXT, "pwrite64");
    stall(fd);
    return next(fd, data, size, offset);
}

signed_size writev(int fd, const struct iovec_* parts, int count) {
    static signed_size (*next)(int, const struct iovec_*, int);
    if (!next) next = (signed_size(*)(int, const struct iovec_*, int))dlsym(NEXT, "writev");
    stall(fd);
    return next(fd, parts, count);
}
