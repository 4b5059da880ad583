/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Test preload: time() returns $FAKETIME_SECONDS, so that the label text can
 * be checked for any date, the far ends of what the C library represents
 * included. */
#include <stdlib.h>
#include <time.h>

time_t time(time_t *t)
{
    const char *fake = getenv("FAKETIME_SECONDS");
    time_t now = fake ? (time_t)strtoll(fake, NULL, 10) : 0;
    if (t)
        *t = now;
    return now;
}
