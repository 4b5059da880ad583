/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Floods a bus service with method calls from parallel clients, each on a
 * connection of its own, and counts the replies.
 *
 *   busflood SERVICE PATH INTERFACE CALLS CLIENTS [IN_FLIGHT [ARG_BYTES]]
 *
 * The method names cycle through "top_application" and others, each
 * client's calls sent in that order; every call carries one argument of
 * each basic D-Bus type, the file descriptor included, and with ARG_BYTES
 * a byte array of that size too. Prints "calls N replies N errors N" and exits 0 when every call
 * got a method return; the first few errors go to standard error, and
 * "busflood: sent N" once a client's first N calls are written to the bus. */
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

/* Calls each client keeps in flight (8 unless told). They bound the service's backlog, and
 * with it the high-water mark of its allocator: 8 clients times 8 calls stay
 * far below the 256 KiB a second flood may grow by, so what such a flood
 * measures is memory kept per call (32 bytes a call already show as 500 KiB),
 * not how far the backlog happened to reach under a busy scheduler. */
static int in_flight = 8;
static gsize arg_bytes;
static guchar *arg_data;

static const char *const methods[] = {"top_application", "TOP_APPLICATION", "top_applicationX",
                                      "top_app", "flood"};

typedef struct {
    GDBusConnection *connection;
    const char *service, *path, *interface;
    int calls, sent, done, replies, errors;
    GMainLoop *loop;
    int fd;
} client_t;

static void send_next(client_t *c);

static void on_reply(GObject *source, GAsyncResult *result, gpointer data)
{
    client_t *c = data;
    GError *error = NULL;
    GVariant *reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source),
                                                                       NULL, result, &error);
    if (reply) {
        c->replies++;
        g_variant_unref(reply);
    } else {
        c->errors++;
        if (c->errors <= 3)
            fprintf(stderr, "busflood: %s\n", error->message);
        g_error_free(error);
    }
    c->done++;
    if (c->done == c->calls)
        g_main_loop_quit(c->loop);
    else
        send_next(c);
}

static void send_next(client_t *c)
{
    if (c->sent == c->calls)
        return;
    int n = c->sent++;
    GUnixFDList *fds = g_unix_fd_list_new();
    g_unix_fd_list_append(fds, c->fd, NULL);
    char text[32];
    snprintf(text, sizeof text, "call %d", n);
    GVariant *bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, arg_data, arg_bytes, 1);
    GVariant *args = g_variant_new(arg_bytes ? "(ybnqiuxtdsogh@ay)" : "(ybnqiuxtdsogh)", (guchar)n,
                                   (gboolean)(n & 1), (gint16)-n, (guint16)n, (gint32)-n, (guint32)n,
                                   (gint64)-n * 1000000007LL, (guint64)n * 1000000007ULL, n / 3.0,
                                   text, "/flood/object", "a{sv}", 0, bytes);
    if (!arg_bytes)
        g_variant_unref(g_variant_ref_sink(bytes));
    /* No timeout of its own: a held call waits as long as the watch does,
     * which under emulation on a busy machine is longer than any fixed
     * figure. The test that runs the client bounds the wait. */
    g_dbus_connection_call_with_unix_fd_list(c->connection, c->service, c->path, c->interface,
                                             methods[n % G_N_ELEMENTS(methods)], args, NULL,
                                             G_DBUS_CALL_FLAGS_NONE, G_MAXINT, fds, NULL, on_reply, c);
    g_object_unref(fds);
}

static gpointer run_client(gpointer data)
{
    client_t *c = data;
    GMainContext *context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError *error = NULL;
    gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, NULL, &error);
    if (address)
        c->connection = g_dbus_connection_new_for_address_sync(
            address,
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
            NULL, NULL, &error);
    g_free(address);
    if (!c->connection) {
        fprintf(stderr, "busflood: %s\n", error->message);
        c->errors = c->calls;
        return NULL;
    }
    c->loop = g_main_loop_new(context, FALSE);
    for (int k = 0; k < in_flight && k < c->calls; k++)
        send_next(c);
    /* Said once the first calls are with the bus: a test that holds the
     * service's main loop knows then that they wait there. */
    if (g_dbus_connection_flush_sync(c->connection, NULL, NULL))
        fprintf(stderr, "busflood: sent %d\n", in_flight < c->calls ? in_flight : c->calls);
    if (c->calls > 0)
        g_main_loop_run(c->loop);
    g_main_loop_unref(c->loop);
    g_object_unref(c->connection);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc < 6 || argc > 8) {
        fprintf(stderr, "usage: busflood SERVICE PATH INTERFACE CALLS CLIENTS [IN_FLIGHT [ARG_BYTES]]\n");
        return 2;
    }
    int calls = atoi(argv[4]), clients = atoi(argv[5]);
    if (argc >= 7)
        in_flight = atoi(argv[6]);
    long long size = argc == 8 ? atoll(argv[7]) : 0;
    if (calls < 0 || clients < 1 || in_flight < 1 || size < 0)
        return 2;
    arg_bytes = (gsize)size;
    arg_data = g_malloc0(arg_bytes + 1);
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    client_t *c = g_new0(client_t, clients);
    GThread **threads = g_new(GThread *, clients);
    for (int k = 0; k < clients; k++) {
        c[k] = (client_t){.service = argv[1], .path = argv[2], .interface = argv[3], .fd = fd,
                          .calls = calls / clients + (k < calls % clients)};
        threads[k] = g_thread_new("client", run_client, &c[k]);
    }
    int replies = 0, errors = 0;
    for (int k = 0; k < clients; k++) {
        g_thread_join(threads[k]);
        replies += c[k].replies;
        errors += c[k].errors;
    }
    g_free(threads);
    g_free(c);
    g_free(arg_data);
    close(fd);
    printf("calls %d replies %d errors %d\n", calls, replies, errors);
    return replies == calls ? 0 : 1;
}
