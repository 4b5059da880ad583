/* SPDX-License-Identifier: GPL-2.0-or-later */
/* A hostile session-bus peer for the program's tests.
 *
 *   busfuzz misread DEST FDS
 *       sends DEST a unicast signal that the bus passes on but Debian 12's
 *       GLib misreads (an array of one-variant structs whose last element
 *       is short), with FDS descriptors attached
 *   busfuzz forge DEST SECONDS
 *       pings DEST, then for SECONDS keeps sending it method returns
 *       ("(u 3)", RequestName's "exists") and errors that claim to answer
 *       its next few calls
 *   busfuzz storm DEST COUNT
 *       sends DEST that signal COUNT times, 100 ms apart, with a descriptor
 *       every other time; prints "misread N"
 *   busfuzz squat NAME SECONDS
 *       asks the bus for NAME, allowing replacement and taking it over,
 *       every millisecond for SECONDS; prints "asked N owned N", owned
 *       counting the times the bus gave it
 *   busfuzz deaf SERVICE PATH INTERFACE CLIENTS CALLS
 *       connects CLIENTS clients that each send CALLS calls and never
 *       read, every other one org.freedesktop.DBus.Introspectable.Introspect
 *       on PATH and the others "deaf" to the interface; prints "sent N" once
 *       all are written, and leaves when its standard input closes
 *   busfuzz handles SERVICE PATH INTERFACE CALLS FDS
 *       makes CALLS calls of "handles" to the interface, one after the
 *       other, each with FDS descriptors that its body names (type 'h');
 *       prints "returns N errors N"
 *   busfuzz fuzz SERVICE PATH INTERFACE SEED MESSAGES LARGE
 *       sends MESSAGES random messages, seeded with SEED, from clients that
 *       stay and read, clients that send and vanish, and one that never
 *       reads: calls to the service's interface and to anything else, with
 *       random bodies and descriptors, signals broadcast and unicast, forged
 *       replies, what GLib misreads (arrays of short structs in random
 *       bodies, and at least once the signal); LARGE of the calls to the
 *       interface carry 8 MiB each. Prints "all sent" once it has sent
 *       them, waits for every reply that a staying client asked for, and
 *       prints one line of counts:
 *         sent N app N other N signals N forged N misread N vanished N
 *         raw N returns N errors N bad N
 *       where returns are the method returns to the staying clients' calls
 *       to the interface, errors the answers to the other calls, and bad
 *       every answer of another kind or none, each also described on
 *       standard error. Exits 1 when bad is not 0.
 *
 * Calls to the interface from the clients that vanish are made only before
 * they vanish and are never answered to them, so they show in no count; the
 * raw client's calls to the interface ("raw") each want a reply that it
 * never reads. */
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define STAYING 4
#define LARGE_BYTES (8u << 20)

static GRand *rng;
static const char *service, *app_path, *app_interface;
static int pending, returns, errors, bad;
static GMainLoop *loop;

static void die(const char *what, GError *error)
{
    fprintf(stderr, "busfuzz: %s: %s\n", what, error ? error->message : "failed");
    exit(2);
}

static GDBusConnection *connect_session(void)
{
    GError *error = NULL;
    gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, NULL, &error);
    GDBusConnection *c = address ? g_dbus_connection_new_for_address_sync(
                                       address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
                                       NULL, NULL, &error)
                                 : NULL;
    g_free(address);
    if (!c)
        die("connect", error);
    g_dbus_connection_set_exit_on_close(c, FALSE);
    return c;
}

static int pick(int n)
{
    return g_rand_int_range(rng, 0, n);
}

/* A random value of a random type, nested at most depth deep. Arrays of
 * one-variant structs come up often, short last elements included. */
static GVariant *random_value(int depth)
{
    static const char *const texts[] = {"", "top_application", "a.b", "\xc3\xa4", "/", "x y"};
    switch (pick(depth > 0 ? 14 : 10)) {
    case 0: return g_variant_new_byte((guchar)pick(256));
    case 1: return g_variant_new_boolean(pick(2));
    case 2: return g_variant_new_int16((gint16)g_rand_int(rng));
    case 3: return g_variant_new_uint16((guint16)g_rand_int(rng));
    case 4: return g_variant_new_int32((gint32)g_rand_int(rng));
    case 5: return g_variant_new_uint32(g_rand_int(rng));
    case 6: return g_variant_new_int64((gint64)((guint64)g_rand_int(rng) << 32 | g_rand_int(rng)));
    case 7: return g_variant_new_double(g_rand_double_range(rng, -1e300, 1e300));
    case 8: return g_variant_new_string(texts[pick(G_N_ELEMENTS(texts))]);
    case 9: return g_variant_new_object_path(pick(2) ? "/" : "/a/b");
    case 10: return g_variant_new_variant(random_value(depth - 1));
    case 11: {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(v)"));
        for (int n = pick(4); n > 0; n--)
            g_variant_builder_add(&b, "(v)", random_value(0));
        return g_variant_builder_end(&b);
    }
    case 12: {
        gsize size = (gsize)pick(4096);
        guchar *bytes = g_malloc0(size + 1);
        return g_variant_new_from_data(G_VARIANT_TYPE("ay"), bytes, size, TRUE, g_free, bytes);
    }
    default: {
        GVariant *items[3];
        int n = 1 + pick(3);
        for (int k = 0; k < n; k++)
            items[k] = random_value(depth - 1);
        return g_variant_new_tuple(items, (gsize)n);
    }
    }
}

/* A random body: a tuple of up to four values, or none. */
static GVariant *random_body(void)
{
    GVariant *items[4];
    int n = pick(5);
    if (n == 0)
        return NULL;
    for (int k = 0; k < n; k++)
        items[k] = random_value(2);
    return g_variant_new_tuple(items, (gsize)n);
}

/* A body that GLib reads right, for the calls whose answers are counted
 * (every staying client reads them): numbers, texts, bytes. */
static GVariant *plain_body(gsize bytes)
{
    guchar *data = g_malloc0(bytes + 1);
    GVariant *array = g_variant_new_from_data(G_VARIANT_TYPE("ay"), data, bytes, TRUE, g_free, data);
    return g_variant_new("(usb@ay)", g_rand_int(rng), "text", pick(2), array);
}

static void attach_fds(GDBusMessage *m, int count)
{
    if (count <= 0)
        return;
    GUnixFDList *fds = g_unix_fd_list_new();
    for (int k = 0; k < count; k++) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        g_unix_fd_list_append(fds, fd, NULL);
        close(fd);
    }
    g_dbus_message_set_unix_fd_list(m, fds);
    g_object_unref(fds);
}

static GDBusMessage *misread_signal(const char *dest, int fds)
{
    GDBusMessage *m = g_dbus_message_new_signal("/", "a.b", "c");
    g_dbus_message_set_destination(m, dest);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(v)"));
    g_variant_builder_add(&b, "(v)", g_variant_new_uint32(0));
    g_variant_builder_add(&b, "(v)", g_variant_new_byte(0));
    g_dbus_message_set_body(m, g_variant_new("(a(v)s)", &b, ""));
    attach_fds(m, fds);
    return m;
}

static void post(GDBusConnection *c, GDBusMessage *m, guint32 *serial, gboolean keep_serial)
{
    GError *error = NULL;
    if (!g_dbus_connection_send_message(c, m, keep_serial ? G_DBUS_SEND_MESSAGE_FLAGS_PRESERVE_SERIAL
                                                          : G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                        serial, &error))
        die("send", error);
    g_object_unref(m);
}

/* A forged answer to one of dest's own calls. */
static GDBusMessage *forged_reply(const char *dest, guint32 reply_serial, gboolean error)
{
    GDBusMessage *m = g_dbus_message_new();
    g_dbus_message_set_message_type(m, error ? G_DBUS_MESSAGE_TYPE_ERROR : G_DBUS_MESSAGE_TYPE_METHOD_RETURN);
    g_dbus_message_set_flags(m, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    g_dbus_message_set_destination(m, dest);
    g_dbus_message_set_reply_serial(m, reply_serial);
    if (error) {
        g_dbus_message_set_error_name(m, "org.freedesktop.DBus.Error.Failed");
        g_dbus_message_set_body(m, g_variant_new("(s)", "forged"));
    } else {
        g_dbus_message_set_body(m, g_variant_new("(u)", 3u));
    }
    return m;
}

static guint32 ping(GDBusConnection *c, const char *dest)
{
    GDBusMessage *m = g_dbus_message_new_method_call(dest, "/", "org.freedesktop.DBus.Peer", "Ping");
    GError *error = NULL;
    GDBusMessage *reply = g_dbus_connection_send_message_with_reply_sync(
        c, m, G_DBUS_SEND_MESSAGE_FLAGS_NONE, 30000, NULL, NULL, &error);
    g_object_unref(m);
    if (!reply)
        die("ping", error);
    guint32 serial = g_dbus_message_get_serial(reply);
    g_object_unref(reply);
    return serial;
}

static int forge(const char *dest, double seconds)
{
    GDBusConnection *c = connect_session();
    guint32 serial = ping(c, dest);
    gint64 end = g_get_monotonic_time() + (gint64)(seconds * G_USEC_PER_SEC);
    long sent = 0;
    while (g_get_monotonic_time() < end) {
        for (guint32 k = 1; k <= 4; k++, sent++)
            post(c, forged_reply(dest, serial + k, sent & 1), NULL, FALSE);
        g_dbus_connection_flush_sync(c, NULL, NULL);
        g_usleep(1000);
    }
    printf("forged %ld\n", sent);
    return 0;
}

/* The answer to a counted call. */
static void on_reply(GObject *source, GAsyncResult *result, gpointer data)
{
    gboolean app = GPOINTER_TO_INT(data);
    GError *error = NULL;
    GDBusMessage *reply = g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source),
                                                                            result, &error);
    if (!reply) {
        fprintf(stderr, "busfuzz: no answer: %s\n", error->message);
        bad++;
        g_error_free(error);
    } else if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) {
        if (app)
            returns++;
        else
            errors++; /* Peer.Ping and the like, where they were meant */
    } else if (!app) {
        errors++;
    } else {
        fprintf(stderr, "busfuzz: a call to the interface answered %s\n", g_dbus_message_get_error_name(reply));
        bad++;
    }
    if (reply)
        g_object_unref(reply);
    if (--pending == 0)
        g_main_loop_quit(loop);
}

static void call_async(GDBusConnection *c, GDBusMessage *m, gboolean app)
{
    pending++;
    /* Every call is sent at once and answered in turn: on a loaded
     * machine the last answers come minutes later. Ten minutes is within
     * the suite's limit, and far past what a working program takes. */
    g_dbus_connection_send_message_with_reply(c, m, G_DBUS_SEND_MESSAGE_FLAGS_NONE, 600000, NULL, NULL,
                                              on_reply, GINT_TO_POINTER(app));
    g_object_unref(m);
}

static const char *random_member(void)
{
    static const char *const members[] = {"top_application", "TOP_APPLICATION", "top_app",
                                          "Introspect", "Ping", "GetMachineId", "Foo", "c"};
    return members[pick(G_N_ELEMENTS(members))];
}

static GDBusMessage *random_other_call(const char *dest)
{
    static const char *const paths[] = {"/", "/org", "/org/movra", "/org/movra/mov", "/x/y"};
    static const char *const interfaces[] = {"org.freedesktop.DBus.Introspectable",
                                             "org.freedesktop.DBus.Peer",
                                             "org.freedesktop.DBus.Properties", "a.b", NULL};
    const char *path = pick(3) ? app_path : paths[pick(G_N_ELEMENTS(paths))];
    const char *interface = interfaces[pick(G_N_ELEMENTS(interfaces))];
    GDBusMessage *m = g_dbus_message_new_method_call(dest, path, interface, random_member());
    GVariant *body = random_body();
    if (body)
        g_dbus_message_set_body(m, body);
    attach_fds(m, pick(4) == 0 ? 1 + pick(16) : 0);
    return m;
}

static GDBusMessage *random_signal(const char *dest)
{
    GDBusMessage *m = g_dbus_message_new_signal(pick(2) ? "/" : app_path, pick(2) ? "a.b" : app_interface,
                                                random_member());
    if (dest)
        g_dbus_message_set_destination(m, dest);
    GVariant *body = random_body();
    if (body)
        g_dbus_message_set_body(m, body);
    return m;
}

static GDBusMessage *app_call(const char *dest, gsize bytes, gboolean fds)
{
    GDBusMessage *m = g_dbus_message_new_method_call(dest, app_path, app_interface, random_member());
    g_dbus_message_set_body(m, plain_body(bytes));
    attach_fds(m, fds && pick(4) == 0 ? 1 + pick(4) : 0);
    return m;
}

/* A client that writes to the bus and never reads what comes back. */
static GIOStream *raw_client(void)
{
    GError *error = NULL;
    gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, NULL, &error);
    GIOStream *stream = address ? g_dbus_address_get_stream_sync(address, NULL, NULL, &error) : NULL;
    g_free(address);
    if (!stream)
        die("raw connect", error);
    GOutputStream *out = g_io_stream_get_output_stream(stream);
    GInputStream *in = g_io_stream_get_input_stream(stream);
    gchar *uid = g_strdup_printf("%u", (unsigned)getuid());
    GString *auth = g_string_new(NULL);
    g_string_append_len(auth, "\0AUTH EXTERNAL ", 15);
    for (const char *p = uid; *p; p++)
        g_string_append_printf(auth, "%02x", (unsigned char)*p);
    g_string_append(auth, "\r\n");
    char answer[256];
    gssize n;
    if (!g_output_stream_write_all(out, auth->str, auth->len, NULL, NULL, &error) ||
        (n = g_input_stream_read(in, answer, sizeof answer - 1, NULL, &error)) <= 0 ||
        strncmp(answer, "OK ", 3) != 0 ||
        !g_output_stream_write_all(out, "BEGIN\r\n", 7, NULL, NULL, &error))
        die("raw auth", error);
    g_string_free(auth, TRUE);
    g_free(uid);
    return stream;
}

static void raw_send(GIOStream *stream, GDBusMessage *m, guint32 serial)
{
    g_dbus_message_set_serial(m, serial);
    gsize size;
    GError *error = NULL;
    guchar *blob = g_dbus_message_to_blob(m, &size, G_DBUS_CAPABILITY_FLAGS_NONE, &error);
    if (!blob || !g_output_stream_write_all(g_io_stream_get_output_stream(stream), blob, size, NULL, NULL,
                                            &error))
        die("raw send", error);
    g_free(blob);
    g_object_unref(m);
}

static int fuzz(guint32 seed, int messages, int large)
{
    rng = g_rand_new_with_seed(seed);
    loop = g_main_loop_new(NULL, FALSE);
    GDBusConnection *staying[STAYING];
    for (int k = 0; k < STAYING; k++)
        staying[k] = connect_session();
    GIOStream *raw = raw_client();
    guint32 raw_serial = 1;
    raw_send(raw, g_dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "Hello"), raw_serial++);
    /* The owner's unique name, for unicast signals and forged replies. */
    GVariant *owner = g_dbus_connection_call_sync(staying[0], "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner",
                                                  g_variant_new("(s)", service), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 30000, NULL, NULL);
    gchar *unique = NULL;
    if (owner)
        g_variant_get(owner, "(s)", &unique);
    int app = 0, other = 0, signals = 0, forged = 0, misread = 0, vanished = 0, raws = 0;
    for (int n = 0; n < messages; n++) {
        GDBusConnection *c = staying[pick(STAYING)];
        const char *dest = pick(2) || !unique ? service : unique;
        switch (pick(16)) {
        case 0: case 1: case 2: case 3: case 4:
            call_async(c, app_call(dest, large > 0 && pick(8) == 0 ? (large--, LARGE_BYTES) : 64, TRUE), TRUE);
            app++;
            break;
        case 5: case 6: case 7: case 8:
            call_async(c, random_other_call(dest), FALSE);
            other++;
            break;
        case 9: case 10:
            post(c, random_signal(pick(2) ? dest : NULL), NULL, FALSE);
            signals++;
            break;
        case 11:
            if (unique)
                post(c, forged_reply(unique, 1 + g_rand_int_range(rng, 0, 4096), pick(2)), NULL, FALSE);
            forged++;
            break;
        case 12:
            post(c, misread_signal(dest, pick(3) ? 0 : 1 + pick(16)), NULL, FALSE);
            misread++;
            break;
        case 13: case 14: {
            /* Sends a few messages and leaves without waiting for answers. */
            GDBusConnection *v = connect_session();
            for (int k = pick(8); k >= 0; k--) {
                GDBusMessage *m = pick(2) ? random_other_call(dest) : app_call(dest, 64, TRUE);
                post(v, m, NULL, FALSE);
            }
            g_dbus_connection_close_sync(v, NULL, NULL);
            g_object_unref(v);
            vanished++;
            break;
        }
        default:
            raw_send(raw, app_call(dest, 64, FALSE), raw_serial++); /* no descriptors: a raw write carries none */
            raws++;
            break;
        }
        if (n % 64 == 63)
            g_main_context_iteration(NULL, FALSE);
    }
    if (!misread) {
        post(staying[0], misread_signal(service, 0), NULL, FALSE);
        misread++;
    }
    /* Calls held during the watch are answered only once it ends: the test
     * ends it when it reads this. */
    printf("all sent\n");
    fflush(stdout);
    if (pending > 0)
        g_main_loop_run(loop);
    printf("sent %d app %d other %d signals %d forged %d misread %d vanished %d raw %d "
           "returns %d errors %d bad %d\n",
           messages, app, other, signals, forged, misread, vanished, raws, returns, errors, bad);
    fflush(stdout);
    /* The raw client stays until its calls have been answered into its
     * unread socket: the test's own call after this one comes after them. */
    for (int k = 0; k < STAYING; k++)
        g_object_unref(staying[k]);
    g_object_unref(raw);
    g_free(unique);
    if (owner)
        g_variant_unref(owner);
    return bad ? 1 : 0;
}

static int storm(const char *dest, int count)
{
    GDBusConnection *c = connect_session();
    int sent = 0;
    for (; sent < count; sent++) {
        post(c, misread_signal(dest, sent & 1), NULL, FALSE);
        g_dbus_connection_flush_sync(c, NULL, NULL);
        g_usleep(100000);
    }
    printf("misread %d\n", sent);
    return 0;
}

static int squat(const char *name, double seconds)
{
    GDBusConnection *c = connect_session();
    gint64 end = g_get_monotonic_time() + (gint64)(seconds * G_USEC_PER_SEC);
    int asked = 0, owned = 0;
    for (; g_get_monotonic_time() < end; asked++) {
        GVariant *r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", name, 2u | 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 30000, NULL, NULL);
        guint32 answer = 0;
        if (r) {
            g_variant_get(r, "(u)", &answer);
            g_variant_unref(r);
        }
        owned += answer == 1;
        g_usleep(1000);
    }
    printf("asked %d owned %d\n", asked, owned);
    return 0;
}

static int deaf(int clients, int calls)
{
    rng = g_rand_new_with_seed(1);
    GIOStream **raw = g_new(GIOStream *, clients);
    for (int k = 0; k < clients; k++) {
        raw[k] = raw_client();
        raw_send(raw[k], g_dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "Hello"), 1);
        for (int n = 0; n < calls; n++) {
            GDBusMessage *m;
            if (n % 2 == 0) {
                m = g_dbus_message_new_method_call(service, app_path, "org.freedesktop.DBus.Introspectable",
                                                   "Introspect");
            } else {
                m = g_dbus_message_new_method_call(service, app_path, app_interface, "deaf");
                g_dbus_message_set_body(m, plain_body(64));
            }
            raw_send(raw[k], m, (guint32)n + 2);
        }
    }
    printf("sent %d\n", clients * calls);
    fflush(stdout);
    char buffer[64];
    while (fread(buffer, 1, sizeof buffer, stdin) > 0)
        ;
    for (int k = 0; k < clients; k++)
        g_object_unref(raw[k]);
    g_free(raw);
    return 0;
}

static int handles(int calls, int fds)
{
    GDBusConnection *c = connect_session();
    int answered = 0, failed = 0;
    for (int n = 0; n < calls; n++) {
        GDBusMessage *m = g_dbus_message_new_method_call(service, app_path, app_interface, "handles");
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_TUPLE);
        for (int k = 0; k < fds; k++)
            g_variant_builder_add(&b, "h", k);
        g_dbus_message_set_body(m, g_variant_builder_end(&b));
        attach_fds(m, fds);
        GError *error = NULL;
        GDBusMessage *reply = g_dbus_connection_send_message_with_reply_sync(
            c, m, G_DBUS_SEND_MESSAGE_FLAGS_NONE, 30000, NULL, NULL, &error);
        g_object_unref(m);
        if (!reply)
            die("handles", error);
        if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN)
            answered++;
        else
            failed++;
        g_object_unref(reply);
    }
    printf("returns %d errors %d\n", answered, failed);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "misread") == 0) {
        GDBusConnection *c = connect_session();
        post(c, misread_signal(argv[2], atoi(argv[3])), NULL, FALSE);
        g_dbus_connection_flush_sync(c, NULL, NULL);
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "forge") == 0)
        return forge(argv[2], atof(argv[3]));
    if (argc == 4 && strcmp(argv[1], "storm") == 0)
        return storm(argv[2], atoi(argv[3]));
    if (argc == 4 && strcmp(argv[1], "squat") == 0)
        return squat(argv[2], atof(argv[3]));
    if (argc >= 5) {
        service = argv[2];
        app_path = argv[3];
        app_interface = argv[4];
    }
    if (argc == 7 && strcmp(argv[1], "deaf") == 0)
        return deaf(atoi(argv[5]), atoi(argv[6]));
    if (argc == 7 && strcmp(argv[1], "handles") == 0)
        return handles(atoi(argv[5]), atoi(argv[6]));
    if (argc == 8 && strcmp(argv[1], "fuzz") == 0)
        return fuzz((guint32)strtoul(argv[5], NULL, 10), atoi(argv[6]), atoi(argv[7]));
    fprintf(stderr, "usage: busfuzz misread DEST FDS | forge DEST SECONDS | storm DEST SECONDS |\n"
                    "       squat NAME SECONDS | deaf SERVICE PATH INTERFACE CLIENTS CALLS |\n"
                    "       handles SERVICE PATH INTERFACE CALLS FDS |\n"
                    "       fuzz SERVICE PATH INTERFACE SEED MESSAGES LARGE\n");
    return 2;
}
