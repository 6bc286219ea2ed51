/* Preloaded into the daemon: every fsync/fdatasync and every rename it makes, in order,
 * one line each in the file named by RCNODE_TEST_SYNC_LOG, with absolute paths:
 *   sync <the file the descriptor names>
 *   rename <from> <to>
 * so a test can tell whether a file was synced before it was renamed into place. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void record(const char* what, const char* a, const char* b)
{
    const char* log = getenv("RCNODE_TEST_SYNC_LOG");
    if (!log)
        return;
    char line[2 * PATH_MAX + 32];
    int n = snprintf(line, sizeof line, "%s %s%s%s\n", what, a, b ? " " : "", b ? b : "");
    if (n <= 0 || (size_t)n >= sizeof line)
        return;
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ssize_t w = write(fd, line, (size_t)n); /* one write: lines of two threads never mix */
    (void)w;
    close(fd);
}

static void record_sync(int fd)
{
    char proc[64], path[PATH_MAX];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(proc, path, sizeof path - 1);
    if (n <= 0)
        return;
    path[n] = '\0';
    record("sync", path, NULL);
}

/* The path made absolute through its directory (the file itself may not exist yet). */
static void absolute(int dirfd, const char* path, char* out)
{
    char dir[PATH_MAX];
    const char* slash = strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    if (slash) {
        size_t len = slash == path ? 1 : (size_t)(slash - path);
        if (len >= sizeof dir)
            len = sizeof dir - 1;
        memcpy(dir, path, len);
        dir[len] = '\0';
    } else {
        strcpy(dir, ".");
    }
    char at[PATH_MAX];
    if (dir[0] != '/' && dirfd != AT_FDCWD) {
        char proc[64];
        snprintf(proc, sizeof proc, "/proc/self/fd/%d", dirfd);
        ssize_t n = readlink(proc, at, sizeof at - 1);
        at[n > 0 ? n : 0] = '\0';
        size_t used = strlen(at);
        if (snprintf(at + used, sizeof at - used, "/%s", dir) >= (int)(sizeof at - used))
            at[0] = '\0';
    } else {
        snprintf(at, sizeof at, "%s", dir);
    }
    char real[PATH_MAX];
    if (!realpath(at, real) && snprintf(real, sizeof real, "%s", at) >= (int)sizeof real)
        real[0] = '\0';
    if (snprintf(out, PATH_MAX, "%s/%s", strcmp(real, "/") == 0 ? "" : real, base) >= PATH_MAX)
        out[0] = '\0'; /* too long to name: matches nothing */
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

int fsync(int fd)
{
    record_sync(fd);
    return REAL("fsync", int (*)(int))(fd);
}

int fdatasync(int fd)
{
    record_sync(fd);
    return REAL("fdatasync", int (*)(int))(fd);
}

static int renamed(int rc, const char* from_abs, int newdirfd, const char* to)
{
    if (rc == 0) {
        char to_abs[PATH_MAX];
        absolute(newdirfd, to, to_abs);
        record("rename", from_abs, to_abs);
    }
    return rc;
}

int rename(const char* from, const char* to)
{
    char from_abs[PATH_MAX];
    absolute(AT_FDCWD, from, from_abs);
    return renamed(REAL("rename", int (*)(const char*, const char*))(from, to), from_abs, AT_FDCWD, to);
}

int renameat(int olddirfd, const char* from, int newdirfd, const char* to)
{
    char from_abs[PATH_MAX];
    absolute(olddirfd, from, from_abs);
    return renamed(REAL("renameat", int (*)(int, const char*, int, const char*))(olddirfd, from, newdirfd, to),
                   from_abs, newdirfd, to);
}

int renameat2(int olddirfd, const char* from, int newdirfd, const char* to, unsigned int flags)
{
    char from_abs[PATH_MAX];
    absolute(olddirfd, from, from_abs);
    int (*real)(int, const char*, int, const char*, unsigned int) =
        REAL("renameat2", int (*)(int, const char*, int, const char*, unsigned int));
    return renamed(real(olddirfd, from, newdirfd, to, flags), from_abs, newdirfd, to);
}
