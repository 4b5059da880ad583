/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The layer's own calls to the bus, each waited for: Hello at
 * initialisation, and RequestName for each name it claims. While it waits
 * the layer reads and dispatches the connection as the main-loop source
 * does, but without the main loop: the filter keeps the calls that come
 * meanwhile (kept.c) and takes the bus's answer, and nothing is handled
 * while answers wait to go out.
 *
 * The bus's answers count only when the bus sent them: libdbus matches a
 * reply to its call by the reply serial alone, which any peer can send;
 * the filter checks the sender. */
#include "osso-internal.h"

/* How long the layer waits for the bus's answer to one of its calls. */
#define OSSO_CALL_TIMEOUT_US (25 * G_USEC_PER_SEC)

/* Sends the call and reads and dispatches until the bus's answer has come
 * or the wait is over; takes the call, returns the answer or NULL. */
static DBusMessage *call_bus(osso_context_t *osso, DBusMessage *call)
{
    dbus_uint32_t serial;
    if (dbus_connection_send(osso->bus, call, &serial)) {
        osso->awaited = serial;
        gint64 deadline = g_get_monotonic_time() + OSSO_CALL_TIMEOUT_US, left;
        while (!osso->reply && (left = deadline - g_get_monotonic_time()) > 0) {
            if (!osso_unsent(osso->bus) &&
                dbus_connection_get_dispatch_status(osso->bus) == DBUS_DISPATCH_DATA_REMAINS)
                dbus_connection_dispatch(osso->bus);
            else if (!osso_source_poll(osso->source, (int)(left / 1000) + 1))
                break;
        }
        osso->awaited = 0;
    }
    dbus_message_unref(call);
    DBusMessage *reply = osso->reply;
    osso->reply = NULL;
    if (reply && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR) {
        g_debug("osso: %s", dbus_message_get_error_name(reply));
        dbus_message_unref(reply);
        return NULL;
    }
    return reply;
}

static DBusMessage *bus_method(const char *method)
{
    return dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, method);
}

gboolean osso_hello(osso_context_t *osso)
{
    DBusMessage *reply = call_bus(osso, bus_method("Hello"));
    if (reply)
        dbus_message_unref(reply);
    return reply != NULL;
}

gboolean osso_request_name(osso_context_t *osso, const char *name)
{
    DBusMessage *call = bus_method("RequestName");
    dbus_uint32_t flags = DBUS_NAME_FLAG_DO_NOT_QUEUE, answer = 0;
    dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_UINT32, &flags, DBUS_TYPE_INVALID);
    DBusMessage *reply = call_bus(osso, call);
    if (reply) {
        dbus_message_get_args(reply, NULL, DBUS_TYPE_UINT32, &answer, DBUS_TYPE_INVALID);
        dbus_message_unref(reply);
    }
    return answer == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER || answer == DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER;
}
