/* Preloaded into the daemon: once the file named by RCNODE_TEST_CLOCK_STEP_FILE exists,
 * the wall clock reads an hour earlier, as after NTP corrects a board without a
 * real-time clock. The monotonic clock is left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

enum { kStepS = 3600 };

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);

static clock_gettime_fn real_clock_gettime(void)
{
    static clock_gettime_fn real;
    if (!real)
        real = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
    return real;
}

static int stepped(void)
{
    const char* file = getenv("RCNODE_TEST_CLOCK_STEP_FILE");
    struct stat st;
    return file && stat(file, &st) == 0;
}

int clock_gettime(clockid_t id, struct timespec* ts)
{
    int rc = real_clock_gettime()(id, ts);
    if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE) && stepped())
        ts->tv_sec -= kStepS;
    return rc;
}

time_t time(time_t* out)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out)
        *out = ts.tv_sec;
    return ts.tv_sec;
}
