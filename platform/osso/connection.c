/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The context: a private connection to the session bus on libdbus, the
 * application's name claimed on it once, and the routes of method calls.
 *
 * libdbus has no thread of its own, and the connection is read only where
 * the layer says: while it waits for the bus's answer to one of its own
 * calls (at initialisation, and when another service is registered), and
 * from the main loop once a callback is registered. Until then calls to
 * the application wait at the bus, in order, and cost the process nothing;
 * those that the bus passes on during a wait are kept for the main loop
 * (kept.c); those waits are buscall.c's. */
#define _GNU_SOURCE
#include "osso-internal.h"

#include <poll.h>
#include <string.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

/* The application's service, object path and interface: PREFIX.NAME,
 * /PREFIX/NAME with the dots as slashes, and PREFIX.NAME.
 * OSSO_SERVICE_PREFIX comes from the build (platform/CMakeLists.txt). */
static gboolean application_names(const gchar *application, gchar **service, gchar **path)
{
    *service = g_strconcat(OSSO_SERVICE_PREFIX ".", application, NULL);
    gchar *prefix_path = g_strdelimit(g_strdup(OSSO_SERVICE_PREFIX), ".", '/');
    *path = g_strconcat("/", prefix_path, "/", application, NULL);
    g_free(prefix_path);
    if (dbus_validate_bus_name(*service, NULL) && dbus_validate_interface(*service, NULL) &&
        dbus_validate_path(*path, NULL))
        return TRUE;
    g_free(*service);
    g_free(*path);
    return FALSE;
}

/* The session bus's address: the environment's, or the user's bus socket
 * in the runtime folder. */
static DBusConnection *open_session(void)
{
    const gchar *address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    gchar *fallback = NULL;
    if (!address || !*address) {
        gchar *socket = g_build_filename(g_get_user_runtime_dir(), "bus", NULL);
        char *escaped = dbus_address_escape_value(socket);
        if (escaped && g_file_test(socket, G_FILE_TEST_EXISTS))
            address = fallback = g_strconcat("unix:path=", escaped, NULL);
        dbus_free(escaped);
        g_free(socket);
    }
    DBusError error = DBUS_ERROR_INIT;
    DBusConnection *bus = address ? dbus_connection_open_private(address, &error) : NULL;
    if (dbus_error_is_set(&error)) {
        g_debug("osso: no session bus: %s", error.message);
        dbus_error_free(&error);
    }
    g_free(fallback);
    return bus;
}

static route_t *route_add(osso_context_t *osso, const gchar *path, const gchar *interface)
{
    route_t *route = g_new0(route_t, 1);
    route->path = g_strdup(path);
    route->interface = g_strdup(interface);
    route->next = osso->routes;
    osso->routes = route;
    return route;
}

osso_context_t *osso_initialize(const gchar *application, const gchar *version,
                                gboolean activation, GMainContext *context)
{
    /* Neither the version nor activation changes what the connection does. */
    (void)activation;
    gchar *service, *path;
    if (!application || !version || !application_names(application, &service, &path))
        return NULL;
#ifdef __GLIBC__
    /* Large buffers are mapped for themselves and unmapped when freed.
     * Otherwise the C library raises its threshold to the largest buffer
     * freed so far, and what a burst of large calls took stays in the heap
     * once they are answered. */
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
#endif
    osso_context_t *osso = g_new0(osso_context_t, 1);
    osso->service = service;
    osso->app = route_add(osso, path, service);
    g_free(path);
    osso->bus = open_session();
    if (osso->bus) {
        dbus_connection_set_exit_on_disconnect(osso->bus, FALSE);
        /* Read no further than the next message: what waits is the bus's
         * to hold, and the process holds one message at a time. */
        dbus_connection_set_max_received_size(osso->bus, 1);
        dbus_connection_set_max_received_unix_fds(osso->bus, 1);
        /* Peer calls come to the filter too, which checks their arguments. */
        dbus_connection_set_route_peer_messages(osso->bus, TRUE);
        osso->source = osso_source_new(osso);
        dbus_connection_add_filter(osso->bus, osso_filter, osso, NULL);
        if (osso_hello(osso)) {
            osso->context = g_main_context_ref(context ? context : g_main_context_default());
            /* A name that another instance owns is no failure here:
             * registering the callback reports it. */
            osso->owned = osso_request_name(osso, service);
            return osso;
        }
        dbus_connection_close(osso->bus); /* drops the watches from the source */
        dbus_connection_unref(osso->bus);
        g_source_unref(osso->source);
    }
    g_free(osso->app->path);
    g_free(osso->app->interface);
    g_free(osso->app);
    g_free(osso->service);
    g_free(osso);
    return NULL;
}

/* Whether the bus has closed its end, seen without reading or waiting. */
static gboolean bus_gone(osso_context_t *osso)
{
    int fd;
    if (!dbus_connection_get_is_connected(osso->bus) || !dbus_connection_get_unix_fd(osso->bus, &fd))
        return TRUE;
    struct pollfd p = {.fd = fd, .events = POLLRDHUP};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

osso_return_t osso_rpc_set_cb_f(osso_context_t *osso, const gchar *service,
                                const gchar *object_path, const gchar *interface,
                                osso_rpc_cb_f *cb, gpointer data)
{
    if (!osso || !cb || !service || !dbus_validate_bus_name(service, NULL) || service[0] == ':' ||
        !object_path || !dbus_validate_path(object_path, NULL) ||
        !interface || !dbus_validate_interface(interface, NULL))
        return OSSO_INVALID;
    if (bus_gone(osso))
        return OSSO_ERROR;
    route_t *route = osso->app;
    if (route->cb || strcmp(service, osso->service) != 0 || strcmp(object_path, route->path) != 0 ||
        strcmp(interface, route->interface) != 0) {
        if (!osso_request_name(osso, service))
            return OSSO_ERROR;
        route = route_add(osso, object_path, interface);
    } else if (!osso->owned) {
        /* The name was claimed at initialisation and is kept: no round
         * trip to the bus here, which a stalled bus could hold. */
        return OSSO_ERROR;
    }
    route->cb = cb;
    route->data = data;
    if (!g_source_get_context(osso->source))
        g_source_attach(osso->source, osso->context);
    return OSSO_OK; /* the route lasts as long as the process */
}
