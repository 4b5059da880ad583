// SPDX-License-Identifier: GPL-2.0-or-later
// Calls the reader N times on the same three variables and prints, after
// each call, "=> STATUS X Y Z". The reader's own messages have no line end,
// so they stand in front of the arrow.
#include "accel.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 5) {
        fprintf(stderr, "usage: accel_probe READS [X Y Z]\n");
        return 2;
    }
    int reads = atoi(argv[1]);
    int32_t v[3] = {0, 0, 0};
    for (int i = 0; argc == 5 && i < 3; i++)
        v[i] = static_cast<int32_t>(strtol(argv[2 + i], nullptr, 0));
    for (int i = 0; i < reads; i++) {
        int32_t status = voraccel_read(&v[0], &v[1], &v[2]);
        printf("=> %d %d %d %d\n", status, v[0], v[1], v[2]);
    }
    return 0;
}
