// SPDX-License-Identifier: GPL-2.0-or-later
// Movement watch: samples the accelerometer once a second for a bounded
// number of samples and notes the time of the first movement.
#pragma once

#include <cstdint>

// Movement threshold per axis, in sensor units.
extern const int32_t diff;
// Remaining sample budget; counted down in place.
extern int32_t C;
// Label text: "small ch..." or the time of the movement.
extern char STR[64];

void watchMovement();
int32_t numDiff(int32_t x, int32_t y);
void getDate();
