/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Calls a bus service as a launcher does: at once, without introspecting
 * first, and letting the bus start the service.
 *
 *   buscalls SERVICE PATH INTERFACE METHOD COUNT
 *
 * Sends COUNT calls in order without waiting for their answers, METHOD
 * itself when COUNT is 1, METHOD0, METHOD1 and so on otherwise. Then asks
 * the bus for its id: the bus handles a client's messages in order, so
 * once that is answered it has every call, and "queued COUNT" is printed.
 * Then a line for each answer as it comes, "N return T" or "N error NAME:
 * TEXT", N being the call's place and T when it came, in seconds of
 * CLOCK_MONOTONIC; exits 0 once every call is answered with a method
 * return, 1 otherwise. */
#include <gio/gio.h>

#include <stdio.h>
#include <stdlib.h>

static int answered, returns, count;
static GMainLoop *loop;

static void on_reply(GObject *source, GAsyncResult *result, gpointer data)
{
    GError *error = NULL;
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    int n = GPOINTER_TO_INT(data);
    if (reply) {
        printf("%d return %.6f\n", n, g_get_monotonic_time() / 1e6);
        returns++;
        g_variant_unref(reply);
    } else {
        gchar *name = g_dbus_error_get_remote_error(error);
        g_dbus_error_strip_remote_error(error);
        printf("%d error %s: %s\n", n, name ? name : "(local)", error->message);
        g_free(name);
        g_error_free(error);
    }
    fflush(stdout);
    if (++answered == count)
        g_main_loop_quit(loop);
}

int main(int argc, char **argv)
{
    if (argc != 6 || (count = atoi(argv[5])) < 1) {
        fprintf(stderr, "usage: buscalls SERVICE PATH INTERFACE METHOD COUNT\n");
        return 2;
    }
    GError *error = NULL;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
    if (!bus) {
        fprintf(stderr, "buscalls: %s\n", error->message);
        return 2;
    }
    loop = g_main_loop_new(NULL, FALSE);
    for (int n = 0; n < count; n++) {
        gchar *method = count == 1 ? g_strdup(argv[4]) : g_strdup_printf("%s%d", argv[4], n);
        /* No timeout of its own: the test that runs it bounds the wait. */
        g_dbus_connection_call(bus, argv[1], argv[2], argv[3], method, NULL, NULL, G_DBUS_CALL_FLAGS_NONE,
                               G_MAXINT, NULL, on_reply, GINT_TO_POINTER(n));
        g_free(method);
    }
    GVariant *id = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetId", NULL, NULL,
                                               G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);
    if (!id) {
        fprintf(stderr, "buscalls: %s\n", error->message);
        return 2;
    }
    g_variant_unref(id);
    printf("queued %d\n", count);
    fflush(stdout);
    g_main_loop_run(loop);
    g_object_unref(bus);
    return returns == count ? 0 : 1;
}
