// SPDX-License-Identifier: GPL-2.0-or-later
// Runs the movement watch once, as the program does after start-up, then
// prints the budget left, the label text between brackets and the
// CLOCK_MONOTONIC time at which the watch returned.
#include "watch.h"

#include <clocale>
#include <cstdio>
#include <ctime>

int main()
{
    setlocale(LC_ALL, "");
    watchMovement();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    printf("C=%d\nSTR[%s]\nT=%lld.%09ld\n", C, STR, static_cast<long long>(ts.tv_sec), ts.tv_nsec);
    return 0;
}
