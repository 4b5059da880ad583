/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The load of the bus benchmark: callers that read.
 *
 *   busload SERVICE PATH INTERFACE CALLERS INFLIGHT SECONDS [LOAD]
 *
 * CALLERS threads, each on a connection of its own (libdbus-1, the
 * cheapest client here, so that the service and the bus are what limit
 * the rate), keep INFLIGHT calls each in flight to SERVICE at PATH. LOAD
 * says which: "top" (INTERFACE.top_application), "introspect"
 * (org.freedesktop.DBus.Introspectable.Introspect), "ping"
 * (org.freedesktop.DBus.Peer.Ping), or "mixed", the default: the three in
 * turn. Every answer is read and
 * checked (a method return with the method's signature) and replaced by
 * the next call until SECONDS have passed; then the calls in flight are
 * waited out. Prints one line:
 *
 *   answered N top_application T errors E seconds S
 *
 * N answers in all, T of them to top_application, E of them errors or
 * wrong returns, over S seconds from the first call to the last answer;
 * then each distinct error on standard error. Exits 0 when E is 0, 1 when
 * the service answered with errors, 2 when the load could not run. */
#define _POSIX_C_SOURCE 200809L
#include <dbus/dbus.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Past this many seconds after the end of the load without every call in
 * flight answered, the service is taken to be stuck. */
#define DRAIN_LIMIT 60

enum { TOP, INTROSPECT, PING, METHODS };

static const struct {
    const char *interface, *method, *signature;
} methods[METHODS] = {
    [TOP] = {NULL, "top_application", ""},
    [INTROSPECT] = {"org.freedesktop.DBus.Introspectable", "Introspect", "s"},
    [PING] = {"org.freedesktop.DBus.Peer", "Ping", ""},
};

static const char *service, *path, *interface;
static int inflight;
/* The kinds of call the load makes, in turn. */
static int first_kind, kinds = METHODS;
static double end_of_load;
static pthread_barrier_t ready;
static pthread_mutex_t report_lock = PTHREAD_MUTEX_INITIALIZER;

/* Which method each serial in flight called; serials run on, and far
 * fewer than this many calls are ever in flight at once. */
#define KINDS 65536

struct caller {
    pthread_t thread;
    DBusConnection *bus;
    unsigned char kinds[KINDS];
    long answered, tops, errors;
    int failed;
};

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void send_call(struct caller *c, int kind)
{
    DBusMessage *call = dbus_message_new_method_call(
        service, path, methods[kind].interface ? methods[kind].interface : interface, methods[kind].method);
    dbus_uint32_t serial;
    if (!call || !dbus_connection_send(c->bus, call, &serial)) {
        fprintf(stderr, "busload: out of memory\n");
        exit(2);
    }
    dbus_message_unref(call);
    c->kinds[serial % KINDS] = (unsigned char)kind;
}

/* Says an error once per distinct text. */
static void report(const char *what)
{
    static char seen[16][256];
    static int nseen;
    pthread_mutex_lock(&report_lock);
    int known = 0;
    for (int i = 0; i < nseen && !known; i++)
        known = strncmp(seen[i], what, sizeof seen[i] - 1) == 0;
    if (!known) {
        fprintf(stderr, "busload: %s\n", what);
        if (nseen < 16)
            snprintf(seen[nseen++], sizeof seen[0], "%s", what);
    }
    pthread_mutex_unlock(&report_lock);
}

/* Counts one answer; returns whether it is one. */
static int take(struct caller *c, DBusMessage *msg)
{
    int type = dbus_message_get_type(msg);
    if (type != DBUS_MESSAGE_TYPE_METHOD_RETURN && type != DBUS_MESSAGE_TYPE_ERROR)
        return 0;
    int kind = c->kinds[dbus_message_get_reply_serial(msg) % KINDS];
    char what[256];
    c->answered++;
    if (type == DBUS_MESSAGE_TYPE_ERROR) {
        DBusError error = DBUS_ERROR_INIT;
        dbus_set_error_from_message(&error, msg);
        snprintf(what, sizeof what, "%s: %s: %s", methods[kind].method, error.name,
                 error.message ? error.message : "");
        dbus_error_free(&error);
        c->errors++;
        report(what);
    } else if (!dbus_message_has_signature(msg, methods[kind].signature)) {
        snprintf(what, sizeof what, "%s: a return of signature \"%s\", not \"%s\"", methods[kind].method,
                 dbus_message_get_signature(msg), methods[kind].signature);
        c->errors++;
        report(what);
    } else if (kind == TOP) {
        c->tops++;
    }
    return 1;
}

static void *run(void *data)
{
    struct caller *c = data;
    int next = 0, pending = 0;
    pthread_barrier_wait(&ready);
    for (; pending < inflight; pending++, next = (next + 1) % kinds)
        send_call(c, first_kind + next);
    while (pending > 0) {
        double left = end_of_load + DRAIN_LIMIT - now();
        if (left <= 0 || !dbus_connection_read_write(c->bus, (int)(left * 1000) + 1)) {
            fprintf(stderr, "busload: %d calls unanswered %s\n", pending,
                    left <= 0 ? "long after the end of the load" : "when the bus connection closed");
            c->failed = 1;
            break;
        }
        DBusMessage *msg;
        int more = now() < end_of_load;
        while ((msg = dbus_connection_pop_message(c->bus))) {
            if (take(c, msg)) {
                pending--;
                if (more) {
                    send_call(c, first_kind + next);
                    next = (next + 1) % kinds;
                    pending++;
                }
            }
            dbus_message_unref(msg);
        }
    }
    return NULL;
}

int main(int argc, char **argv)
{
    int callers;
    double seconds;
    static const char *const loads[] = {[TOP] = "top", [INTROSPECT] = "introspect", [PING] = "ping"};
    const char *load = argc == 8 ? argv[7] : "mixed";
    if (strcmp(load, "mixed") != 0) {
        for (first_kind = 0; first_kind < METHODS && strcmp(load, loads[first_kind]) != 0; first_kind++)
            ;
        kinds = 1;
    }
    if ((argc != 7 && argc != 8) || first_kind == METHODS || (callers = atoi(argv[4])) < 1 ||
        (inflight = atoi(argv[5])) < 1 || (seconds = atof(argv[6])) <= 0) {
        fprintf(stderr, "usage: busload SERVICE PATH INTERFACE CALLERS INFLIGHT SECONDS [top|introspect|ping|mixed]\n");
        return 2;
    }
    if (inflight > KINDS / 4) {
        fprintf(stderr, "busload: at most %d calls in flight per caller\n", KINDS / 4);
        return 2;
    }
    service = argv[1], path = argv[2], interface = argv[3];
    dbus_threads_init_default();
    struct caller *cs = calloc(callers, sizeof *cs);
    for (int i = 0; i < callers; i++) {
        DBusError error = DBUS_ERROR_INIT;
        cs[i].bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
        if (!cs[i].bus) {
            fprintf(stderr, "busload: %s\n", error.message);
            return 2;
        }
        dbus_connection_set_exit_on_disconnect(cs[i].bus, FALSE);
    }
    pthread_barrier_init(&ready, NULL, callers + 1);
    for (int i = 0; i < callers; i++)
        pthread_create(&cs[i].thread, NULL, run, &cs[i]);
    double start = now();
    end_of_load = start + seconds;
    pthread_barrier_wait(&ready);
    long answered = 0, tops = 0, errors = 0;
    int failed = 0;
    for (int i = 0; i < callers; i++) {
        pthread_join(cs[i].thread, NULL);
        answered += cs[i].answered, tops += cs[i].tops, errors += cs[i].errors;
        failed |= cs[i].failed;
    }
    double elapsed = now() - start;
    printf("answered %ld top_application %ld errors %ld seconds %.3f\n", answered, tops, errors, elapsed);
    for (int i = 0; i < callers; i++) {
        dbus_connection_close(cs[i].bus);
        dbus_connection_unref(cs[i].bus);
    }
    free(cs);
    return failed ? 2 : errors ? 1 : 0;
}
