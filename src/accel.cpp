// SPDX-License-Identifier: GPL-2.0-or-later
// Accelerometer reader. The kernel exposes the sensor as a text file of
// three integers; each call opens it, parses it, closes it and passes the
// values through a first-order low-pass filter that lives as long as the
// process does.
#include "accel.h"
#include "config.h"

#include <cfloat>
#include <cstdint>
#include <cstdio>

// The filter must give the same integers on every target: the product and
// the sum are rounded to double separately. x87 arithmetic keeps excess
// precision, so refuse to build there without SSE math.
static_assert(FLT_EVAL_METHOD == 0, "build with SSE math (-msse2 -mfpmath=sse)");

static const char *accel_filename = MOVRA_SENSOR_PATH;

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

// The file's grammar, read here rather than by the C library's "%i", whose
// prefixes differ between its versions (newer ones also read 0b and 0B):
// white space, an optional sign, then decimal digits, 0x or 0X and
// hexadecimal digits, or a leading 0 and octal digits. An integer ends at
// the first character that is not one of its digits, which stays in the
// stream and may begin the next one.
static bool isBlank(int c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The value of c as a digit below base, or -1.
static int digitIn(int c, unsigned base)
{
    int v = -1;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    return v < static_cast<int>(base) ? v : -1;
}

// Reads one integer into *out. As "%i" into an int did on the 64-bit
// targets, the value saturates at the 64-bit limits and its low 32 bits
// are kept, the same on every target. Returns false when no integer
// begins here; *out is then untouched.
static bool readInteger(FILE *f, int32_t *out)
{
    int c;
    do
        c = getc(f);
    while (isBlank(c));
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = getc(f);
    }
    if (digitIn(c, 10) < 0)
        return false;
    unsigned base = 10;
    if (c == '0') {
        base = 8;
        c = getc(f);
        if (c == 'x' || c == 'X') {
            base = 16;  // "0x" without a hexadecimal digit reads as 0
            c = getc(f);
        }
    }
    const uint64_t limit = static_cast<uint64_t>(INT64_MAX) + 1;
    uint64_t magnitude = 0;
    for (int d; (d = digitIn(c, base)) >= 0; c = getc(f)) {
        uint64_t digit = static_cast<unsigned>(d);
        if (magnitude > (UINT64_MAX - digit) / base)
            magnitude = UINT64_MAX;  // stays there: far beyond either limit
        else
            magnitude = magnitude * base + digit;
    }
    if (c != EOF)
        ungetc(c, f);
    uint64_t value;
    if (negative)
        value = magnitude >= limit ? limit : 0 - magnitude;  // INT64_MIN or -magnitude
    else
        value = magnitude >= limit ? limit - 1 : magnitude;  // INT64_MAX or magnitude
    *out = static_cast<int32_t>(static_cast<uint32_t>(value));
    return true;
}

// Parses the three integers into the caller's variables, each as soon as
// it is read; returns how many were.
static int parseAxes(FILE *f, int32_t *axes[3])
{
    int n = 0;
    while (n < 3 && readInteger(f, axes[n]))
        n++;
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
