/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Between a call's D-Bus values and libosso's osso_rpc_t: the layer's only
 * conversions, kept apart from the bus so that a table test reaches them. */
#ifndef MOVRA_RPCVALUE_H
#define MOVRA_RPCVALUE_H

#include "libosso.h"

#include <gio/gio.h>

G_BEGIN_DECLS

/* The arguments of a call's body (a tuple, or NULL for none) as a GArray of
 * osso_rpc_t, one per argument: the numbers of every basic type (the 64-bit
 * ones and handles as libosso carries them), texts pointing into the body,
 * which must outlive the array, and containers as their tag alone. */
GArray *rpcvalue_arguments(GVariant *body);

/* The reply body for a return value the callback set: a one-value tuple, or
 * NULL for a value of no type the reply can carry. A null text is empty. */
GVariant *rpcvalue_reply(const osso_rpc_t *retval);

G_END_DECLS

#endif
