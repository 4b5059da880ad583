/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "dbuspeer.h"

#include <stdio.h>
#include <string.h>

/* What movra's layer answers for its object. */
static const char introspection[] =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
    "<node>\n"
    "  <interface name=\"" DBUS_INTERFACE_INTROSPECTABLE "\">\n"
    "    <method name=\"Introspect\">\n"
    "      <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n"
    "  <interface name=\"" DBUS_INTERFACE_PEER "\">\n"
    "    <method name=\"Ping\"/>\n"
    "    <method name=\"GetMachineId\">\n"
    "      <arg name=\"machine_uuid\" type=\"s\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n"
    "  <interface name=\"" PEER_BUS_INTERFACE "\">\n"
    "    <method name=\"top_application\"/>\n"
    "  </interface>\n"
    "</node>\n";

static void (*top)(void);

static DBusHandlerResult on_message(DBusConnection *bus, DBusMessage *message, void *data)
{
    (void)data;
    DBusMessage *reply;
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    if (dbus_message_has_interface(message, PEER_BUS_INTERFACE)) {
        printf("dbus: %s, %s\n", PEER_BUS_INTERFACE, dbus_message_get_member(message));
        if (dbus_message_has_member(message, "top_application"))
            top();
        reply = dbus_message_new_method_return(message);
    } else if (dbus_message_is_method_call(message, DBUS_INTERFACE_INTROSPECTABLE, "Introspect")) {
        const char *text = introspection;
        reply = dbus_message_new_method_return(message);
        dbus_message_append_args(reply, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    } else {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (!dbus_message_get_no_reply(message))
        dbus_connection_send(bus, reply, NULL);
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
}

static const DBusObjectPathVTable vtable = {.message_function = on_message};

DBusConnection *dbuspeer_open(const char *program, void (*on_top)(void))
{
    setvbuf(stdout, NULL, _IOLBF, BUFSIZ);
    top = on_top;
    DBusError error = DBUS_ERROR_INIT;
    DBusConnection *bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    if (!bus) {
        fprintf(stderr, "%s: %s\n", program, error.message);
        return NULL;
    }
    dbus_connection_set_exit_on_disconnect(bus, FALSE);
    /* The object is there before the name is claimed: whoever sees the
     * name owned finds the object. */
    int owner = dbus_connection_register_object_path(bus, PEER_BUS_OBJECT_PATH, &vtable, NULL)
                    ? dbus_bus_request_name(bus, PEER_BUS_SERVICE, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error)
                    : -1;
    if (owner != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        fprintf(stderr, "%s: %s is not ours%s%s\n", program, PEER_BUS_SERVICE, error.message ? ": " : "",
                error.message ? error.message : "");
        dbus_error_free(&error);
        return NULL;
    }
    return bus;
}
