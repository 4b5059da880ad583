/* SPDX-License-Identifier: GPL-2.0-or-later */
/* What the layer writes to the bus: every answer goes out through
 * osso_send, and osso_unsent says when more of what was sent waits to be
 * written than the layer lets wait. Nothing here calls the rest of the
 * layer. */
#include "osso-internal.h"

/* Small against what callers can send, and still more than a burst of
 * ordinary answers: an introspection is under 2 KiB, a call's answer far
 * less. */
#define OSSO_UNSENT_BYTES (64 << 10)

gboolean osso_unsent(DBusConnection *bus)
{
    return dbus_connection_get_outgoing_size(bus) > OSSO_UNSENT_BYTES;
}

void osso_send(DBusConnection *bus, DBusMessage *message, DBusMessage *answer)
{
    if (!dbus_message_get_no_reply(message))
        dbus_connection_send(bus, answer, NULL);
    dbus_message_unref(answer);
}
