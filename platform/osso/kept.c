/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The calls that come while the layer waits for the bus's answer to one of
 * its own calls. The bus passes on the calls that waited for the
 * application's name in the same step that grants it, ahead of its answer
 * to RequestName, and no callback may be registered yet: such a call is
 * not handled then. A copy of it is kept, in the order the bus delivered
 * them, and the source handles it later like any other call.
 *
 * What is kept is bounded: OSSO_KEPT_CALLS calls, OSSO_KEPT_BYTES bytes of
 * them as they came over the wire, and OSSO_KEPT_FDS of them carrying
 * descriptors, whose copies hold duplicates open until they are handled.
 * A call past the bound gets LimitsExceeded at once, and the first refusal
 * is said on standard error. The copies are the layer's own: libdbus
 * counts only the messages it read, so reading goes on behind them. */
#include "osso-internal.h"

#include <stdio.h>

#define OSSO_KEPT_CALLS 64
#define OSSO_KEPT_BYTES (1u << 20)
#define OSSO_KEPT_FDS 8

typedef struct {
    DBusMessage *call;
    gsize bytes;
    gboolean fds;
} kept_t;

/* The call's size on the wire: its header and its body. */
static gsize wire_size(DBusMessage *call)
{
    char *data = NULL;
    int length = 0;
    if (!dbus_message_marshal(call, &data, &length))
        return G_MAXSIZE;
    dbus_free(data);
    return (gsize)length;
}

/* A copy that answers as the call would: libdbus copies every header field
 * but the serial, which the answer's reply serial is taken from. */
static DBusMessage *copy_of(DBusMessage *call)
{
    DBusMessage *copy = dbus_message_copy(call);
    if (copy)
        dbus_message_set_serial(copy, dbus_message_get_serial(call));
    return copy;
}

static void refuse(osso_context_t *osso, DBusMessage *call)
{
    gchar *text = g_strdup_printf("%s keeps at most %d calls, %u KiB in all and %d with descriptors, "
                                  "while it waits for the session bus",
                                  osso->service, OSSO_KEPT_CALLS, OSSO_KEPT_BYTES >> 10, OSSO_KEPT_FDS);
    osso_send(osso->bus, call, dbus_message_new_error(call, DBUS_ERROR_LIMITS_EXCEEDED, text));
    if (!osso->refused) {
        osso->refused = TRUE;
        fprintf(stderr, "osso: %s; the calls past that were refused\n", text);
    }
    g_free(text);
}

void osso_keep(osso_context_t *osso, DBusMessage *call)
{
    gboolean fds = dbus_message_contains_unix_fds(call);
    if (g_queue_get_length(&osso->kept) >= OSSO_KEPT_CALLS || (fds && osso->kept_fds >= OSSO_KEPT_FDS)) {
        refuse(osso, call);
        return;
    }
    gsize bytes = wire_size(call);
    DBusMessage *copy = bytes <= OSSO_KEPT_BYTES - osso->kept_bytes ? copy_of(call) : NULL;
    if (!copy) {
        refuse(osso, call);
        return;
    }
    kept_t *k = g_new(kept_t, 1);
    *k = (kept_t){copy, bytes, fds};
    g_queue_push_tail(&osso->kept, k);
    osso->kept_bytes += bytes;
    osso->kept_fds += fds;
}

DBusMessage *osso_next_kept(osso_context_t *osso)
{
    kept_t *k = g_queue_pop_head(&osso->kept);
    if (!k)
        return NULL;
    DBusMessage *call = k->call;
    osso->kept_bytes -= k->bytes;
    osso->kept_fds -= k->fds;
    g_free(k);
    return call;
}
