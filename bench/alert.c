/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The alert in benchmark runs: records when it ended (CLOCK_MONOTONIC
 * seconds) in $BENCH_ALERT_LOG and exits, so that the time movra takes
 * from the end of its watch to its window can be measured. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(void)
{
    const char *log = getenv("BENCH_ALERT_LOG");
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    FILE *f = log ? fopen(log, "a") : NULL;
    if (f) {
        fprintf(f, "%lld.%09ld\n", (long long)ts.tv_sec, ts.tv_nsec);
        fclose(f);
    }
    return 0;
}
