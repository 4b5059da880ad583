// SPDX-License-Identifier: GPL-2.0-or-later
// libFuzzer target for the accelerometer reader. An input is up to four
// sensor-file contents separated by "\n--\n" (a content of "!" is a file that
// cannot be opened); each is read once, in order, and the status and the
// three values are checked against a small model of the "%i %i %i" grammar
// and of the filter written here from their rules. The reader's filter state
// lasts for the process, so the model's does too.
#include "accel.h"
#include "config.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <vector>

// The reader opens its fixed sysfs path; here that open yields the current
// content from memory. Every other open goes to the C library.
static std::string content;
static bool missing;
static const char sensor[] = MOVRA_SENSOR_PATH;

extern "C" FILE *fopen(const char *path, const char *mode)
{
    static FILE *(*next)(const char *, const char *) =
        reinterpret_cast<FILE *(*)(const char *, const char *)>(dlsym(RTLD_NEXT, "fopen"));
    if (strcmp(path, sensor) != 0)
        return next(path, mode);
    if (missing)
        return nullptr;
    if (content.empty())
        return next("/dev/null", mode);
    return fmemopen(const_cast<char *>(content.data()), content.size(), mode);
}

// --- The model -------------------------------------------------------------

static bool isSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

static int digitValue(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 99;
}

// The reader's result for a magnitude and a sign on every target:
// saturated at the 64-bit limits, then its low 32 bits.
static int32_t storeLong(unsigned __int128 magnitude, bool negative)
{
    int64_t value;
    if (negative)
        value = magnitude > static_cast<unsigned __int128>(INT64_MAX) + 1 ? INT64_MIN
                                                                        : static_cast<int64_t>(-magnitude);
    else
        value = magnitude > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(magnitude);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

// Parses up to three integers the way "%i %i %i" does; returns how many
// were converted and stores each as it completes.
static int modelParse(const std::string &s, int32_t v[3])
{
    size_t p = 0, n = s.size();
    int count = 0;
    for (; count < 3; count++) {
        while (p < n && isSpace(static_cast<unsigned char>(s[p])))
            p++;
        if (p == n)
            break;
        bool negative = false;
        if (s[p] == '+' || s[p] == '-')
            negative = s[p++] == '-';
        if (p == n || digitValue(static_cast<unsigned char>(s[p])) > 9)
            break;
        unsigned base = 10;
        unsigned __int128 m = 0;
        const unsigned __int128 cap = static_cast<unsigned __int128>(1) << 100;
        if (s[p] == '0') {
            p++;
            base = 8;
            if (p < n && (s[p] == 'x' || s[p] == 'X')) {
                p++;  // "0x" with no hexadecimal digit after it reads as 0
                base = 16;
            }
        }
        while (p < n && digitValue(static_cast<unsigned char>(s[p])) < static_cast<int>(base)) {
            m = m * base + static_cast<unsigned>(digitValue(static_cast<unsigned char>(s[p++])));
            if (m > cap)
                m = cap;  // far beyond any long: stays saturated
        }
        v[count] = storeLong(m, negative);
    }
    return count;
}

static int32_t modelCnt = 0;
static int32_t modelLast[3];

static int32_t modelSmooth(int32_t previous, int32_t raw)
{
    int64_t wide = static_cast<int64_t>(raw) - previous;
    int32_t difference = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(wide)));
    volatile double scaled = difference * 0.1;
    volatile double sum = scaled + previous;
    if (sum >= 2147483647.0)
        return INT32_MAX;
    if (sum <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(sum);
}

static void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "reader and model differ: %s\n", what);
        abort();
    }
}

static void readOnce(const std::string &record, int32_t vars[3], int32_t model[3])
{
    missing = record == "!";
    content = missing ? std::string() : record;
    int32_t status = voraccel_read(&vars[0], &vars[1], &vars[2]);

    int32_t expected;
    if (missing) {
        expected = -1;
    } else {
        int n = modelParse(content, model);
        expected = n == 3 ? 0 : -2;
        if (n == 3) {
            if (modelCnt > 0)
                for (int k = 0; k < 3; k++)
                    model[k] = modelSmooth(modelLast[k], model[k]);
            memcpy(modelLast, model, sizeof modelLast);
            modelCnt++;
        }
    }
    check(status == expected, "status");
    check(memcmp(vars, model, 3 * sizeof(int32_t)) == 0, "values");
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The reader's messages go to standard output.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> records;
    size_t start = 0;
    while (records.size() < 3) {
        size_t end = input.find("\n--\n", start);
        if (end == std::string::npos)
            break;
        records.push_back(input.substr(start, end - start));
        start = end + 4;
    }
    records.push_back(input.substr(start));

    int32_t vars[3] = {7, 8, 9}, model[3] = {7, 8, 9};
    for (const std::string &record : records)
        readOnce(record, vars, model);
    return 0;
}
