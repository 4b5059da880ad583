/* SPDX-License-Identifier: GPL-2.0-or-later */
/* What the layer does with each message the connection dispatches: a
 * method call to a route goes to its callback and is answered, the
 * standard interfaces are answered on any path, the bus's answer to the
 * layer's own call is kept for it, and what nobody asked for is dropped.
 * A call that comes while the layer waits for that answer is kept for
 * later (kept.c). The bus saying that the application's name was lost, or
 * the connection closing, is said once on standard error. */
#include "osso-internal.h"

#include <stdio.h>
#include <string.h>

static gboolean from_bus(DBusMessage *message)
{
    return g_strcmp0(dbus_message_get_sender(message), DBUS_SERVICE_DBUS) == 0;
}

/* Runs the route's callback and answers the call: a method return with the
 * return value the callback set, if any, for OSSO_OK, and Failed for any
 * other status. A route not registered yet fails its calls. */
static void answer_route(osso_context_t *osso, route_t *route, DBusMessage *call)
{
    const char *interface = dbus_message_get_interface(call), *member = dbus_message_get_member(call);
    osso_rpc_t retval = {.type = DBUS_TYPE_INVALID};
    gint status = OSSO_ERROR;
    if (route->cb) {
        GArray *args = rpcvalue_arguments(call);
        status = route->cb(interface, member, args, route->data, &retval);
        g_array_free(args, TRUE);
    }
    DBusMessage *answer;
    if (status == OSSO_OK) {
        answer = dbus_message_new_method_return(call);
        rpcvalue_reply(answer, &retval);
    } else {
        gchar *text = g_strdup_printf("%s.%s failed: %d", interface, member, status);
        answer = dbus_message_new_error(call, DBUS_ERROR_FAILED, text);
        g_free(text);
    }
    osso_send(osso->bus, call, answer);
    if (retval.type == DBUS_TYPE_STRING)
        g_free((gchar *)retval.value.s);
}

static void error_reply(osso_context_t *osso, DBusMessage *call, const char *name, const char *format,
                        const char *a, const char *b)
{
    gchar *text = g_strdup_printf(format, a, b);
    osso_send(osso->bus, call, dbus_message_new_error(call, name, text));
    g_free(text);
}

void osso_take_call(osso_context_t *osso, DBusMessage *call)
{
    const char *path = dbus_message_get_path(call), *interface = dbus_message_get_interface(call);
    gboolean known_path = FALSE;
    for (route_t *r = osso->routes; r; r = r->next) {
        if (strcmp(path, r->path) != 0)
            continue;
        if (g_strcmp0(interface, r->interface) == 0) {
            answer_route(osso, r, call);
            return;
        }
        known_path = TRUE;
    }
    if (interface && (strcmp(interface, DBUS_INTERFACE_INTROSPECTABLE) == 0 ||
                      strcmp(interface, DBUS_INTERFACE_PEER) == 0))
        osso_answer_standard(osso, call);
    else if (known_path)
        error_reply(osso, call, DBUS_ERROR_UNKNOWN_INTERFACE, "No such interface \"%s\" at object path %s",
                    interface ? interface : "", path);
    else
        error_reply(osso, call, DBUS_ERROR_UNKNOWN_OBJECT, "No such object path %s%s", path, "");
}

/* The bus's word alone: another client can send a signal of any name. */
static void take_signal(osso_context_t *osso, DBusMessage *signal)
{
    const char *name = NULL;
    if (dbus_message_is_signal(signal, DBUS_INTERFACE_LOCAL, "Disconnected") &&
        g_strcmp0(dbus_message_get_path(signal), DBUS_PATH_LOCAL) == 0 && !dbus_message_get_sender(signal)) {
        fputs("osso: the session bus connection closed\n", stderr);
    } else if (dbus_message_is_signal(signal, DBUS_INTERFACE_DBUS, "NameLost") && from_bus(signal) &&
               g_strcmp0(dbus_message_get_path(signal), DBUS_PATH_DBUS) == 0 &&
               dbus_message_get_args(signal, NULL, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) &&
               strcmp(name, osso->service) == 0 && osso->owned) {
        osso->owned = FALSE;
        fprintf(stderr, "osso: the session bus took the name %s away\n", name);
    }
}

DBusHandlerResult osso_filter(DBusConnection *bus, DBusMessage *message, void *data)
{
    (void)bus;
    osso_context_t *osso = data;
    switch (dbus_message_get_type(message)) {
    case DBUS_MESSAGE_TYPE_METHOD_CALL:
        if (osso->awaited)
            osso_keep(osso, message);
        else
            osso_take_call(osso, message);
        break;
    case DBUS_MESSAGE_TYPE_SIGNAL:
        take_signal(osso, message);
        break;
    case DBUS_MESSAGE_TYPE_METHOD_RETURN:
    case DBUS_MESSAGE_TYPE_ERROR:
        if (osso->awaited && dbus_message_get_reply_serial(message) == osso->awaited && from_bus(message) &&
            !osso->reply)
            osso->reply = dbus_message_ref(message);
        break;
    default:
        break;
    }
    return DBUS_HANDLER_RESULT_HANDLED;
}
