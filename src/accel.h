// SPDX-License-Identifier: GPL-2.0-or-later
// Accelerometer reader: one smoothed three-axis sample per call.
#pragma once

#include <cstdint>

// Reads the sensor file and hands back the smoothed x, y and z values.
// Returns 0 on success, -1 when the file cannot be opened, -2 when fewer
// than three integers could be parsed from it.
int32_t voraccel_read(int32_t *ax, int32_t *ay, int32_t *az);
