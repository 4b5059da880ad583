/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Calls an application as the Hildon desktop's launcher does: the method
 * top_application of SERVICE at the path "/" and SERVICE with its dots
 * turned into slashes, on the interface SERVICE, with auto-start on and no
 * reply expected.
 *
 *   launchercall SERVICE [ARG...]
 *
 * Each ARG is one argument of the call, written as dbus-send writes them:
 * string:TEXT or int32:NUMBER. The launcher sends none, and string:RESTORE
 * when it wakes an application. (dbus-send itself sends a method call
 * without the no-reply flag, even when it prints no reply.)
 *
 * Once the bus has the call it prints "sent" and its own unique name: the
 * bus takes a client's messages in order, so the answer to a later call to
 * the bus says that it has this one.
 * Then it stays connected, as a launcher does, until its standard input
 * ends: the bus hands a service that it started only the calls of clients
 * still connected. Exits 0, or 2 when the call could not be made. */
#include <dbus/dbus.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int fail(const char *what, const char *detail)
{
    fprintf(stderr, "launchercall: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
    return 2;
}

static int append(DBusMessage *call, const char *arg)
{
    if (strncmp(arg, "string:", 7) == 0) {
        const char *text = arg + 7;
        return dbus_message_append_args(call, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    }
    if (strncmp(arg, "int32:", 6) == 0) {
        char *end;
        long n = strtol(arg + 6, &end, 10);
        dbus_int32_t value = (dbus_int32_t)n;
        return arg[6] && !*end && n == value &&
               dbus_message_append_args(call, DBUS_TYPE_INT32, &value, DBUS_TYPE_INVALID);
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 2 || !dbus_validate_bus_name(argv[1], NULL))
        return fail("usage: launchercall SERVICE [string:TEXT|int32:NUMBER...]", NULL);
    const char *service = argv[1];
    char *path = malloc(strlen(service) + 2);
    if (!path)
        return fail("out of memory", NULL);
    path[0] = '/';
    for (size_t i = 0; service[i]; i++)
        path[i + 1] = service[i] == '.' ? '/' : service[i];
    path[strlen(service) + 1] = '\0';

    DBusError error = DBUS_ERROR_INIT;
    DBusConnection *bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    if (!bus)
        return fail("the session bus", error.message);
    DBusMessage *call = dbus_message_new_method_call(service, path, service, "top_application");
    if (!call)
        return fail("no such object path", path);
    for (int i = 2; i < argc; i++)
        if (!append(call, argv[i]))
            return fail("an argument is string:TEXT or int32:NUMBER, not", argv[i]);
    dbus_message_set_auto_start(call, TRUE);
    dbus_message_set_no_reply(call, TRUE);
    if (!dbus_connection_send(bus, call, NULL))
        return fail("out of memory", NULL);
    dbus_message_unref(call);

    DBusMessage *id = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetId");
    DBusMessage *reply = id ? dbus_connection_send_with_reply_and_block(bus, id, -1, &error) : NULL;
    if (!reply)
        return fail("the bus did not answer", error.message);
    dbus_message_unref(reply);
    dbus_message_unref(id);
    printf("sent %s\n", dbus_bus_get_unique_name(bus));
    fflush(stdout);

    while (getchar() != EOF)
        ;
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    free(path);
    return 0;
}
