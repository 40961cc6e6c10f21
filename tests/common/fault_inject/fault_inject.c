// A test-only LD_PRELOAD library that makes one chosen file-system call fail,
// for tests that check a program leaves its files whole when the disk fails.
//
//   KQ_FAULT_OP     which calls are counted: open, write, fsync, close, rename,
//                   truncate, unlink, mkdir, link (open also counts openat, creat and fopen; write
//                   counts pwrite, writev and fwrite, a failed fwrite setting the
//                   stream's error indicator; fsync counts fdatasync;
//                   close counts fclose; rename counts renameat and renameat2;
//                   truncate counts ftruncate; unlink counts unlinkat, rmdir and
//                   remove; mkdir counts mkdirat; link counts linkat)
//   KQ_FAULT_N      the counted call that fails (1 = the first); 0 or unset:
//                   none fails, calls are only counted
//   KQ_FAULT_ERRNO  EIO (default), ENOSPC, or KILL: the chosen call is carried
//                   out and then the process is killed with SIGKILL at once, as
//                   a power cut or `kill -9` right after that call would leave it
//                   (KQ_FAULT_OP any counts every call of the kinds above)
//   KQ_FAULT_PATH   only calls on a path (or a descriptor whose path) holding
//                   this text are counted; unset: every call on a regular file
//                   or directory is counted (pipes, sockets and terminals never)
//   KQ_FAULT_COUNT_FILE  at exit, the number of counted calls is written there,
//                   so a test can run once to count and then fail each call in turn
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <limits.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum { OP_NONE, OP_OPEN, OP_WRITE, OP_FSYNC, OP_CLOSE, OP_RENAME, OP_TRUNCATE, OP_UNLINK, OP_MKDIR, OP_LINK, OP_ANY };

static int g_op = -1;  // -1: not read yet
static long g_fail_at = 0;
static int g_errno = EIO;
static int g_kill = 0;  // kill after the chosen call instead of failing it
static const char* g_path = NULL;
static const char* g_count_file = NULL;
static atomic_long g_count = 0;
static __thread int g_inside = 0;  // our own calls are never counted

static void setup(void) {
    if (g_op != -1) return;
    const char* op = getenv("KQ_FAULT_OP");
    int value = OP_NONE;
    if (op) {
        if (!strcmp(op, "open")) value = OP_OPEN;
        else if (!strcmp(op, "write")) value = OP_WRITE;
        else if (!strcmp(op, "fsync")) value = OP_FSYNC;
        else if (!strcmp(op, "close")) value = OP_CLOSE;
        else if (!strcmp(op, "rename")) value = OP_RENAME;
        else if (!strcmp(op, "truncate")) value = OP_TRUNCATE;
        else if (!strcmp(op, "unlink")) value = OP_UNLINK;
        else if (!strcmp(op, "mkdir")) value = OP_MKDIR;
        else if (!strcmp(op, "link")) value = OP_LINK;
        else if (!strcmp(op, "any")) value = OP_ANY;
    }
    const char* n = getenv("KQ_FAULT_N");
    g_fail_at = n ? strtol(n, NULL, 10) : 0;
    const char* e = getenv("KQ_FAULT_ERRNO");
    g_errno = (e && !strcmp(e, "ENOSPC")) ? ENOSPC : EIO;
    g_kill = e && !strcmp(e, "KILL");
    g_path = getenv("KQ_FAULT_PATH");
    if (g_path && !*g_path) g_path = NULL;
    g_count_file = getenv("KQ_FAULT_COUNT_FILE");
    g_op = value;
}

// setup() first in both: the filter is read before the first call is judged
// (a library constructor may open a file before anything else runs).
static int path_matches(const char* path) {
    setup();
    if (!path) return 0;
    if (g_path) return strstr(path, g_path) != NULL;
    return 1;
}

static int fd_matches(int fd) {
    setup();
    struct stat st;
    g_inside++;
    int ok = fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
    if (ok && g_path) {
        char link[64], target[PATH_MAX];
        // The calling thread's own table: a thread may have one of its own.
        snprintf(link, sizeof link, "/proc/thread-self/fd/%d", fd);
        ssize_t len = readlink(link, target, sizeof target - 1);
        if (len < 0) ok = 0;
        else {
            target[len] = 0;
            ok = strstr(target, g_path) != NULL;
        }
    }
    g_inside--;
    return ok;
}

// True when this call is the one that must fail.
static int should_fail(int op, int matches) {
    setup();
    if (g_inside || (op != g_op && g_op != OP_ANY) || !matches) return 0;
    long n = atomic_fetch_add(&g_count, 1) + 1;
    return g_fail_at > 0 && n == g_fail_at;
}

static void kill_now(void) { kill(getpid(), SIGKILL); }

// The chosen call either fails with the chosen errno or, with KILL, runs and
// is the process's last.
#define FAULT_OR(op, matches, failed, call)              \
    do {                                                  \
        if (should_fail(op, matches)) {                   \
            if (!g_kill) { errno = g_errno; return failed; } \
            __typeof__(call) result_ = call;              \
            kill_now();                                   \
            return result_;                               \
        }                                                 \
        return call;                                      \
    } while (0)

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static int mode_arg_needed(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (mode_arg_needed(flags)) { va_list ap; va_start(ap, flags); mode = va_arg(ap, mode_t); va_end(ap); }
    FAULT_OR(OP_OPEN, path_matches(path), -1, NEXT(open)(path, flags, mode));
}
int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (mode_arg_needed(flags)) { va_list ap; va_start(ap, flags); mode = va_arg(ap, mode_t); va_end(ap); }
    FAULT_OR(OP_OPEN, path_matches(path), -1, NEXT(open64)(path, flags, mode));
}
int openat(int dir, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (mode_arg_needed(flags)) { va_list ap; va_start(ap, flags); mode = va_arg(ap, mode_t); va_end(ap); }
    FAULT_OR(OP_OPEN, path_matches(path), -1, NEXT(openat)(dir, path, flags, mode));
}
int openat64(int dir, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (mode_arg_needed(flags)) { va_list ap; va_start(ap, flags); mode = va_arg(ap, mode_t); va_end(ap); }
    FAULT_OR(OP_OPEN, path_matches(path), -1, NEXT(openat64)(dir, path, flags, mode));
}
int creat(const char* path, mode_t mode) {
    FAULT_OR(OP_OPEN, path_matches(path), -1, NEXT(creat)(path, mode));
}
FILE* fopen(const char* path, const char* mode) {
    FAULT_OR(OP_OPEN, path_matches(path), NULL, NEXT(fopen)(path, mode));
}
FILE* fopen64(const char* path, const char* mode) {
    FAULT_OR(OP_OPEN, path_matches(path), NULL, NEXT(fopen64)(path, mode));
}

ssize_t write(int fd, const void* buf, size_t count) {
    FAULT_OR(OP_WRITE, fd_matches(fd), -1, NEXT(write)(fd, buf, count));
}
ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    FAULT_OR(OP_WRITE, fd_matches(fd), -1, NEXT(pwrite)(fd, buf, count, offset));
}
ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
    FAULT_OR(OP_WRITE, fd_matches(fd), -1, NEXT(pwrite64)(fd, buf, count, offset));
}
ssize_t writev(int fd, const struct iovec* iov, int count) {
    FAULT_OR(OP_WRITE, fd_matches(fd), -1, NEXT(writev)(fd, iov, count));
}
size_t fwrite(const void* ptr, size_t size, size_t n, FILE* stream) {
    if (should_fail(OP_WRITE, fd_matches(fileno(stream)))) {
        if (g_kill) {
            size_t written = NEXT(fwrite)(ptr, size, n, stream);
            kill_now();
            return written;
        }
        // A failed write marks the stream's error indicator, as the C
        // library's own does, so ferror() sees it.
        stream->_flags |= _IO_ERR_SEEN;
        errno = g_errno;
        return 0;
    }
    return NEXT(fwrite)(ptr, size, n, stream);
}

int fsync(int fd) {
    FAULT_OR(OP_FSYNC, fd_matches(fd), -1, NEXT(fsync)(fd));
}
int fdatasync(int fd) {
    FAULT_OR(OP_FSYNC, fd_matches(fd), -1, NEXT(fdatasync)(fd));
}

int close(int fd) {
    if (should_fail(OP_CLOSE, fd_matches(fd))) {
        // The descriptor is released all the same, as the kernel does when
        // close reports an I/O error.
        int closed = NEXT(close)(fd);
        if (g_kill) { kill_now(); return closed; }
        errno = g_errno;
        return -1;
    }
    return NEXT(close)(fd);
}
int fclose(FILE* stream) {
    if (should_fail(OP_CLOSE, fd_matches(fileno(stream)))) {
        int closed = NEXT(fclose)(stream);
        if (g_kill) { kill_now(); return closed; }
        errno = g_errno;
        return EOF;
    }
    return NEXT(fclose)(stream);
}

int rename(const char* from, const char* to) {
    FAULT_OR(OP_RENAME, path_matches(from) || path_matches(to), -1, NEXT(rename)(from, to));
}
int renameat(int fromdir, const char* from, int todir, const char* to) {
    FAULT_OR(OP_RENAME, path_matches(from) || path_matches(to), -1, NEXT(renameat)(fromdir, from, todir, to));
}
int renameat2(int fromdir, const char* from, int todir, const char* to, unsigned flags) {
    FAULT_OR(OP_RENAME, path_matches(from) || path_matches(to), -1, NEXT(renameat2)(fromdir, from, todir, to, flags));
}

int truncate(const char* path, off_t length) {
    setup();
    if (g_op != OP_TRUNCATE && g_op != OP_ANY) return NEXT(truncate)(path, length);
    FAULT_OR(OP_TRUNCATE, path_matches(path), -1, NEXT(truncate)(path, length));
}
int ftruncate(int fd, off_t length) {
    setup();
    if (g_op != OP_TRUNCATE && g_op != OP_ANY) return NEXT(ftruncate)(fd, length);
    FAULT_OR(OP_TRUNCATE, fd_matches(fd), -1, NEXT(ftruncate)(fd, length));
}
int ftruncate64(int fd, off64_t length) {
    setup();
    if (g_op != OP_TRUNCATE && g_op != OP_ANY) return NEXT(ftruncate64)(fd, length);
    FAULT_OR(OP_TRUNCATE, fd_matches(fd), -1, NEXT(ftruncate64)(fd, length));
}

int unlink(const char* path) {
    FAULT_OR(OP_UNLINK, path_matches(path), -1, NEXT(unlink)(path));
}
int unlinkat(int dir, const char* path, int flags) {
    FAULT_OR(OP_UNLINK, path_matches(path), -1, NEXT(unlinkat)(dir, path, flags));
}
int rmdir(const char* path) {
    FAULT_OR(OP_UNLINK, path_matches(path), -1, NEXT(rmdir)(path));
}
int remove(const char* path) {
    FAULT_OR(OP_UNLINK, path_matches(path), -1, NEXT(remove)(path));
}
int mkdir(const char* path, mode_t mode) {
    FAULT_OR(OP_MKDIR, path_matches(path), -1, NEXT(mkdir)(path, mode));
}
int mkdirat(int dir, const char* path, mode_t mode) {
    FAULT_OR(OP_MKDIR, path_matches(path), -1, NEXT(mkdirat)(dir, path, mode));
}
int link(const char* from, const char* to) {
    FAULT_OR(OP_LINK, path_matches(from) || path_matches(to), -1, NEXT(link)(from, to));
}
int linkat(int fromdir, const char* from, int todir, const char* to, int flags) {
    FAULT_OR(OP_LINK, path_matches(from) || path_matches(to), -1, NEXT(linkat)(fromdir, from, todir, to, flags));
}

__attribute__((destructor)) static void report_count(void) {
    if (!g_count_file) return;
    g_inside++;
    FILE* out = NEXT(fopen)(g_count_file, "w");
    if (out) {
        fprintf(out, "%ld\n", atomic_load(&g_count));
        NEXT(fclose)(out);
    }
    g_inside--;
}
