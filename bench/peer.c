/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The least GDBus service of movra's bus names, to measure movra's bus
 * layer against: it owns the service name, registers the object with an
 * interface that has top_application, and answers each call of it with an
 * empty reply after printing "dbus: INTERFACE, METHOD" on line-buffered
 * standard output, as movra does. GDBus itself answers Introspect and
 * org.freedesktop.DBus.Peer. No window; SIGTERM or SIGINT ends it with
 * status 0, the name taken by another with status 1. */
#include <gio/gio.h>
#include <glib-unix.h>

#include <stdio.h>

static const gchar introspection[] =
    "<node><interface name='" PEER_BUS_INTERFACE "'>"
    "<method name='top_application'/>"
    "</interface></node>";

static void on_call(GDBusConnection *connection, const gchar *sender, const gchar *path,
                    const gchar *interface, const gchar *method, GVariant *parameters,
                    GDBusMethodInvocation *invocation, gpointer data)
{
    (void)connection, (void)sender, (void)path, (void)parameters, (void)data;
    printf("dbus: %s, %s\n", interface, method);
    g_dbus_method_invocation_return_value(invocation, NULL);
}

static const GDBusInterfaceVTable vtable = {on_call, NULL, NULL, {0}};

static int lost;

static void on_name_lost(GDBusConnection *connection, const gchar *name, gpointer data)
{
    (void)connection;
    fprintf(stderr, "peer: %s is not ours\n", name);
    lost = 1;
    g_main_loop_quit(data);
}

static gboolean on_signal(gpointer data)
{
    g_main_loop_quit(data);
    return G_SOURCE_CONTINUE;
}

int main(void)
{
    setvbuf(stdout, NULL, _IOLBF, BUFSIZ);
    GError *error = NULL;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
    if (!bus) {
        fprintf(stderr, "peer: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(introspection, &error);
    g_assert_no_error(error);
    /* The object is there before the name is claimed: whoever sees the
     * name owned finds the object. */
    if (!g_dbus_connection_register_object(bus, PEER_BUS_OBJECT_PATH, node->interfaces[0], &vtable, NULL,
                                           NULL, &error)) {
        fprintf(stderr, "peer: %s\n", error->message);
        return 1;
    }
    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    guint owner = g_bus_own_name_on_connection(bus, PEER_BUS_SERVICE, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                               NULL, on_name_lost, loop, NULL);
    g_unix_signal_add(SIGTERM, on_signal, loop);
    g_unix_signal_add(SIGINT, on_signal, loop);
    g_main_loop_run(loop);
    g_bus_unown_name(owner);
    g_main_loop_unref(loop);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
    return lost;
}
