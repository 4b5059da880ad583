/* SPDX-License-Identifier: GPL-2.0-or-later */
/* libosso over GDBus: the application context and the routing of
 * session-bus method calls to the application's callback.
 *
 * osso_initialize claims the application's service name (the prefix the
 * build configures, a dot, the application name) at once, so that a call
 * made before the application registers its callback finds the running
 * instance rather than making the bus start another. Such calls are held,
 * in order, up to OSSO_HELD_CALLS_MAX; further ones get a LimitsExceeded
 * error at once. Registering the callback for that service, object and
 * interface hands the held calls to it, from the main loop.
 *
 * The context has a bus connection of its own rather than the
 * process-shared one, with exit-on-close off: a bus that goes away shows up
 * as an error returned, not as the process being killed. Method calls are
 * picked up by a connection filter, which GDBus runs on its worker thread,
 * and handed to the context's main loop, so the callback runs on the thread
 * that runs that loop. */
#include "libosso.h"

#include <gio/gio.h>

#include <string.h>

#define DBUS_NAME_FLAG_DO_NOT_QUEUE 4u
#define DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER 1u
#define DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER 4u

/* Calls held for the application before it registers its callback: a
 * launcher or a user calls it a few times at most, and each held call keeps
 * its message (about a kilobyte) until the main loop runs. */
#define OSSO_HELD_CALLS_MAX 64u

/* OSSO_SERVICE_PREFIX, the platform's reverse-domain prefix, comes from the
 * build (platform/CMakeLists.txt). */

typedef struct {
    osso_context_t *osso;
    gchar *object_path;
    gchar *interface;
    /* Taken by the filter on the worker thread and by registration. */
    GMutex lock;
    gboolean holding; /* no callback yet: calls wait in held */
    GQueue held;      /* GDBusMessage, oldest first */
    osso_rpc_cb_f *cb;
    gpointer data;
} route_t;

struct osso_af_context_t {
    GMainContext *context;
    GDBusConnection *connection;
    gchar *service;   /* the application's service name */
    route_t *app;     /* the application's object and interface */
};

typedef struct {
    route_t *route;
    GDBusMessage *message;
} call_t;

static route_t *route_new(osso_context_t *osso, const gchar *object_path,
                          const gchar *interface);
static GDBusMessage *route_filter(GDBusConnection *connection, GDBusMessage *message,
                                  gboolean incoming, gpointer user_data);
static gboolean request_name(GDBusConnection *connection, const gchar *service);

/* The application's service, object path and interface: PREFIX.NAME,
 * /PREFIX/NAME with the dots as slashes, and PREFIX.NAME. */
static gboolean application_names(const gchar *application, gchar **service, gchar **path)
{
    *service = g_strconcat(OSSO_SERVICE_PREFIX ".", application, NULL);
    gchar *prefix_path = g_strdelimit(g_strdup(OSSO_SERVICE_PREFIX), ".", '/');
    *path = g_strconcat("/", prefix_path, "/", application, NULL);
    g_free(prefix_path);
    if (g_dbus_is_name(*service) && !g_dbus_is_unique_name(*service) &&
        g_dbus_is_interface_name(*service) && g_variant_is_object_path(*path))
        return TRUE;
    g_free(*service);
    g_free(*path);
    return FALSE;
}

osso_context_t *osso_initialize(const gchar *application, const gchar *version,
                                gboolean activation, GMainContext *context)
{
    /* Neither the version nor activation changes what the connection
     * does. */
    (void)activation;
    gchar *service, *path;
    if (!application || !version || !application_names(application, &service, &path))
        return NULL;

    GError *error = NULL;
    gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, NULL, &error);
    GDBusConnection *connection = NULL;
    if (address)
        connection = g_dbus_connection_new_for_address_sync(
            address,
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
            NULL, NULL, &error);
    g_free(address);
    if (!connection) {
        g_debug("osso: no session bus: %s", error->message);
        g_error_free(error);
        g_free(service);
        g_free(path);
        return NULL;
    }
    g_dbus_connection_set_exit_on_close(connection, FALSE);

    osso_context_t *osso = g_new0(osso_context_t, 1);
    osso->context = context ? g_main_context_ref(context) : g_main_context_ref(g_main_context_default());
    osso->connection = connection;
    osso->service = service;
    /* Calls to the application are held from the moment the name is ours.
     * A name that another instance owns is no failure here: registering
     * the callback reports it. */
    osso->app = route_new(osso, path, service);
    g_dbus_connection_add_filter(connection, route_filter, osso->app, NULL);
    request_name(connection, service);
    g_free(path);
    return osso;
}

/* Turns the call's body into a GArray of osso_rpc_t. Texts point into the
 * message, which outlives the array. Containers keep only their tag. */
static GArray *arguments_of(GDBusMessage *message)
{
    GArray *args = g_array_new(FALSE, TRUE, sizeof(osso_rpc_t));
    GVariant *body = g_dbus_message_get_body(message);
    if (!body)
        return args;
    gsize n = g_variant_n_children(body);
    for (gsize k = 0; k < n; k++) {
        GVariant *v = g_variant_get_child_value(body, k);
        osso_rpc_t arg = {0};
        arg.type = *g_variant_get_type_string(v);
        switch (arg.type) {
        case 'y': arg.value.u = g_variant_get_byte(v); break;
        case 'q': arg.value.u = g_variant_get_uint16(v); break;
        case 'u': arg.value.u = g_variant_get_uint32(v); break;
        case 'n': arg.value.i = g_variant_get_int16(v); break;
        case 'i': arg.value.i = g_variant_get_int32(v); break;
        case 'h': arg.value.i = g_variant_get_handle(v); break;
        case 'b': arg.value.b = g_variant_get_boolean(v); break;
        case 'd': arg.value.d = g_variant_get_double(v); break;
        case 'x': arg.value.d = (gdouble)g_variant_get_int64(v); break;
        case 't': arg.value.d = (gdouble)g_variant_get_uint64(v); break;
        case 's':
        case 'o':
        case 'g': arg.value.s = g_variant_get_string(v, NULL); break;
        default: break;
        }
        g_array_append_val(args, arg);
        g_variant_unref(v); /* the body keeps the value, and its text, alive */
    }
    return args;
}

static GVariant *reply_body(osso_rpc_t *retval)
{
    switch (retval->type) {
    case 'u': return g_variant_new("(u)", retval->value.u);
    case 'i': return g_variant_new("(i)", retval->value.i);
    case 'b': return g_variant_new("(b)", retval->value.b);
    case 'd': return g_variant_new("(d)", retval->value.d);
    case 's': return g_variant_new("(s)", retval->value.s ? retval->value.s : "");
    default: return NULL;
    }
}

static gboolean dispatch_call(gpointer user_data)
{
    call_t *call = user_data;
    route_t *route = call->route;
    GDBusMessage *message = call->message;

    osso_rpc_t retval = {0};
    retval.type = DBUS_TYPE_INVALID;
    gint status = OSSO_ERROR;
    if (route->cb) {
        GArray *args = arguments_of(message);
        status = route->cb(g_dbus_message_get_interface(message),
                           g_dbus_message_get_member(message), args, route->data, &retval);
        g_array_free(args, TRUE);
    }

    if (!(g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED)) {
        GDBusMessage *reply;
        if (status == OSSO_OK) {
            reply = g_dbus_message_new_method_reply(message);
            GVariant *body = reply_body(&retval);
            if (body)
                g_dbus_message_set_body(reply, body);
        } else {
            reply = g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.Failed",
                                                    "%s.%s failed: %d",
                                                    g_dbus_message_get_interface(message),
                                                    g_dbus_message_get_member(message), status);
        }
        GError *error = NULL;
        if (!g_dbus_connection_send_message(route->osso->connection, reply,
                                            G_DBUS_SEND_MESSAGE_FLAGS_NONE, NULL, &error)) {
            g_debug("osso: reply not sent: %s", error->message);
            g_error_free(error);
        }
        g_object_unref(reply);
    }
    if (retval.type == DBUS_TYPE_STRING)
        g_free((gchar *)retval.value.s);
    return G_SOURCE_REMOVE;
}

static void free_call(gpointer user_data)
{
    call_t *call = user_data;
    g_object_unref(call->message);
    g_free(call);
}

static void queue_call(route_t *route, GDBusMessage *message)
{
    call_t *call = g_new(call_t, 1);
    call->route = route;
    call->message = message;
    GSource *source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, dispatch_call, call, free_call);
    g_source_attach(source, route->osso->context);
    g_source_unref(source);
}

/* Answers a call that cannot be held at once; nothing of it stays. */
static void refuse_call(route_t *route, GDBusMessage *message)
{
    if (!(g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED)) {
        GDBusMessage *reply = g_dbus_message_new_method_error(
            message, "org.freedesktop.DBus.Error.LimitsExceeded",
            "%u calls already wait for the application to start", OSSO_HELD_CALLS_MAX);
        g_dbus_connection_send_message(route->osso->connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                       NULL, NULL);
        g_object_unref(reply);
    }
    g_object_unref(message);
}

/* Runs on GDBus's worker thread: takes the calls for the route and queues
 * them, in order, on the context's main loop, or holds them while the
 * route has no callback yet. */
static GDBusMessage *route_filter(GDBusConnection *connection, GDBusMessage *message,
                                  gboolean incoming, gpointer user_data)
{
    (void)connection;
    route_t *route = user_data;
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        g_strcmp0(g_dbus_message_get_path(message), route->object_path) != 0 ||
        g_strcmp0(g_dbus_message_get_interface(message), route->interface) != 0)
        return message;

    /* The filter owns the message now. */
    g_mutex_lock(&route->lock);
    if (!route->holding)
        queue_call(route, message);
    else if (route->held.length < OSSO_HELD_CALLS_MAX)
        g_queue_push_tail(&route->held, message);
    else
        refuse_call(route, message);
    g_mutex_unlock(&route->lock);
    return NULL;
}

static route_t *route_new(osso_context_t *osso, const gchar *object_path, const gchar *interface)
{
    route_t *route = g_new0(route_t, 1);
    route->osso = osso;
    route->object_path = g_strdup(object_path);
    route->interface = g_strdup(interface);
    g_mutex_init(&route->lock);
    g_queue_init(&route->held);
    route->holding = TRUE;
    return route;
}

/* Gives the route its callback, or none when registration failed, and
 * hands it the held calls in the order they came. Calls that reach a route
 * without a callback are answered with an error. */
static void route_open(route_t *route, osso_rpc_cb_f *cb, gpointer data)
{
    g_mutex_lock(&route->lock);
    route->cb = cb;
    route->data = data;
    route->holding = FALSE;
    GDBusMessage *message;
    while ((message = g_queue_pop_head(&route->held)))
        queue_call(route, message);
    g_mutex_unlock(&route->lock);
}

static gboolean request_name(GDBusConnection *connection, const gchar *service)
{
    GError *error = NULL;
    GVariant *result = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", service, DBUS_NAME_FLAG_DO_NOT_QUEUE),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);
    if (!result) {
        g_debug("osso: RequestName %s: %s", service, error->message);
        g_error_free(error);
        return FALSE;
    }
    guint32 reply;
    g_variant_get(result, "(u)", &reply);
    g_variant_unref(result);
    if (reply != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER && reply != DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER) {
        g_debug("osso: %s is owned by another connection", service);
        return FALSE;
    }
    return TRUE;
}

osso_return_t osso_rpc_set_cb_f(osso_context_t *osso, const gchar *service,
                                const gchar *object_path, const gchar *interface,
                                osso_rpc_cb_f *cb, gpointer data)
{
    if (!osso || !cb || !service || !g_dbus_is_name(service) || g_dbus_is_unique_name(service) ||
        !object_path || !g_variant_is_object_path(object_path) ||
        !interface || !g_dbus_is_interface_name(interface))
        return OSSO_INVALID;

    /* The application's own route has held its calls since initialisation;
     * the name is asked for again, since another instance may have let it
     * go meanwhile. */
    route_t *app = osso->app;
    if (app && app->cb == NULL && strcmp(service, osso->service) == 0 &&
        strcmp(object_path, app->object_path) == 0 && strcmp(interface, app->interface) == 0) {
        if (!request_name(osso->connection, service))
            return OSSO_ERROR;
        route_open(app, cb, data);
        return OSSO_OK;
    }

    route_t *route = route_new(osso, object_path, interface);
    route_open(route, cb, data);
    /* The route is in place before the name is ours, so that no early
     * caller finds the name without the object. */
    guint filter_id = g_dbus_connection_add_filter(osso->connection, route_filter, route, NULL);
    if (!request_name(osso->connection, service)) {
        /* The worker thread may still be queueing a call for the route:
         * it stays allocated, and calls that reach it are refused. */
        g_dbus_connection_remove_filter(osso->connection, filter_id);
        g_mutex_lock(&route->lock);
        route->cb = NULL;
        g_mutex_unlock(&route->lock);
        return OSSO_ERROR;
    }
    return OSSO_OK; /* the route lasts as long as the process */
}
