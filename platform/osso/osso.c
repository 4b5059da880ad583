/* SPDX-License-Identifier: GPL-2.0-or-later */
/* libosso over GDBus: the application context and the routing of
 * session-bus method calls to the application's callback.
 *
 * osso_initialize claims the application's service name (the prefix the
 * build configures, a dot, the application name) at once, so that a call
 * made before the application registers its callback finds the running
 * instance rather than making the bus start another. Such calls are held,
 * in order, up to OSSO_HELD_CALLS_MAX; further ones get a LimitsExceeded
 * error at once. A held call keeps only what its answer needs, so what it
 * costs does not depend on what the caller sent, and a caller that leaves
 * the bus takes its held calls with it. Registering the callback for that
 * service, object and interface hands the held calls to it, from the main
 * loop.
 *
 * The context has a bus connection of its own rather than the
 * process-shared one, with exit-on-close off: a bus that goes away shows up
 * as an error returned, not as the process being killed. Method calls are
 * picked up by a connection filter, which GDBus runs on its worker thread,
 * and put on one queue that one idle source drains, a call per main-loop
 * iteration, at a priority below the toolkit's events and redraws: a call
 * never runs in the iteration that handled a close, and none runs once a
 * handler has ended the loop.
 *
 * No peer can take the application off the bus. GDBus gives up a
 * connection when it cannot read a message, even one that the bus checked
 * and passed on; the layer then closes that connection for good, so that
 * the bus lets the name go and fails the calls that waited on it, connects
 * again and claims the name again. Replies count only when the bus sent
 * them: every call the layer makes goes to the bus, and anybody can send a
 * reply with a matching serial. */
#include "libosso.h"
#include "rpcvalue.h"

#include <gio/gio.h>

#include <stdio.h>
#include <string.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#define BUS_NAME "org.freedesktop.DBus"
#define BUS_PATH "/org/freedesktop/DBus"
#define DBUS_NAME_FLAG_DO_NOT_QUEUE 4u
#define DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER 1u
#define DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER 4u

/* Calls held for the application before it registers its callback: a
 * launcher or a user calls it a few times at most. A held call keeps its
 * sender, serial and names, a few dozen bytes, whatever it carried. */
#define OSSO_HELD_CALLS_MAX 64u

/* Below GDK's events (G_PRIORITY_DEFAULT) and GTK's resizes and redraws
 * (G_PRIORITY_HIGH_IDLE + 10 and + 20). */
#define OSSO_CALL_PRIORITY G_PRIORITY_DEFAULT_IDLE

/* A connection given up under the layer is made again at once, but not
 * more often than this: a peer that keeps sending what GDBus cannot read
 * does not make the application spin. */
#define OSSO_RECONNECT_INTERVAL_US G_USEC_PER_SEC

/* The method by which the platform brings an application to the front,
 * listed in the application's introspection data. */
#define OSSO_TOP_METHOD "top_application"

/* OSSO_SERVICE_PREFIX, the platform's reverse-domain prefix, comes from the
 * build (platform/CMakeLists.txt). */

typedef struct {
    gchar *object_path;
    gchar *interface;
    osso_rpc_cb_f *cb; /* the context's lock's */
    gpointer data;
} route_t;

struct osso_af_context_t {
    GMainContext *context;
    gchar *service;   /* the application's service name */
    route_t *app;     /* the application's object and interface */
    gint64 connected_at;
    /* Taken by the filter on the worker thread and by the main thread. */
    GMutex lock;
    GDBusConnection *connection;
    guint epoch;      /* counts the connections: a call is answered on its own */
    gboolean listening; /* the bus reports departures on this connection */
    GSList *routes;   /* route_t that the filter routes calls to */
    gboolean holding; /* the application has no callback yet: its calls wait */
    GQueue held;      /* call_t of the application, oldest first */
    GQueue ready;     /* call_t for the main loop, oldest first */
    gboolean draining; /* the idle source that drains ready is attached */
};

/* What answering a call needs. The message, and with it the call's
 * arguments, is kept only for a call that goes straight to the main loop. */
typedef struct {
    route_t *route;
    guint epoch;
    gchar *sender;
    guint32 serial;
    gchar *interface;
    gchar *member;
    gboolean no_reply;
    GDBusMessage *message;
} call_t;

static GDBusMessage *route_filter(GDBusConnection *connection, GDBusMessage *message,
                                  gboolean incoming, gpointer user_data);
static void on_closed(GDBusConnection *connection, gboolean vanished, GError *error, gpointer data);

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

static route_t *route_new(const gchar *object_path, const gchar *interface)
{
    route_t *route = g_new0(route_t, 1);
    route->object_path = g_strdup(object_path);
    route->interface = g_strdup(interface);
    return route;
}

static void call_free(gpointer data)
{
    call_t *call = data;
    if (call->message)
        g_object_unref(call->message);
    g_free(call->sender);
    g_free(call->interface);
    g_free(call->member);
    g_free(call);
}

/* A call to the bus itself; the filter lets only the bus's own replies
 * through. */
static GVariant *call_bus(GDBusConnection *connection, const gchar *method, GVariant *args,
                          const GVariantType *reply_type)
{
    GError *error = NULL;
    GVariant *result = g_dbus_connection_call_sync(connection, BUS_NAME, BUS_PATH, BUS_NAME, method,
                                                   args, reply_type, G_DBUS_CALL_FLAGS_NONE, -1,
                                                   NULL, &error);
    if (!result) {
        g_debug("osso: %s: %s", method, error->message);
        g_error_free(error);
    }
    return result;
}

/* Claims the name as its sole owner: RequestName's answer, or 0 when the
 * bus gave none. */
static guint32 request_name(GDBusConnection *connection, const gchar *service)
{
    GVariant *result = call_bus(connection, "RequestName",
                                g_variant_new("(su)", service, DBUS_NAME_FLAG_DO_NOT_QUEUE),
                                G_VARIANT_TYPE("(u)"));
    guint32 reply = 0;
    if (result) {
        g_variant_get(result, "(u)", &reply);
        g_variant_unref(result);
    }
    return reply;
}

static gboolean owns_name(guint32 reply)
{
    return reply == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER || reply == DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER;
}

/* Connects to the session bus and claims the application's name there.
 * The bus is asked to report departures, and has answered, before the
 * filter holds any call: no caller can leave unnoticed. A name that another
 * instance owns is no failure here: registering the callback reports it.
 * Returns FALSE when there is no bus to connect to. */
static gboolean connect_bus(osso_context_t *osso)
{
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
        return FALSE;
    }
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    g_mutex_lock(&osso->lock);
    osso->connection = connection;
    osso->epoch++;
    osso->listening = FALSE;
    g_queue_clear_full(&osso->held, call_free); /* their callers had the old connection */
    g_mutex_unlock(&osso->lock);
    g_signal_connect(connection, "closed", G_CALLBACK(on_closed), osso);
    g_dbus_connection_add_filter(connection, route_filter, osso, NULL);
    GVariant *result = call_bus(connection, "AddMatch",
                                g_variant_new("(s)", "type='signal',sender='" BUS_NAME "',"
                                                     "path='" BUS_PATH "',interface='" BUS_NAME "',"
                                                     "member='NameOwnerChanged'"),
                                NULL);
    if (result)
        g_variant_unref(result);
    g_mutex_lock(&osso->lock);
    osso->listening = TRUE;
    g_mutex_unlock(&osso->lock);
    osso->connected_at = g_get_monotonic_time();
    return TRUE;
}

/* Connects again in place of a connection that GDBus has given up. Its
 * socket stays open otherwise, and the bus would keep the name and the
 * calls for it: it is closed first, and the name claimed again once the
 * bus has seen it go. Where the bus itself is gone, the old connection
 * stays, closed, and every call to it fails. */
static gboolean reconnect(osso_context_t *osso)
{
    GDBusConnection *old = osso->connection;
    gchar *old_name = g_strdup(g_dbus_connection_get_unique_name(old));
    g_io_stream_close(g_dbus_connection_get_stream(old), NULL, NULL);
    gboolean connected = connect_bus(osso);
    if (connected) {
        g_signal_handlers_disconnect_by_func(old, on_closed, osso);
        g_object_unref(old);
        for (int tries = 0; tries < 100 && !owns_name(request_name(osso->connection, osso->service)); tries++) {
            GVariant *owner = call_bus(osso->connection, "GetNameOwner", g_variant_new("(s)", osso->service),
                                       G_VARIANT_TYPE("(s)"));
            const gchar *name = NULL;
            if (owner)
                g_variant_get(owner, "(&s)", &name);
            gboolean still_old = g_strcmp0(name, old_name) == 0;
            if (owner)
                g_variant_unref(owner);
            if (!still_old)
                break;
            g_usleep(10000);
        }
        fprintf(stderr, "osso: the session bus connection was given up; connected again as %s\n",
                g_dbus_connection_get_unique_name(osso->connection));
    }
    g_free(old_name);
    return connected;
}

static void attach(osso_context_t *osso, GSource *source, gint priority, GSourceFunc func)
{
    g_source_set_priority(source, priority);
    g_source_set_callback(source, func, osso, NULL);
    g_source_attach(source, osso->context);
    g_source_unref(source);
}

static gboolean reconnect_later(gpointer data)
{
    reconnect(data);
    return G_SOURCE_REMOVE;
}

static void on_closed(GDBusConnection *connection, gboolean vanished, GError *error, gpointer data)
{
    (void)connection;
    (void)vanished;
    osso_context_t *osso = data;
    g_debug("osso: connection closed: %s", error ? error->message : "by the layer");
    gint64 wait = osso->connected_at + OSSO_RECONNECT_INTERVAL_US - g_get_monotonic_time();
    attach(osso, g_timeout_source_new(wait > 0 ? (guint)(wait / 1000) : 0), G_PRIORITY_DEFAULT,
           reconnect_later);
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

#ifdef __GLIBC__
    /* Large buffers are mapped for themselves and unmapped when freed.
     * Otherwise the C library raises its threshold to the largest buffer
     * freed so far, and the buffers of a burst of large calls stay in the
     * heap, with the process, once they are freed. Set once, by the first
     * context, before its connection starts GDBus's threads: the C library
     * does not allow the change while other threads allocate. */
    static gsize threshold_set;
    if (g_once_init_enter(&threshold_set)) {
        mallopt(M_MMAP_THRESHOLD, 128 << 10);
        g_once_init_leave(&threshold_set, 1);
    }
#endif
    osso_context_t *osso = g_new0(osso_context_t, 1);
    osso->context = g_main_context_ref(context ? context : g_main_context_default());
    osso->service = service;
    g_mutex_init(&osso->lock);
    g_queue_init(&osso->held);
    g_queue_init(&osso->ready);
    /* Calls to the application are held from the moment the name is ours. */
    osso->app = route_new(path, service);
    osso->routes = g_slist_prepend(NULL, osso->app);
    osso->holding = TRUE;
    g_free(path);
    if (connect_bus(osso)) {
        request_name(osso->connection, service);
        return osso;
    }
    g_slist_free(osso->routes);
    g_free(osso->app->object_path);
    g_free(osso->app->interface);
    g_free(osso->app);
    g_main_context_unref(osso->context);
    g_mutex_clear(&osso->lock);
    g_free(osso->service);
    g_free(osso);
    return NULL;
}

static void send_message(GDBusConnection *connection, GDBusMessage *message)
{
    GError *error = NULL;
    if (!g_dbus_connection_send_message(connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, NULL,
                                        &error)) {
        g_debug("osso: answer not sent: %s", error->message);
        g_error_free(error);
    }
    g_object_unref(message);
}

static void send_error(GDBusConnection *connection, GDBusMessage *message, const gchar *name,
                       const gchar *text)
{
    if (g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED)
        return;
    send_message(connection, g_dbus_message_new_method_error_literal(message, name, text));
}

/* A method return or an error for the call, from what the call kept. */
static GDBusMessage *answer_to(const call_t *call, GDBusMessageType type)
{
    GDBusMessage *answer = g_dbus_message_new();
    g_dbus_message_set_message_type(answer, type);
    g_dbus_message_set_flags(answer, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    g_dbus_message_set_reply_serial(answer, call->serial);
    if (call->sender)
        g_dbus_message_set_destination(answer, call->sender);
    return answer;
}

/* Runs the call's callback and answers the call. */
static void dispatch_call(GDBusConnection *connection, call_t *call, osso_rpc_cb_f *cb,
                          gpointer data)
{
    osso_rpc_t retval = {0};
    retval.type = DBUS_TYPE_INVALID;
    gint status = OSSO_ERROR;
    if (cb) {
        GArray *args = rpcvalue_arguments(call->message ? g_dbus_message_get_body(call->message) : NULL);
        status = cb(call->interface, call->member, args, data, &retval);
        g_array_free(args, TRUE);
    }

    if (!call->no_reply) {
        GDBusMessage *answer;
        if (status == OSSO_OK) {
            answer = answer_to(call, G_DBUS_MESSAGE_TYPE_METHOD_RETURN);
            GVariant *body = rpcvalue_reply(&retval);
            if (body)
                g_dbus_message_set_body(answer, body);
        } else {
            answer = answer_to(call, G_DBUS_MESSAGE_TYPE_ERROR);
            g_dbus_message_set_error_name(answer, "org.freedesktop.DBus.Error.Failed");
            gchar *text = g_strdup_printf("%s.%s failed: %d", call->interface, call->member, status);
            g_dbus_message_set_body(answer, g_variant_new("(s)", text));
            g_free(text);
        }
        send_message(connection, answer);
    }
    if (retval.type == DBUS_TYPE_STRING)
        g_free((gchar *)retval.value.s);
}

static call_t *call_new(osso_context_t *osso, route_t *route, GDBusMessage *message,
                        gboolean with_arguments)
{
    call_t *call = g_new0(call_t, 1);
    call->route = route;
    call->epoch = osso->epoch;
    call->sender = g_strdup(g_dbus_message_get_sender(message));
    call->serial = g_dbus_message_get_serial(message);
    call->interface = g_strdup(g_dbus_message_get_interface(message));
    call->member = g_strdup(g_dbus_message_get_member(message));
    call->no_reply = (g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) != 0;
    call->message = with_arguments ? g_object_ref(message) : NULL;
    return call;
}

/* The idle source's callback: hands the oldest ready call to its route's
 * callback. One call per main-loop iteration, so that the loop looks at
 * its events, and at whether it should end, between any two calls. A call
 * that came on a connection since given up is dropped: its caller has had
 * the bus's error already. */
static gboolean drain_ready(gpointer user_data)
{
    osso_context_t *osso = user_data;
    g_mutex_lock(&osso->lock);
    call_t *call = g_queue_pop_head(&osso->ready);
    gboolean current = call && call->epoch == osso->epoch;
    osso_rpc_cb_f *cb = call ? call->route->cb : NULL;
    gpointer data = call ? call->route->data : NULL;
    GDBusConnection *connection = current ? g_object_ref(osso->connection) : NULL;
    g_mutex_unlock(&osso->lock);

    if (current) {
        dispatch_call(connection, call, cb, data);
        g_object_unref(connection);
    }
    if (call)
        call_free(call);

    g_mutex_lock(&osso->lock);
    gboolean more = !g_queue_is_empty(&osso->ready);
    osso->draining = more;
    g_mutex_unlock(&osso->lock);
    return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

/* Puts a call on the queue for the main loop. Called with the lock held. */
static void make_ready(osso_context_t *osso, call_t *call)
{
    g_queue_push_tail(&osso->ready, call);
    if (!osso->draining)
        attach(osso, g_idle_source_new(), OSSO_CALL_PRIORITY, drain_ready);
    osso->draining = TRUE;
}

/* Takes a call for the route: straight to the main loop, held, or, when
 * the held calls are full, refused at once. Called with the lock held. */
static void take_call(osso_context_t *osso, GDBusConnection *connection, route_t *route,
                      GDBusMessage *message)
{
    if (route != osso->app || !osso->holding) {
        make_ready(osso, call_new(osso, route, message, TRUE));
    } else if (osso->held.length < OSSO_HELD_CALLS_MAX) {
        g_queue_push_tail(&osso->held, call_new(osso, route, message, FALSE));
    } else {
        gchar *text = g_strdup_printf("%u calls already wait for the application to start",
                                      OSSO_HELD_CALLS_MAX);
        send_error(connection, message, "org.freedesktop.DBus.Error.LimitsExceeded", text);
        g_free(text);
    }
}

/* Drops the held calls of a client that has left the bus: there is nobody
 * to answer, and their places are free again. Called with the lock held. */
static void forget_caller(osso_context_t *osso, const gchar *name)
{
    for (GList *c = osso->held.head; c;) {
        GList *next = c->next;
        call_t *call = c->data;
        if (g_strcmp0(call->sender, name) == 0) {
            call_free(call);
            g_queue_delete_link(&osso->held, c);
        }
        c = next;
    }
}

/* A client's unique name lost by the bus's word: the client has left. */
static const gchar *departed_client(GDBusMessage *message)
{
    if (g_strcmp0(g_dbus_message_get_sender(message), BUS_NAME) != 0 ||
        g_strcmp0(g_dbus_message_get_path(message), BUS_PATH) != 0 ||
        g_strcmp0(g_dbus_message_get_interface(message), BUS_NAME) != 0 ||
        g_strcmp0(g_dbus_message_get_member(message), "NameOwnerChanged") != 0)
        return NULL;
    GVariant *body = g_dbus_message_get_body(message);
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)")))
        return NULL;
    const gchar *name, *new_owner;
    g_variant_get(body, "(&s&s&s)", &name, NULL, &new_owner);
    return name[0] == ':' && new_owner[0] == '\0' ? name : NULL;
}

/* The route of the path and interface; with any_interface, of the path. */
static route_t *find_route(osso_context_t *osso, const gchar *path, const gchar *interface,
                           gboolean any_interface)
{
    for (GSList *l = osso->routes; l; l = l->next) {
        route_t *route = l->data;
        if (g_strcmp0(path, route->object_path) == 0 &&
            (any_interface || g_strcmp0(interface, route->interface) == 0))
            return route;
    }
    return NULL;
}

/* The name of the node below path on the way to object (a path below it),
 * or NULL when object is not below path. */
static gchar *child_towards(const gchar *path, const gchar *object)
{
    size_t n = strcmp(path, "/") == 0 ? 0 : strlen(path);
    if (strncmp(object, path, n) != 0 || object[n] != '/' || object[n + 1] == '\0')
        return NULL;
    const gchar *start = object + n + 1;
    const gchar *end = strchr(start, '/');
    return end ? g_strndup(start, (gsize)(end - start)) : g_strdup(start);
}

/* The introspection data of a path: the routed interfaces there, next to
 * the standard ones, and the nodes below it that lead to routed objects.
 * NULL when the path is neither a routed object nor above one. GDBus would
 * answer for objects registered with it, but only with the interfaces it
 * dispatches itself, and the routed interfaces take any method. Called
 * with the lock held. */
static gchar *introspection_of(osso_context_t *osso, const gchar *path)
{
    GString *xml = g_string_new(NULL);
    GString *children = g_string_new(NULL);
    gboolean known = FALSE;
    for (GSList *l = osso->routes; l; l = l->next) {
        route_t *route = l->data;
        gchar *child = child_towards(path, route->object_path);
        if (strcmp(path, route->object_path) == 0) {
            g_string_append_printf(xml, "  <interface name=\"%s\">\n%s  </interface>\n",
                                   route->interface,
                                   route == osso->app ? "    <method name=\"" OSSO_TOP_METHOD "\"/>\n" : "");
        } else if (child) {
            gchar *node = g_strdup_printf("  <node name=\"%s\"/>\n", child);
            if (!strstr(children->str, node))
                g_string_append(children, node);
            g_free(node);
        }
        known = known || child || strcmp(path, route->object_path) == 0;
        g_free(child);
    }
    g_string_append(xml, children->str);
    g_string_free(children, TRUE);
    if (!known) {
        g_string_free(xml, TRUE);
        return NULL;
    }
    g_string_prepend(xml,
                     "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
                     "<node>\n"
                     "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
                     "    <method name=\"Introspect\">\n"
                     "      <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
                     "    </method>\n"
                     "  </interface>\n"
                     "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
                     "    <method name=\"Ping\"/>\n"
                     "    <method name=\"GetMachineId\">\n"
                     "      <arg name=\"machine_uuid\" type=\"s\" direction=\"out\"/>\n"
                     "    </method>\n"
                     "  </interface>\n");
    g_string_append(xml, "</node>\n");
    return g_string_free(xml, FALSE);
}

/* Answers a call of the standard interfaces where GDBus would not give the
 * standard D-Bus error: arguments that the method does not take
 * (InvalidArgs), and methods that the interface does not have
 * (UnknownMethod). Returns FALSE
 * for a call that GDBus answers as it should. Called with the lock held. */
static gboolean answer_standard(osso_context_t *osso, GDBusConnection *connection,
                                GDBusMessage *message, const gchar *interface)
{
    const gchar *path = g_dbus_message_get_path(message);
    const gchar *member = g_dbus_message_get_member(message);
    const gchar *signature = g_dbus_message_get_signature(message);
    gboolean no_args = !signature || !*signature;
    gboolean introspect = strcmp(interface, "org.freedesktop.DBus.Introspectable") == 0;
    gchar *xml = introspect ? introspection_of(osso, path) : NULL;
    if (introspect && !xml)
        return FALSE;
    gboolean known = introspect ? strcmp(member, "Introspect") == 0
                                : strcmp(member, "Ping") == 0 || strcmp(member, "GetMachineId") == 0;
    if (!known) {
        gchar *text = g_strdup_printf("No such method \"%s\" in interface \"%s\"", member, interface);
        send_error(connection, message, "org.freedesktop.DBus.Error.UnknownMethod", text);
        g_free(text);
    } else if (!no_args) {
        gchar *text = g_strdup_printf("%s.%s takes no arguments, not \"%s\"", interface, member, signature);
        send_error(connection, message, "org.freedesktop.DBus.Error.InvalidArgs", text);
        g_free(text);
    } else if (xml && !(g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED)) {
        GDBusMessage *reply = g_dbus_message_new_method_reply(message);
        g_dbus_message_set_body(reply, g_variant_new("(s)", xml));
        send_message(connection, reply);
    } else if (!xml) {
        return FALSE; /* Peer, as GDBus answers it */
    }
    g_free(xml);
    return TRUE;
}

/* Answers what the filter answers itself, with the lock held: returns
 * FALSE for a call that GDBus is to handle (Peer as it should be, and
 * objects that are not ours). */
static gboolean answer_here(osso_context_t *osso, GDBusConnection *connection, GDBusMessage *message)
{
    const gchar *path = g_dbus_message_get_path(message);
    const gchar *interface = g_dbus_message_get_interface(message);
    route_t *route = find_route(osso, path, interface, FALSE);
    if (route) {
        take_call(osso, connection, route, message);
        return TRUE;
    }
    if (interface && (strcmp(interface, "org.freedesktop.DBus.Introspectable") == 0 ||
                      strcmp(interface, "org.freedesktop.DBus.Peer") == 0))
        return answer_standard(osso, connection, message, interface);
    if (!find_route(osso, path, NULL, TRUE))
        return FALSE;
    gchar *text = g_strdup_printf("No such interface \"%s\" at object path %s",
                                  interface ? interface : "", path);
    send_error(connection, message, "org.freedesktop.DBus.Error.UnknownInterface", text);
    g_free(text);
    return TRUE;
}

/* Runs on GDBus's worker thread: takes the calls for the routes, answers
 * the standard interfaces and unknown interfaces of the routed objects,
 * notes the clients that leave the bus, and drops replies that are not the
 * bus's. Until the bus has agreed to report departures, a call is left to
 * GDBus, which has no object to answer it with. */
static GDBusMessage *route_filter(GDBusConnection *connection, GDBusMessage *message,
                                  gboolean incoming, gpointer user_data)
{
    osso_context_t *osso = user_data;
    if (!incoming)
        return message;
    GDBusMessageType type = g_dbus_message_get_message_type(message);
    gboolean answered = FALSE;
    g_mutex_lock(&osso->lock);
    if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR) {
        answered = g_strcmp0(g_dbus_message_get_sender(message), BUS_NAME) != 0;
    } else if (type == G_DBUS_MESSAGE_TYPE_SIGNAL) {
        const gchar *departed = departed_client(message);
        if (departed)
            forget_caller(osso, departed);
    } else if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL && osso->listening &&
               connection == osso->connection) {
        answered = answer_here(osso, connection, message);
    }
    g_mutex_unlock(&osso->lock);
    if (!answered)
        return message;
    g_object_unref(message); /* the filter owned it */
    return NULL;
}

/* Gives the route its callback and hands it the held calls, in the order
 * they came. */
static void route_open(osso_context_t *osso, route_t *route, osso_rpc_cb_f *cb, gpointer data)
{
    g_mutex_lock(&osso->lock);
    route->cb = cb;
    route->data = data;
    if (route == osso->app) {
        osso->holding = FALSE;
        call_t *call;
        while ((call = g_queue_pop_head(&osso->held)))
            make_ready(osso, call);
    }
    g_mutex_unlock(&osso->lock);
}

osso_return_t osso_rpc_set_cb_f(osso_context_t *osso, const gchar *service,
                                const gchar *object_path, const gchar *interface,
                                osso_rpc_cb_f *cb, gpointer data)
{
    if (!osso || !cb || !service || !g_dbus_is_name(service) || g_dbus_is_unique_name(service) ||
        !object_path || !g_variant_is_object_path(object_path) ||
        !interface || !g_dbus_is_interface_name(interface))
        return OSSO_INVALID;

    /* A connection that GDBus gave up while the application could not
     * look (no main loop ran) is made again now. */
    if (g_dbus_connection_is_closed(osso->connection))
        reconnect(osso);

    /* The application's own route has held its calls since initialisation;
     * the name is asked for again, since another instance may have let it
     * go meanwhile. */
    route_t *app = osso->app;
    if (app->cb == NULL && strcmp(service, osso->service) == 0 &&
        strcmp(object_path, app->object_path) == 0 && strcmp(interface, app->interface) == 0) {
        if (!owns_name(request_name(osso->connection, service)))
            return OSSO_ERROR;
        route_open(osso, app, cb, data);
        return OSSO_OK;
    }

    /* The route is in place before the name is ours, so that no early
     * caller finds the name without the object. */
    route_t *route = route_new(object_path, interface);
    route_open(osso, route, cb, data);
    g_mutex_lock(&osso->lock);
    osso->routes = g_slist_prepend(osso->routes, route);
    g_mutex_unlock(&osso->lock);
    if (!owns_name(request_name(osso->connection, service))) {
        /* Calls already queued for the route may still wait for the main
         * loop: it stays allocated, without a callback, and those calls
         * are answered with an error. */
        g_mutex_lock(&osso->lock);
        osso->routes = g_slist_remove(osso->routes, route);
        route->cb = NULL;
        g_mutex_unlock(&osso->lock);
        return OSSO_ERROR;
    }
    return OSSO_OK; /* the route lasts as long as the process */
}
