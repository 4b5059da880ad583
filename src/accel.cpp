// SPDX-License-Identifier: GPL-2.0-or-later
// Accelerometer reader. The kernel exposes the sensor as a text file of
// three integers; each call opens it, parses it, closes it and passes the
// values through a first-order low-pass filter that lives as long as the
// process does.
#include "accel.h"

#include <cfloat>
#include <cstdio>

// The filter must give the same integers on every target: the product and
// the sum are rounded to double separately. x87 arithmetic keeps excess
// precision, so refuse to build there without SSE math.
static_assert(FLT_EVAL_METHOD == 0, "build with SSE math (-msse2 -mfpmath=sse)");

static const char *accel_filename = "/sys/class/i2c-adapter/i2c-3/3-001d/coord";

static int32_t ocnt = 0;
static int32_t oax = 0;
static int32_t oay = 0;
static int32_t oaz = 0;

static const double smoothing = 0.1;

// Truncates toward zero and saturates at the 32-bit limits; a plain cast of
// an out-of-range double is undefined.
static int32_t truncToInt32(double v)
{
    if (v >= 2147483648.0)
        return INT32_MAX;
    if (v <= -2147483649.0)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// One filter step: o + (r - o) * 0.1. The difference wraps modulo 2^32.
// The build turns floating-point contraction off, so the multiply and the
// add stay two separately rounded operations.
static int32_t smooth(int32_t o, int32_t r)
{
    int32_t d = static_cast<int32_t>(static_cast<uint32_t>(r) - static_cast<uint32_t>(o));
    double product = static_cast<double>(d) * smoothing;
    double sum = product + static_cast<double>(o);
    return truncToInt32(sum);
}

// Parses the three integers of the "%i %i %i" grammar into the caller's
// variables, each as soon as it is converted; returns how many were. "%i"
// into an int converts through long, which saturates at 32 bits on one
// target and at 64 on another, and storing the result into an int is left
// undefined: here every target converts through 64 bits, saturating there,
// and keeps the low 32 bits, as the 64-bit targets' C library does.
static int parseAxes(FILE *f, int32_t *axes[3])
{
    int n = 0;
    for (; n < 3; n++) {
        long long v;
        if (fscanf(f, "%lli", &v) != 1)
            break;
        *axes[n] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(v)));
    }
    return n;
}

int32_t voraccel_read(int32_t *ax, int32_t *ay, int32_t *az)
{
    FILE *f = fopen(accel_filename, "r");
    if (!f) {
        printf("voraccel, cannot open for reading");
        return -1;
    }
    int32_t *axes[3] = {ax, ay, az};
    int n = parseAxes(f, axes);
    fclose(f);
    if (n != 3) {
        printf("voraccel, cannot read information");
        return -2;
    }

    if (ocnt > 0) {
        *ax = smooth(oax, *ax);
        *ay = smooth(oay, *ay);
        *az = smooth(oaz, *az);
    }
    oax = *ax;
    oay = *ay;
    oaz = *az;
    if (ocnt < INT32_MAX)
        ocnt++;
    return 0;
}
