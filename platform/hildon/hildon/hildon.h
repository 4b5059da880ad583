#ifndef MOVRA_HILDON_H
#define MOVRA_HILDON_H
#include "hildon-program.h"
#include "hildon-window.h"
#endif
