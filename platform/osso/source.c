/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The connection in the main loop: one source that polls the bus's socket
 * for what libdbus's watches ask, reads when the socket is ready, and
 * handles what it has read in one dispatch: the calls kept while the layer
 * waited for the bus first, in order, then what the connection holds, up
 * to OSSO_BATCH messages. Each turn of the main loop costs the toolkit a
 * look at its own connection, and each window brought to the front a
 * redraw: handled together, a burst of calls shares them.
 *
 * The connection reads no further than the next message (connection.c):
 * each time it holds none, the dispatch reads again, without a poll, until
 * the batch is full or a read brings no message; what comes after that
 * waits at the bus. Nothing is handled while more than what the
 * layer lets wait of its answers is unwritten (osso_unsent): handling
 * makes answers, so the batch stops at once, and the source is not ready
 * again until they have gone. That gate alone holds reading too: while
 * the connection holds a message it reads nothing, and holding none it
 * reads until it holds one (with what came in the same read of at most
 * 2 KiB); then only the socket's writing is polled for (a hang-up is
 * still seen). Callers that never read their
 * answers slow the bus down in passing them on, and what waits for them
 * waits at the bus, not here.
 *
 * Its priority is below GDK's events (G_PRIORITY_DEFAULT) and GTK's
 * resizes and redraws (G_PRIORITY_HIGH_IDLE + 10 and + 20): the main loop
 * dispatches only the most urgent of the sources that are ready, so an
 * event waits for one batch at most, no call runs in the iteration that
 * handled a close, and none once a handler of the toolkit has ended the
 * loop. With nothing to read and nothing to write it polls without a
 * timeout: an idle window never wakes. */
#include "osso-internal.h"

#define OSSO_CALL_PRIORITY G_PRIORITY_DEFAULT_IDLE

/* libdbus's socket transport has a read and a write watch on one socket. */
#define OSSO_WATCHES 4

/* The most messages one dispatch handles: one read brings about a dozen
 * calls, the kept calls come 64 at the most. */
#define OSSO_BATCH 32

typedef struct {
    GSource source;
    osso_context_t *osso;
    DBusConnection *bus;
    GPollFD fd;
    gboolean watched;     /* libdbus has a watch on fd */
    gboolean polled;      /* fd is in the main loop's poll */
    gboolean dispatching; /* within dispatch */
    gboolean withdrawn;   /* out of the poll of a loop run inside dispatch */
    DBusWatch *watches[OSSO_WATCHES];
} bus_source_t;

/* What the enabled watches want. */
static gushort wanted(bus_source_t *s)
{
    gushort events = 0;
    for (int k = 0; k < OSSO_WATCHES; k++) {
        DBusWatch *w = s->watches[k];
        if (w && dbus_watch_get_enabled(w)) {
            unsigned flags = dbus_watch_get_flags(w);
            events |= (flags & DBUS_WATCH_READABLE ? G_IO_IN : 0) |
                      (flags & DBUS_WATCH_WRITABLE ? G_IO_OUT : 0);
        }
    }
    return events ? events | G_IO_HUP | G_IO_ERR : 0;
}

/* The socket is in the main loop's poll while libdbus has a watch on it
 * and no main loop runs inside the source's dispatch. */
static void sync_poll(bus_source_t *s)
{
    gboolean poll = s->watched && !s->withdrawn;
    if (poll && !s->polled)
        g_source_add_poll(&s->source, &s->fd);
    else if (!poll && s->polled)
        g_source_remove_poll(&s->source, &s->fd);
    s->polled = poll;
}

/* Polls the socket while libdbus has a watch on it; once libdbus has
 * dropped every watch, as it does when the connection closes, not at all. */
static void update_poll(bus_source_t *s)
{
    int fd = -1;
    for (int k = 0; k < OSSO_WATCHES; k++)
        if (s->watches[k])
            fd = dbus_watch_get_unix_fd(s->watches[k]);
    s->watched = fd >= 0;
    if (s->watched)
        s->fd.fd = fd;
    sync_poll(s);
}

static dbus_bool_t add_watch(DBusWatch *watch, void *data)
{
    bus_source_t *s = data;
    for (int k = 0; k < OSSO_WATCHES; k++)
        if (!s->watches[k]) {
            s->watches[k] = watch;
            update_poll(s);
            return TRUE;
        }
    return FALSE;
}

static void remove_watch(DBusWatch *watch, void *data)
{
    bus_source_t *s = data;
    for (int k = 0; k < OSSO_WATCHES; k++)
        if (s->watches[k] == watch)
            s->watches[k] = NULL;
    update_poll(s);
}

static void toggle_watch(DBusWatch *watch, void *data)
{
    (void)watch;
    update_poll(data);
}

static gboolean has_messages(bus_source_t *s)
{
    return dbus_connection_get_dispatch_status(s->bus) == DBUS_DISPATCH_DATA_REMAINS;
}

/* Whether a message waits to be handled, and may be. */
static gboolean ready(bus_source_t *s)
{
    return !osso_unsent(s->bus) && (s->osso->kept.length || has_messages(s));
}

/* The source may recurse (G_SOURCE_CAN_RECURSE), so that GLib does not
 * take its descriptor out of the poll and put it back around every
 * dispatch, each time waking the loop through its wakeup descriptor: two
 * writes and a read of it per batch. It is never dispatched within its own
 * dispatch all the same: a main loop that a callback runs finds it not
 * ready, and only such a loop takes the socket out of its poll, until the
 * dispatch is over. */
static gboolean prepare(GSource *source, gint *timeout)
{
    bus_source_t *s = (bus_source_t *)source;
    *timeout = -1;
    if (s->dispatching) {
        s->withdrawn = TRUE;
        sync_poll(s);
        return FALSE;
    }
    s->fd.events = wanted(s);
    return ready(s);
}

static gboolean check(GSource *source)
{
    bus_source_t *s = (bus_source_t *)source;
    return !s->dispatching && ((s->polled && s->fd.revents) || ready(s));
}

/* Hands the watches what the poll found. A hang-up goes to each watch:
 * libdbus acts on it at the read watch while that is enabled, whether or
 * not the socket was polled for reading. Handling a watch may drop the
 * watches, so each is looked up afresh. */
static void handle_watches(bus_source_t *s, gushort revents)
{
    unsigned ready = (revents & G_IO_IN ? DBUS_WATCH_READABLE : 0) | (revents & G_IO_OUT ? DBUS_WATCH_WRITABLE : 0) |
                     (revents & G_IO_HUP ? DBUS_WATCH_HANGUP : 0) | (revents & G_IO_ERR ? DBUS_WATCH_ERROR : 0);
    for (int k = 0; k < OSSO_WATCHES && ready; k++) {
        DBusWatch *w = s->watches[k];
        unsigned flags = w ? ready & (dbus_watch_get_flags(w) | DBUS_WATCH_HANGUP | DBUS_WATCH_ERROR) : 0;
        if (flags && dbus_watch_get_enabled(w))
            dbus_watch_handle(w, flags);
    }
}

/* Reads the socket once more, without polling it, where libdbus would read
 * (no message held); whether a message came of it. */
static gboolean read_again(bus_source_t *s)
{
    for (int k = 0; k < OSSO_WATCHES; k++) {
        DBusWatch *w = s->watches[k];
        if (w && dbus_watch_get_enabled(w) && (dbus_watch_get_flags(w) & DBUS_WATCH_READABLE)) {
            dbus_watch_handle(w, DBUS_WATCH_READABLE);
            return has_messages(s);
        }
    }
    return FALSE;
}

/* Handles the kept calls, then what the connection holds, reading again
 * each time it holds nothing, until the batch is full, a read brings no
 * message, or too much of the answers waits unwritten: under load, one
 * turn of the main loop and one redraw for a whole batch. */
static gboolean dispatch(GSource *source, GSourceFunc callback, gpointer data)
{
    (void)callback, (void)data;
    bus_source_t *s = (bus_source_t *)source;
    gushort revents = s->polled ? s->fd.revents : 0;
    s->fd.revents = 0;
    s->dispatching = TRUE;
    handle_watches(s, revents);
    for (int n = 0; n < OSSO_BATCH && !osso_unsent(s->bus); n++) {
        DBusMessage *call = osso_next_kept(s->osso);
        if (call) {
            osso_take_call(s->osso, call);
            dbus_message_unref(call);
        } else if (has_messages(s) || read_again(s)) {
            dbus_connection_dispatch(s->bus);
        } else {
            break;
        }
    }
    s->dispatching = FALSE;
    if (s->withdrawn) {
        s->withdrawn = FALSE;
        sync_poll(s);
    }
    return G_SOURCE_CONTINUE;
}

gboolean osso_source_poll(GSource *source, int timeout_ms)
{
    bus_source_t *s = (bus_source_t *)source;
    if (!s->watched)
        return FALSE;
    GPollFD fd = {.fd = s->fd.fd, .events = wanted(s)};
    if (g_poll(&fd, 1, timeout_ms) > 0)
        handle_watches(s, fd.revents);
    return TRUE;
}

static GSourceFuncs bus_source_funcs = {prepare, check, dispatch, NULL, NULL, NULL};

GSource *osso_source_new(osso_context_t *osso)
{
    GSource *source = g_source_new(&bus_source_funcs, sizeof(bus_source_t));
    bus_source_t *s = (bus_source_t *)source;
    s->osso = osso;
    s->bus = osso->bus;
    g_source_set_priority(source, OSSO_CALL_PRIORITY);
    g_source_set_can_recurse(source, TRUE);
    g_source_set_name(source, "osso bus");
    dbus_connection_set_watch_functions(s->bus, add_watch, remove_watch, toggle_watch, s, NULL);
    return source;
}
