// SPDX-License-Identifier: GPL-2.0-or-later
// One voraccel_read against a bare open, read and close of the same sensor
// file. Run under umockdev, like the tests, so that both go through the same
// redirection of /sys.
#include "accel.h"
#include "config.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

static const char sensor[] = MOVRA_SENSOR_PATH;

static void voraccelRead(benchmark::State &state)
{
    int32_t x = 0, y = 0, z = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(voraccel_read(&x, &y, &z));
        benchmark::DoNotOptimize(x + y + z);
    }
}

static void bareOpenReadClose(benchmark::State &state)
{
    char buf[64];
    for (auto _ : state) {
        int fd = open(sensor, O_RDONLY);
        ssize_t n = read(fd, buf, sizeof buf);
        close(fd);
        benchmark::DoNotOptimize(n);
    }
}

BENCHMARK(voraccelRead);
BENCHMARK(bareOpenReadClose);

int main(int argc, char **argv)
{
    // The reader prints nothing on success; keep stdout for the results.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
