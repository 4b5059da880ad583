/* SPDX-License-Identifier: GPL-2.0-or-later */
#ifndef MOVRA_HILDON_H
#define MOVRA_HILDON_H
#include "hildon-program.h"
#include "hildon-window.h"
#endif
