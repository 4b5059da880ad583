/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Test preload: gives every open of the accelerometer file its own content.
 *
 * The sensor is faked by umockdev, which redirects /sys into a testbed. The
 * watch reads the file once a second, and twice with no pause at all, so
 * each open must see the next record of a script, or no file at all. This
 * preload sits in front of the redirection: on each fopen of the sensor
 * path it lays record N of $SENSORFEED_DIR (a file named N) into the
 * testbed as the sensor file, or removes it when there is no record N, and
 * then lets the open go on. While a file N.hold exists beside record N,
 * the open of record N waits for it to go: a test holds the watch at a
 * known sample for as long as it needs, however slow the machine, and
 * N.waiting appears once the open waits.
 *
 *   SENSORFEED_DIR       folder of records 0, 1, 2, ...
 *   SENSORFEED_ROOT      root of the faked /sys (default: $UMOCKDEV_DIR)
 *   SENSORFEED_REDIRECT  when set, open ROOT/path here instead of leaving the
 *                        redirection to umockdev (qemu-user runs)
 *   SENSORFEED_LOG       one line per open: "N SECONDS" on CLOCK_MONOTONIC
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char sensor_path[] = "/sys/class/i2c-adapter/i2c-3/3-001d/coord";
static unsigned opens;

static void log_open(unsigned n)
{
    const char *log = getenv("SENSORFEED_LOG");
    if (!log)
        return;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char line[64];
    int len = snprintf(line, sizeof line, "%u %lld.%09ld\n", n, (long long)ts.tv_sec, ts.tv_nsec);
    int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (write(fd, line, (size_t)len) != len)
            perror("sensorfeed: log");
        close(fd);
    }
}

static void copy_file(const char *from, const char *to)
{
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        if (unlink(to) != 0 && errno != ENOENT)
            perror("sensorfeed: unlink");
        return;
    }
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        perror("sensorfeed: create");
        close(in);
        return;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0)
        if (write(out, buf, (size_t)n) != n) {
            perror("sensorfeed: write");
            break;
        }
    close(out);
    close(in);
}

/* Waits while N.hold exists. N.waiting says that the open waits there,
 * with none of this preload's files open: a test that measures the
 * program as it waits knows that no read is under way. It comes by a
 * rename, so that it appears only once it is closed. */
static void wait_while_held(const char *dir, unsigned n)
{
    char hold[4096], waiting[4096], made[4096 + 8];
    snprintf(hold, sizeof hold, "%s/%u.hold", dir, n);
    if (access(hold, F_OK) != 0)
        return;
    snprintf(waiting, sizeof waiting, "%s/%u.waiting", dir, n);
    snprintf(made, sizeof made, "%s.new", waiting);
    int fd = open(made, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || close(fd) != 0 || rename(made, waiting) != 0)
        perror("sensorfeed: waiting");
    const struct timespec pause = {0, 10 * 1000 * 1000};
    while (access(hold, F_OK) == 0)
        nanosleep(&pause, NULL);
}

/* Lays the next record in place; returns the path the open should use. */
static const char *feed(const char *path, char *target, size_t size)
{
    if (strcmp(path, sensor_path) != 0)
        return path;
    const char *dir = getenv("SENSORFEED_DIR");
    const char *root = getenv("SENSORFEED_ROOT");
    if (!root)
        root = getenv("UMOCKDEV_DIR");
    if (!dir || !root)
        return path;

    /* The faked sensor is the program's alone: the alert's shell and
     * launcher start without the preloads. A real launcher probes the sound
     * devices, which umockdev's preload would get in the way of, and under
     * qemu-user the children run natively, where a preload built for the
     * target cannot load. Taken out at the first read, once the preloads
     * have set themselves up. */
    if (opens == 0)
        unsetenv("LD_PRELOAD");
    unsigned n = opens++;
    wait_while_held(dir, n);
    log_open(n);
    char record[4096];
    snprintf(record, sizeof record, "%s/%u", dir, n);
    snprintf(target, size, "%s%s", root, sensor_path);
    copy_file(record, target);
    return getenv("SENSORFEED_REDIRECT") ? target : path;
}

/* Both of the C library's names are wrapped: a program built with 64-bit
 * file offsets calls fopen64. The wrappers carry their symbol names
 * themselves, since under those settings the header renames fopen to
 * fopen64, and a wrapper named fopen would define that symbol twice. */
#define WRAP_FOPEN(wrapper, symbol)                                             \
    FILE *wrapper(const char *path, const char *mode) __asm__(symbol);          \
    FILE *wrapper(const char *path, const char *mode)                          \
    {                                                                          \
        static FILE *(*next)(const char *, const char *);                      \
        if (!next)                                                             \
            next = (FILE * (*)(const char *, const char *)) dlsym(RTLD_NEXT, symbol); \
        char target[4096];                                                     \
        return next(feed(path, target, sizeof target), mode);                  \
    }

WRAP_FOPEN(feed_fopen, "fopen")
WRAP_FOPEN(feed_fopen64, "fopen64")
