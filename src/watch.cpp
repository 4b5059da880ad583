// SPDX-License-Identifier: GPL-2.0-or-later
// Movement watch. Takes a baseline reading, then samples once a second;
// the first sample in which some axis moved by more than the threshold
// since the sample before it stores the local time as the label text,
// plays the alert and ends the watch.
#include "watch.h"

#include "accel.h"
#include "alert.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

extern const int32_t diff = 200;
int32_t C = 15;
char STR[64];

// Marks a text for the message catalogue; it is translated where shown.
#define N_(text) text

static const char alertCommand[] = MOVRA_ALERT_COMMAND;

int32_t numDiff(int32_t x, int32_t y)
{
    // Two's-complement arithmetic on purpose: the difference wraps, and so
    // does the negation of the most negative value.
    uint32_t d = static_cast<uint32_t>(x) - static_cast<uint32_t>(y);
    if (static_cast<int32_t>(d) < 0)
        d = 0u - d;
    return static_cast<int32_t>(d);
}

// The C library's asctime form, with English names whatever the locale.
// Formatted here rather than by asctime(), which is undefined for years
// that do not fit four digits; the buffer bound keeps STR safe for any
// year the C library can break down.
void getDate()
{
    static const char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    struct tm tm;
    if (!localtime_r(&now, &tm))
        return;
    snprintf(STR, sizeof STR, "%.3s %.3s%3d %.2d:%.2d:%.2d %lld\n",
             days[tm.tm_wday], months[tm.tm_mon], tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec, 1900LL + tm.tm_year);
}

static bool moved(int32_t x, int32_t y, int32_t z, int32_t xLast, int32_t yLast, int32_t zLast)
{
    return numDiff(x, xLast) > diff || numDiff(y, yLast) > diff || numDiff(z, zLast) > diff;
}

void watchMovement()
{
    int32_t x = 0, y = 0, z = 0;
    int32_t xLast = 0, yLast = 0, zLast = 0;

    // TRANSLATORS: the button label when nothing moved, a "small change".
    memcpy(STR, N_("small ch..."), 12);
    voraccel_read(&xLast, &yLast, &zLast);

    while (C > 0) {
        voraccel_read(&x, &y, &z);
        printf("x %d  y %d  z %d \n", x, y, z);
        if (moved(x, y, z, xLast, yLast, zLast)) {
            getDate();
            // The alert may print too; what the watch printed comes first.
            fflush(stdout);
            // A missing or failing alert is not reported.
            int status = system(alertCommand);
            (void)status;
            return;
        }
        sleep(1);
        xLast = x;
        yLast = y;
        zLast = z;
        C--;
    }
}
