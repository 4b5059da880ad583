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
 * handler has ended the loop. The filter also answers introspection for
 * the routed objects and the nodes above them. */
#include "libosso.h"

#include <gio/gio.h>

#include <string.h>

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

/* The method by which the platform brings an application to the front,
 * listed in the application's introspection data. */
#define OSSO_TOP_METHOD "top_application"

/* OSSO_SERVICE_PREFIX, the platform's reverse-domain prefix, comes from the
 * build (platform/CMakeLists.txt). */

typedef struct {
    osso_context_t *osso;
    gchar *object_path;
    gchar *interface;
    /* The fields below are the context's lock's. */
    gboolean holding; /* no callback yet: calls wait in held */
    GQueue held;      /* call_t, oldest first */
    osso_rpc_cb_f *cb;
    gpointer data;
} route_t;

struct osso_af_context_t {
    GMainContext *context;
    GDBusConnection *connection;
    gchar *service;   /* the application's service name */
    route_t *app;     /* the application's object and interface */
    /* Taken by the filter on the worker thread and by the main thread. */
    GMutex lock;
    GSList *routes;   /* route_t that the filter routes calls to */
    GQueue ready;     /* call_t for the main loop, oldest first */
    gboolean draining; /* the idle source that drains ready is attached */
};

/* What answering a call needs. The message, and with it the call's
 * arguments, is kept only for a call that goes straight to the main loop. */
typedef struct {
    route_t *route;
    gchar *sender;
    guint32 serial;
    gchar *interface;
    gchar *member;
    gboolean no_reply;
    GDBusMessage *message;
} call_t;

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

static route_t *route_new(osso_context_t *osso, const gchar *object_path, const gchar *interface)
{
    route_t *route = g_new0(route_t, 1);
    route->osso = osso;
    route->object_path = g_strdup(object_path);
    route->interface = g_strdup(interface);
    g_queue_init(&route->held);
    route->holding = TRUE;
    return route;
}

/* Asks the bus to tell the connection when a client leaves it. Sent before
 * the name is claimed, and the bus handles a connection's messages in
 * order: no caller can leave unnoticed once calls are held. */
static void watch_departures(GDBusConnection *connection)
{
    g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "AddMatch",
                           g_variant_new("(s)", "type='signal',sender='org.freedesktop.DBus',"
                                                "path='/org/freedesktop/DBus',"
                                                "interface='org.freedesktop.DBus',"
                                                "member='NameOwnerChanged'"),
                           NULL, G_DBUS_CALL_FLAGS_NONE, -1, NULL, NULL, NULL);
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
    g_mutex_init(&osso->lock);
    g_queue_init(&osso->ready);
    /* Calls to the application are held from the moment the name is ours.
     * A name that another instance owns is no failure here: registering
     * the callback reports it. */
    osso->app = route_new(osso, path, service);
    osso->routes = g_slist_prepend(NULL, osso->app);
    g_dbus_connection_add_filter(connection, route_filter, osso, NULL);
    watch_departures(connection);
    request_name(connection, service);
    g_free(path);
    return osso;
}

/* Turns the call's body into a GArray of osso_rpc_t. Texts point into the
 * message, which outlives the array. Containers keep only their tag. A
 * call without its message (one that was held) has no arguments. */
static GArray *arguments_of(GDBusMessage *message)
{
    GArray *args = g_array_new(FALSE, TRUE, sizeof(osso_rpc_t));
    GVariant *body = message ? g_dbus_message_get_body(message) : NULL;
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
static void dispatch_call(osso_context_t *osso, call_t *call, osso_rpc_cb_f *cb, gpointer data)
{
    osso_rpc_t retval = {0};
    retval.type = DBUS_TYPE_INVALID;
    gint status = OSSO_ERROR;
    if (cb) {
        GArray *args = arguments_of(call->message);
        status = cb(call->interface, call->member, args, data, &retval);
        g_array_free(args, TRUE);
    }

    if (!call->no_reply) {
        GDBusMessage *answer;
        if (status == OSSO_OK) {
            answer = answer_to(call, G_DBUS_MESSAGE_TYPE_METHOD_RETURN);
            GVariant *body = reply_body(&retval);
            if (body)
                g_dbus_message_set_body(answer, body);
        } else {
            answer = answer_to(call, G_DBUS_MESSAGE_TYPE_ERROR);
            g_dbus_message_set_error_name(answer, "org.freedesktop.DBus.Error.Failed");
            gchar *text = g_strdup_printf("%s.%s failed: %d", call->interface, call->member, status);
            g_dbus_message_set_body(answer, g_variant_new("(s)", text));
            g_free(text);
        }
        send_message(osso->connection, answer);
    }
    if (retval.type == DBUS_TYPE_STRING)
        g_free((gchar *)retval.value.s);
}

static call_t *call_new(route_t *route, GDBusMessage *message, gboolean with_arguments)
{
    call_t *call = g_new0(call_t, 1);
    call->route = route;
    call->sender = g_strdup(g_dbus_message_get_sender(message));
    call->serial = g_dbus_message_get_serial(message);
    call->interface = g_strdup(g_dbus_message_get_interface(message));
    call->member = g_strdup(g_dbus_message_get_member(message));
    call->no_reply = (g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) != 0;
    call->message = with_arguments ? g_object_ref(message) : NULL;
    return call;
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

/* The idle source's callback: hands the oldest ready call to its route's
 * callback. One call per main-loop iteration, so that the loop looks at
 * its events, and at whether it should end, between any two calls. */
static gboolean drain_ready(gpointer user_data)
{
    osso_context_t *osso = user_data;
    g_mutex_lock(&osso->lock);
    call_t *call = g_queue_pop_head(&osso->ready);
    osso_rpc_cb_f *cb = call ? call->route->cb : NULL;
    gpointer data = call ? call->route->data : NULL;
    g_mutex_unlock(&osso->lock);

    if (call) {
        dispatch_call(osso, call, cb, data);
        call_free(call);
    }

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
    if (osso->draining)
        return;
    osso->draining = TRUE;
    GSource *source = g_idle_source_new();
    g_source_set_priority(source, OSSO_CALL_PRIORITY);
    g_source_set_callback(source, drain_ready, osso, NULL);
    g_source_attach(source, osso->context);
    g_source_unref(source);
}

static void send_error(GDBusConnection *connection, GDBusMessage *message, const gchar *name,
                       const gchar *text)
{
    if (g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED)
        return;
    send_message(connection, g_dbus_message_new_method_error_literal(message, name, text));
}

/* Takes a call for the route: straight to the main loop, held, or, when
 * the held calls are full, refused at once. Called with the lock held. */
static void take_call(osso_context_t *osso, route_t *route, GDBusMessage *message)
{
    if (!route->holding) {
        make_ready(osso, call_new(route, message, TRUE));
    } else if (route->held.length < OSSO_HELD_CALLS_MAX) {
        g_queue_push_tail(&route->held, call_new(route, message, FALSE));
    } else {
        gchar *text = g_strdup_printf("%u calls already wait for the application to start",
                                      OSSO_HELD_CALLS_MAX);
        send_error(osso->connection, message, "org.freedesktop.DBus.Error.LimitsExceeded", text);
        g_free(text);
    }
}

/* Drops the held calls of a client that has left the bus: there is nobody
 * to answer, and their places are free again. Called with the lock held. */
static void forget_caller(osso_context_t *osso, const gchar *name)
{
    for (GSList *l = osso->routes; l; l = l->next) {
        route_t *route = l->data;
        for (GList *c = route->held.head; c;) {
            GList *next = c->next;
            call_t *call = c->data;
            if (g_strcmp0(call->sender, name) == 0) {
                call_free(call);
                g_queue_delete_link(&route->held, c);
            }
            c = next;
        }
    }
}

/* A client's unique name lost by the bus's word: the client has left. */
static const gchar *departed_client(GDBusMessage *message)
{
    if (g_strcmp0(g_dbus_message_get_sender(message), "org.freedesktop.DBus") != 0 ||
        g_strcmp0(g_dbus_message_get_path(message), "/org/freedesktop/DBus") != 0 ||
        g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.DBus") != 0 ||
        g_strcmp0(g_dbus_message_get_member(message), "NameOwnerChanged") != 0)
        return NULL;
    GVariant *body = g_dbus_message_get_body(message);
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)")))
        return NULL;
    const gchar *name, *new_owner;
    g_variant_get(body, "(&s&s&s)", &name, NULL, &new_owner);
    return name[0] == ':' && new_owner[0] == '\0' ? name : NULL;
}

static route_t *find_route(osso_context_t *osso, const gchar *path, const gchar *interface)
{
    for (GSList *l = osso->routes; l; l = l->next) {
        route_t *route = l->data;
        if (g_strcmp0(path, route->object_path) == 0 && g_strcmp0(interface, route->interface) == 0)
            return route;
    }
    return NULL;
}

/* The name of the node below path on the way to object (a path below it),
 * or NULL when object is not below path. */
static gchar *child_towards(const gchar *path, const gchar *object)
{
    size_t n = strlen(path);
    if (strcmp(path, "/") == 0)
        n = 0;
    else if (strncmp(object, path, n) != 0)
        return NULL;
    if (object[n] != '/' || object[n + 1] == '\0')
        return NULL;
    const gchar *start = object + n + 1;
    const gchar *end = strchr(start, '/');
    return end ? g_strndup(start, (gsize)(end - start)) : g_strdup(start);
}

/* The introspection data of a path: the routed interfaces there, next to
 * the standard ones, and the nodes below it that lead to routed objects.
 * NULL when the path is neither a routed object nor above one. Called with
 * the lock held. */
static gchar *introspection_of(osso_context_t *osso, const gchar *path)
{
    GString *xml = g_string_new(NULL);
    GPtrArray *children = g_ptr_array_new_with_free_func(g_free);
    gboolean known = FALSE;
    for (GSList *l = osso->routes; l; l = l->next) {
        route_t *route = l->data;
        if (strcmp(path, route->object_path) == 0) {
            known = TRUE;
            g_string_append_printf(xml, "  <interface name=\"%s\">\n", route->interface);
            if (route == osso->app)
                g_string_append(xml, "    <method name=\"" OSSO_TOP_METHOD "\"/>\n");
            g_string_append(xml, "  </interface>\n");
            continue;
        }
        gchar *child = child_towards(path, route->object_path);
        if (!child)
            continue;
        known = TRUE;
        gboolean seen = FALSE;
        for (guint k = 0; k < children->len && !seen; k++)
            seen = strcmp(children->pdata[k], child) == 0;
        if (seen)
            g_free(child);
        else
            g_ptr_array_add(children, child);
    }
    for (guint k = 0; k < children->len; k++)
        g_string_append_printf(xml, "  <node name=\"%s\"/>\n", (gchar *)children->pdata[k]);
    g_ptr_array_unref(children);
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

static gboolean is_routed_object(osso_context_t *osso, const gchar *path)
{
    for (GSList *l = osso->routes; l; l = l->next)
        if (g_strcmp0(path, ((route_t *)l->data)->object_path) == 0)
            return TRUE;
    return FALSE;
}

/* Answers what the filter answers itself, with the lock held: returns
 * FALSE for a call that GDBus is to handle (the Peer interface, and
 * objects that are not ours). */
static gboolean answer_here(osso_context_t *osso, GDBusMessage *message)
{
    const gchar *path = g_dbus_message_get_path(message);
    const gchar *interface = g_dbus_message_get_interface(message);
    const gchar *member = g_dbus_message_get_member(message);
    route_t *route = find_route(osso, path, interface);
    if (route) {
        take_call(osso, route, message);
        return TRUE;
    }
    if (g_strcmp0(interface, "org.freedesktop.DBus.Introspectable") == 0 &&
        g_strcmp0(member, "Introspect") == 0) {
        gchar *xml = introspection_of(osso, path);
        if (!xml)
            return FALSE;
        GDBusMessage *reply = g_dbus_message_new_method_reply(message);
        g_dbus_message_set_body(reply, g_variant_new("(s)", xml));
        g_free(xml);
        if (!(g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED))
            send_message(osso->connection, reply);
        else
            g_object_unref(reply);
        return TRUE;
    }
    if (g_strcmp0(interface, "org.freedesktop.DBus.Peer") == 0 || !is_routed_object(osso, path))
        return FALSE;
    gchar *text = g_strdup_printf("No such interface \"%s\" at object path %s",
                                  interface ? interface : "", path);
    send_error(osso->connection, message, "org.freedesktop.DBus.Error.UnknownInterface", text);
    g_free(text);
    return TRUE;
}

/* Runs on GDBus's worker thread: takes the calls for the routes, answers
 * introspection and unknown interfaces of the routed objects, and notes
 * the clients that leave the bus. */
static GDBusMessage *route_filter(GDBusConnection *connection, GDBusMessage *message,
                                  gboolean incoming, gpointer user_data)
{
    (void)connection;
    osso_context_t *osso = user_data;
    if (!incoming)
        return message;
    GDBusMessageType type = g_dbus_message_get_message_type(message);
    if (type == G_DBUS_MESSAGE_TYPE_SIGNAL) {
        const gchar *departed = departed_client(message);
        if (departed) {
            g_mutex_lock(&osso->lock);
            forget_caller(osso, departed);
            g_mutex_unlock(&osso->lock);
        }
        return message;
    }
    if (type != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;

    g_mutex_lock(&osso->lock);
    gboolean answered = answer_here(osso, message);
    g_mutex_unlock(&osso->lock);
    if (!answered)
        return message;
    g_object_unref(message); /* the filter owned it */
    return NULL;
}

/* Gives the route its callback and hands it the held calls, in the order
 * they came. */
static void route_open(route_t *route, osso_rpc_cb_f *cb, gpointer data)
{
    osso_context_t *osso = route->osso;
    g_mutex_lock(&osso->lock);
    route->cb = cb;
    route->data = data;
    route->holding = FALSE;
    call_t *call;
    while ((call = g_queue_pop_head(&route->held)))
        make_ready(osso, call);
    g_mutex_unlock(&osso->lock);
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
    if (app->cb == NULL && strcmp(service, osso->service) == 0 &&
        strcmp(object_path, app->object_path) == 0 && strcmp(interface, app->interface) == 0) {
        if (!request_name(osso->connection, service))
            return OSSO_ERROR;
        route_open(app, cb, data);
        return OSSO_OK;
    }

    /* The route is in place before the name is ours, so that no early
     * caller finds the name without the object. */
    route_t *route = route_new(osso, object_path, interface);
    route_open(route, cb, data);
    g_mutex_lock(&osso->lock);
    osso->routes = g_slist_prepend(osso->routes, route);
    g_mutex_unlock(&osso->lock);
    if (!request_name(osso->connection, service)) {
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
