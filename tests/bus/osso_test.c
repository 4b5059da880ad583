/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The libosso layer through its header, on a private bus (GTestDBus), with
 * the main loop iterated by hand: when early and routed calls reach the
 * callback, and what their callers get back. A context lasts as long as
 * the process, so each case has one of its own, under an application name
 * of its own, on the one bus. */
#include <libosso.h>

#include <gdk/gdk.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

static GTestDBus *bus;

typedef struct {
    osso_context_t *osso;
    gchar *service;
    GDBusConnection *client;
    gchar *path;
    int seen;        /* calls the callback has had */
    gint status;     /* what the callback returns */
    int calls;       /* calls the client has made */
    int replies;     /* answers the client has had */
    int errors;      /* how many of them were errors */
    GError *error;   /* the first error answer */
    GString *log;    /* the methods the callback had, in order */
    gboolean nested; /* within a main loop that the callback runs */
} fixture_t;

static gint callback(const gchar *interface, const gchar *method, GArray *arguments, gpointer data,
                     osso_rpc_t *retval)
{
    (void)interface, (void)arguments, (void)retval;
    fixture_t *f = data;
    g_assert_false(f->nested);
    f->seen++;
    g_string_append_printf(f->log, "%s ", method);
    /* A callback that runs the main loop itself, as a dialog would. */
    if (strcmp(method, "nest") == 0) {
        f->nested = TRUE;
        for (int k = 0; k < 20; k++)
            g_main_context_iteration(NULL, FALSE);
        f->nested = FALSE;
    }
    return f->status;
}

static void setup(fixture_t *f, gconstpointer data)
{
    (void)data;
    static int cases;
    f->log = g_string_new(NULL);
    gchar *app = g_strdup_printf("osso_test%d", ++cases);
    f->osso = osso_initialize(app, "0", TRUE, NULL);
    g_assert_nonnull(f->osso);
    f->service = g_strconcat(OSSO_TEST_SERVICE_PREFIX ".", app, NULL);
    f->path = g_strconcat(OSSO_TEST_PATH_PREFIX "/", app, NULL);
    g_free(app);
    GError *error = NULL;
    f->client = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(bus),
        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
        NULL, NULL, &error);
    g_assert_no_error(error);
}

static void teardown(fixture_t *f, gconstpointer data)
{
    (void)data;
    /* Every answer is in before the fixture goes. */
    while (f->replies < f->calls)
        g_main_context_iteration(NULL, TRUE);
    g_object_unref(f->client);
    g_clear_error(&f->error);
    g_free(f->path);
    g_free(f->service);
    g_string_free(f->log, TRUE);
}

static void on_reply(GObject *source, GAsyncResult *result, gpointer data)
{
    fixture_t *f = data;
    GError *error = NULL;
    GVariant *reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), NULL, result,
                                                                      &error);
    if (reply)
        g_variant_unref(reply);
    if (error && !f->error)
        f->error = error;
    else if (error)
        g_error_free(error);
    f->errors += error != NULL;
    f->replies++;
}

static void call_on(fixture_t *f, const char *path, const char *interface, const char *method)
{
    f->calls++;
    g_dbus_connection_call_with_unix_fd_list(f->client, f->service, path, interface, method, NULL, NULL,
                                             G_DBUS_CALL_FLAGS_NONE, 30000, NULL, NULL, on_reply, f);
}

static void call(fixture_t *f, const char *method)
{
    call_on(f, f->path, f->service, method);
}

static void until_answered(fixture_t *f)
{
    while (f->replies < f->calls)
        g_main_context_iteration(NULL, TRUE);
}

typedef struct {
    GVariant *reply;
    GError *error;
} answer_t;

static void on_answer(GObject *source, GAsyncResult *result, gpointer data)
{
    answer_t *a = data;
    a->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &a->error);
    if (!a->reply && !a->error)
        a->error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "no answer");
}

/* What an Introspect of path on the application's service answers, the
 * main loop run until it comes. */
static gchar *introspect(fixture_t *f, const char *path)
{
    answer_t a = {NULL, NULL};
    g_dbus_connection_call(f->client, f->service, path, "org.freedesktop.DBus.Introspectable", "Introspect",
                           NULL, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 30000, NULL, on_answer, &a);
    while (!a.reply && !a.error)
        g_main_context_iteration(NULL, TRUE);
    g_assert_no_error(a.error);
    gchar *xml;
    g_variant_get(a.reply, "(s)", &xml);
    g_variant_unref(a.reply);
    return xml;
}

/* How many times an introspection names a child node. */
static int times_named(const gchar *xml, const gchar *child)
{
    gchar *node = g_strdup_printf("<node name=\"%s\"/>", child);
    int n = 0;
    for (const gchar *p = xml; (p = strstr(p, node)); p += strlen(node))
        n++;
    g_free(node);
    return n;
}

/* Returns once the bus has passed on every call the client made, without
 * running the main loop: the bus handles one client's messages in order,
 * and forwards a call before it answers the client's next one. */
static void until_arrived(fixture_t *f)
{
    GError *error = NULL;
    GVariant *id = g_dbus_connection_call_sync(f->client, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetId", NULL, NULL,
                                               G_DBUS_CALL_FLAGS_NONE, 30000, NULL, &error);
    g_assert_no_error(error);
    g_variant_unref(id);
}

static void register_app(fixture_t *f)
{
    g_assert_cmpint(osso_rpc_set_cb_f(f->osso, f->service, f->path, f->service, callback, f), ==, OSSO_OK);
}

/* Registers another service, NAME below the application's: the layer
 * waits for the bus's answer to RequestName, and the calls already with
 * the bus come meanwhile. */
static void register_another(fixture_t *f, const char *name)
{
    gchar *service = g_strconcat(f->service, ".", name, NULL);
    gchar *path = g_strconcat("/", name, NULL);
    g_assert_cmpint(osso_rpc_set_cb_f(f->osso, service, path, service, callback, f), ==, OSSO_OK);
    g_free(path);
    g_free(service);
}

/* Calls are handled in batches, each in one main-loop iteration, of at
 * most 32 calls however many are ready: what a batch makes the toolkit's
 * events wait is bounded. The kept calls are the most that are ready at
 * once; calls waiting at the bus are read again within an iteration until
 * the batch is full. */
static void test_a_batch_per_iteration(fixture_t *f, gconstpointer data)
{
    gboolean kept = GPOINTER_TO_INT(data);
    int n = kept ? 64 : 120; /* the bus lets a client wait for 128 answers */
    register_app(f);
    for (int k = 0; k < n; k++)
        call(f, "one");
    until_arrived(f);
    if (kept)
        register_another(f, "batch");
    int seen = f->seen;
    while (f->seen < n) {
        g_main_context_iteration(NULL, TRUE);
        g_assert_cmpint(f->seen - seen, <=, 32);
        seen = f->seen;
    }
}

static gboolean count_ready(gpointer data)
{
    (*(int *)data)++;
    return G_SOURCE_CONTINUE;
}

/* Calls wait while anything of the toolkit's priorities (its events and
 * its redraws) is ready. */
static void test_calls_below_events_and_redraws(fixture_t *f, gconstpointer data)
{
    (void)data;
    const gint priorities[] = {GDK_PRIORITY_EVENTS, GDK_PRIORITY_REDRAW};
    register_app(f);
    for (gsize p = 0; p < G_N_ELEMENTS(priorities); p++) {
        int busy = 0, seen = f->seen;
        call(f, "one");
        until_arrived(f);
        GSource *source = g_idle_source_new();
        g_source_set_priority(source, priorities[p]);
        g_source_set_callback(source, count_ready, &busy, NULL);
        g_source_attach(source, NULL);
        for (int k = 0; k < 20; k++)
            g_main_context_iteration(NULL, FALSE);
        g_assert_cmpint(f->seen, ==, seen);
        g_source_destroy(source);
        g_source_unref(source);
        while (f->seen == seen)
            g_main_context_iteration(NULL, TRUE);
        g_assert_cmpint(busy, >, 0);
    }
}

/* Calls made before the callback is registered wait at the bus, however
 * the main loop runs meanwhile, and come after it in order. */
static void test_held_until_registered(fixture_t *f, gconstpointer data)
{
    (void)data;
    const char *methods[] = {"first", "second", "third"};
    for (int k = 0; k < 3; k++)
        call(f, methods[k]);
    until_arrived(f);
    for (int k = 0; k < 50; k++)
        g_main_context_iteration(NULL, FALSE);
    g_assert_cmpint(f->seen, ==, 0);
    g_assert_cmpint(f->replies, ==, 0);
    register_app(f);
    while (f->replies < 3)
        g_main_context_iteration(NULL, TRUE);
    g_assert_cmpstr(f->log->str, ==, "first second third ");
    g_assert_no_error(f->error);
}

/* A callback that runs the main loop gets no call within it, neither a
 * kept one nor one from the connection: the calls after it come once it
 * has returned, in order, and each is answered. */
static void test_none_within_a_callback(fixture_t *f, gconstpointer data)
{
    (void)data;
    register_app(f);
    call(f, "nest");
    for (int k = 0; k < 5; k++)
        call(f, "one");
    until_arrived(f);
    register_another(f, "nest");
    until_answered(f);
    call(f, "nest");
    call(f, "one");
    until_answered(f);
    g_assert_cmpstr(f->log->str, ==, "nest one one one one one nest one ");
    g_assert_no_error(f->error);
}

/* A call with a byte array of that size and that many descriptors. */
static void call_with(fixture_t *f, const char *method, gsize bytes, int fds)
{
    GUnixFDList *list = g_unix_fd_list_new();
    for (int k = 0; k < fds; k++) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        g_unix_fd_list_append(list, fd, NULL);
        close(fd);
    }
    guchar *data = g_malloc0(bytes + 1);
    GVariant *args = g_variant_new("(@ay)", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, bytes, 1));
    g_free(data);
    f->calls++;
    g_dbus_connection_call_with_unix_fd_list(f->client, f->service, f->path, f->service, method, args, NULL,
                                             G_DBUS_CALL_FLAGS_NONE, 30000, list, NULL, on_reply, f);
    g_object_unref(list);
}

/* The calls that come while another name is claimed are not handled then,
 * but afterwards, from the main loop, in order, and before a call that
 * came after the wait. */
static void test_kept_while_a_name_is_claimed(fixture_t *f, gconstpointer data)
{
    (void)data;
    const char *methods[] = {"first", "second", "third"};
    register_app(f);
    for (int k = 0; k < 3; k++)
        call(f, methods[k]);
    until_arrived(f);
    register_another(f, "other");
    g_assert_cmpint(f->seen, ==, 0);
    call(f, "fourth");
    until_arrived(f);
    while (f->replies < 4)
        g_main_context_iteration(NULL, TRUE);
    g_assert_cmpstr(f->log->str, ==, "first second third fourth ");
    g_assert_no_error(f->error);
}

/* What is kept during a wait, by count, size and descriptors: the calls
 * past the bound are refused with LimitsExceeded during the wait, the rest
 * handled in order afterwards. A call handled gives its share of the
 * bound back: a later wait keeps as much again. */
typedef struct {
    const char *name;
    int calls;
    gsize bytes; /* of each call's argument */
    int fds;     /* of each call */
    int kept;
    int waits;   /* how many times the calls come during a wait */
} bound_t;

static const bound_t bounds[] = {
    {"calls", 64 + 3, 0, 0, 64, 1},
    {"bytes", 3, 400 << 10, 0, 2, 1},
    {"descriptors", 10, 0, 1, 8, 1},
    {"bytes, at a later wait", 3, 400 << 10, 0, 2, 2},
    {"descriptors, at a later wait", 10, 0, 1, 8, 2},
};

static void test_kept_within_the_bound(fixture_t *f, gconstpointer data)
{
    const bound_t *b = data;
    register_app(f);
    GString *expected = g_string_new(NULL);
    for (int w = 0; w < b->waits; w++) {
        int replies = f->replies, errors = f->errors, seen = f->seen;
        g_clear_error(&f->error);
        for (int k = 0; k < b->calls; k++) {
            gchar *method = g_strdup_printf("w%dc%d", w, k);
            call_with(f, method, b->bytes, b->fds);
            g_free(method);
        }
        until_arrived(f);
        gchar *name = g_strdup_printf("wait%d", w);
        register_another(f, name);
        g_free(name);
        g_assert_cmpint(f->seen, ==, seen);
        /* The refusals were sent during the wait: they come first. */
        while (f->replies < replies + b->calls - b->kept)
            g_main_context_iteration(NULL, TRUE);
        int refused = f->errors - errors;
        g_assert_cmpint(refused, ==, b->calls - b->kept);
        g_assert_error(f->error, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED);
        g_assert_nonnull(strstr(f->error->message, "keeps at most 64 calls, 1024 KiB in all and 8 with descriptors"));
        while (f->replies < replies + b->calls)
            g_main_context_iteration(NULL, TRUE);
        refused = f->errors - errors;
        g_assert_cmpint(refused, ==, b->calls - b->kept);
        for (int k = 0; k < b->kept; k++)
            g_string_append_printf(expected, "w%dc%d ", w, k);
        g_assert_cmpstr(f->log->str, ==, expected->str);
    }
    g_string_free(expected, TRUE);
}

/* Every status but OSSO_OK reaches the caller as an error. */
static void test_status(fixture_t *f, gconstpointer data)
{
    f->status = GPOINTER_TO_INT(data);
    register_app(f);
    call(f, "status");
    while (f->replies < 1)
        g_main_context_iteration(NULL, TRUE);
    if (f->status == OSSO_OK)
        g_assert_no_error(f->error);
    else
        g_assert_error(f->error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED);
}

/* A second route of the application's own service, on an object below
 * the application's: the name the process already owns is no refusal,
 * each route has its calls, and the node above both names their way
 * down once. */
static void test_a_second_route(fixture_t *f, gconstpointer data)
{
    (void)data;
    register_app(f);
    gchar *second = g_strconcat(f->path, "/second", NULL);
    osso_return_t second_registration = osso_rpc_set_cb_f(f->osso, f->service, second, "org.example.Second",
                                                          callback, f);
    g_assert_cmpint(second_registration, ==, OSSO_OK);
    call_on(f, second, "org.example.Second", "second");
    call(f, "first");
    until_answered(f);
    g_assert_no_error(f->error);
    g_assert_cmpstr(f->log->str, ==, "second first ");

    const gchar *app = strrchr(f->path, '/') + 1;
    gchar *above = introspect(f, OSSO_TEST_PATH_PREFIX);
    g_test_message("%s: %s", OSSO_TEST_PATH_PREFIX, above);
    int app_named = times_named(above, app);
    g_assert_cmpint(app_named, ==, 1);
    gchar *own = introspect(f, f->path);
    g_test_message("%s: %s", f->path, own);
    int second_named = times_named(own, "second");
    g_assert_cmpint(second_named, ==, 1);
    g_assert_nonnull(strstr(own, "<interface name=\"org.freedesktop.DBus.Peer\">"));
    gchar *interface = g_strdup_printf("<interface name=\"%s\">", f->service);
    g_assert_nonnull(strstr(own, interface));
    g_free(interface);
    g_free(own);
    g_free(above);
    g_free(second);
}

/* Puts the bus of the late answer's case in a session of its own: the
 * kernel continues the stopped processes of a process group that is
 * orphaned (with SIGHUP and SIGCONT), as the test's group can be under a
 * harness that leaves it behind. The bus ends with the test, however the
 * test ends. */
static void own_session(gpointer data)
{
    (void)data;
    setsid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
}

/* A session bus of the case's own; returns its process and sets its
 * address. */
static GPid start_bus(gchar **address)
{
    gchar *argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", NULL};
    GPid pid;
    gint out;
    GError *error = NULL;
    g_spawn_async_with_pipes(NULL, argv, NULL,
                             G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL,
                             own_session, NULL, &pid, NULL, &out, NULL, &error);
    g_assert_no_error(error);
    FILE *printed = fdopen(out, "r");
    char line[1024] = "";
    g_assert_nonnull(fgets(line, sizeof line, printed));
    fclose(printed);
    *address = g_strchomp(g_strdup(line));
    return pid;
}

/* The bus stopped for longer than the layer waits, at the claim of
 * another service: that registration fails, and the bus's answer to it,
 * coming late, is no answer to a later claim, of a name that another
 * client holds. */
static void test_a_late_answer_of_the_bus(fixture_t *f, gconstpointer data)
{
    (void)data;
    gchar *address, *shared = g_strdup(g_getenv("DBUS_SESSION_BUS_ADDRESS"));
    GPid daemon = start_bus(&address);
    g_setenv("DBUS_SESSION_BUS_ADDRESS", address, TRUE);
    osso_context_t *osso = osso_initialize("osso_test_late", "0", TRUE, NULL);
    g_setenv("DBUS_SESSION_BUS_ADDRESS", shared, TRUE);
    g_assert_nonnull(osso);
    GError *error = NULL;
    GDBusConnection *client = g_dbus_connection_new_for_address_sync(
        address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
        NULL, NULL, &error);
    g_assert_no_error(error);
    const gchar *service = OSSO_TEST_SERVICE_PREFIX ".osso_test_late", *path = OSSO_TEST_PATH_PREFIX "/osso_test_late";
    g_assert_cmpint(osso_rpc_set_cb_f(osso, service, path, service, callback, f), ==, OSSO_OK);
    GVariant *taken = g_dbus_connection_call_sync(client, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.example.Taken", 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 30000, NULL, &error);
    g_assert_no_error(error);
    g_variant_unref(taken);

    g_assert_cmpint(kill(daemon, SIGSTOP), ==, 0);
    osso_return_t stalled = osso_rpc_set_cb_f(osso, "org.example.Late", "/late", "org.example.Late", callback, f);
    g_assert_cmpint(kill(daemon, SIGCONT), ==, 0);
    g_assert_cmpint(stalled, ==, OSSO_ERROR);
    /* The late answer comes to the layer before a call made after it,
     * which is answered: an answer kept for nobody would hold the
     * connection's one message of reading. */
    f->calls++;
    g_dbus_connection_call(client, service, path, service, "after", NULL, NULL, G_DBUS_CALL_FLAGS_NONE, 30000, NULL,
                           on_reply, f);
    until_answered(f);
    if (f->error)
        g_error("the call made after the bus's late answer: %s", f->error->message);
    osso_return_t claim_of_a_taken_name =
        osso_rpc_set_cb_f(osso, "org.example.Taken", "/taken", "org.example.Taken", callback, f);
    g_assert_cmpint(claim_of_a_taken_name, ==, OSSO_ERROR);

    /* The context stays, on a bus that is gone: it says so on standard
     * error once, as the main loop of the cases after this one runs. */
    g_object_unref(client);
    kill(daemon, SIGTERM);
    waitpid(daemon, NULL, 0);
    g_spawn_close_pid(daemon);
    g_free(address);
    g_free(shared);
}

int main(int argc, char **argv)
{
    g_test_init(&argc, &argv, NULL);
    g_test_add("/osso/a batch per iteration/kept", fixture_t, GINT_TO_POINTER(TRUE), setup,
               test_a_batch_per_iteration, teardown);
    g_test_add("/osso/a batch per iteration/read", fixture_t, GINT_TO_POINTER(FALSE), setup,
               test_a_batch_per_iteration, teardown);
    g_test_add("/osso/calls below events and redraws", fixture_t, NULL, setup,
               test_calls_below_events_and_redraws, teardown);
    g_test_add("/osso/held until registered", fixture_t, NULL, setup, test_held_until_registered,
               teardown);
    g_test_add("/osso/none within a callback", fixture_t, NULL, setup, test_none_within_a_callback, teardown);
    g_test_add("/osso/kept while a name is claimed", fixture_t, NULL, setup, test_kept_while_a_name_is_claimed,
               teardown);
    for (gsize k = 0; k < G_N_ELEMENTS(bounds); k++) {
        gchar *path = g_strdup_printf("/osso/kept within the bound/%s", bounds[k].name);
        g_test_add(path, fixture_t, &bounds[k], setup, test_kept_within_the_bound, teardown);
        g_free(path);
    }
    g_test_add("/osso/a second route", fixture_t, NULL, setup, test_a_second_route, teardown);
    g_test_add("/osso/a late answer of the bus", fixture_t, NULL, setup, test_a_late_answer_of_the_bus,
               teardown);
    const struct {
        const char *name;
        gint status;
    } statuses[] = {{"OSSO_OK", OSSO_OK},          {"OSSO_ERROR", OSSO_ERROR},
                    {"OSSO_INVALID", OSSO_INVALID}, {"OSSO_ERROR_NAME", OSSO_ERROR_NAME},
                    {"OSSO_RPC_ERROR", OSSO_RPC_ERROR}, {"OSSO_ERROR_NO_STATE", OSSO_ERROR_NO_STATE},
                    {"OSSO_ERROR_STATE_SIZE", OSSO_ERROR_STATE_SIZE}, {"positive", 1}};
    for (gsize k = 0; k < G_N_ELEMENTS(statuses); k++) {
        gchar *path = g_strdup_printf("/osso/status/%s", statuses[k].name);
        g_test_add(path, fixture_t, GINT_TO_POINTER(statuses[k].status), setup, test_status, teardown);
        g_free(path);
    }
    bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
    int status = g_test_run();
    g_test_dbus_down(bus);
    g_object_unref(bus);
    return status;
}
