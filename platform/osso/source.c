/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The connection in the main loop: one source that polls the bus's socket
 * for what libdbus's watches ask, reads when the socket is ready, and
 * dispatches one message per main-loop iteration.
 *
 * Its priority is below GDK's events (G_PRIORITY_DEFAULT) and GTK's
 * resizes and redraws (G_PRIORITY_HIGH_IDLE + 10 and + 20): the main loop
 * dispatches only the most urgent of the sources that are ready, so no
 * call runs in the iteration that handled a close, and none once a
 * handler has ended the loop. With nothing to read and nothing to write
 * it polls without a timeout: an idle window never wakes. */
#include "osso-internal.h"

#define OSSO_CALL_PRIORITY G_PRIORITY_DEFAULT_IDLE

/* libdbus's socket transport has a read and a write watch on one socket. */
#define OSSO_WATCHES 4

typedef struct {
    GSource source;
    DBusConnection *bus;
    GPollFD fd;
    gboolean polled;
    DBusWatch *watches[OSSO_WATCHES];
} bus_source_t;

/* Polls the socket for what the enabled watches want; once libdbus has
 * dropped every watch, as it does when the connection closes, not at all. */
static void update_poll(bus_source_t *s)
{
    int fd = -1;
    gushort events = 0;
    for (int k = 0; k < OSSO_WATCHES; k++) {
        DBusWatch *w = s->watches[k];
        if (!w)
            continue;
        fd = dbus_watch_get_unix_fd(w);
        if (dbus_watch_get_enabled(w)) {
            unsigned flags = dbus_watch_get_flags(w);
            events |= (flags & DBUS_WATCH_READABLE ? G_IO_IN : 0) | (flags & DBUS_WATCH_WRITABLE ? G_IO_OUT : 0);
        }
    }
    if (fd < 0 && s->polled) {
        g_source_remove_poll(&s->source, &s->fd);
        s->polled = FALSE;
    } else if (fd >= 0 && !s->polled) {
        s->fd.fd = fd;
        g_source_add_poll(&s->source, &s->fd);
        s->polled = TRUE;
    }
    s->fd.events = events ? events | G_IO_HUP | G_IO_ERR : 0;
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

static gboolean has_messages(GSource *source)
{
    return dbus_connection_get_dispatch_status(((bus_source_t *)source)->bus) == DBUS_DISPATCH_DATA_REMAINS;
}

static gboolean prepare(GSource *source, gint *timeout)
{
    *timeout = -1;
    return has_messages(source);
}

static gboolean check(GSource *source)
{
    bus_source_t *s = (bus_source_t *)source;
    return (s->polled && s->fd.revents) || has_messages(source);
}

static gboolean dispatch(GSource *source, GSourceFunc callback, gpointer data)
{
    (void)callback, (void)data;
    bus_source_t *s = (bus_source_t *)source;
    gushort revents = s->polled ? s->fd.revents : 0;
    s->fd.revents = 0;
    unsigned ready = (revents & G_IO_IN ? DBUS_WATCH_READABLE : 0) | (revents & G_IO_OUT ? DBUS_WATCH_WRITABLE : 0) |
                     (revents & G_IO_HUP ? DBUS_WATCH_HANGUP : 0) | (revents & G_IO_ERR ? DBUS_WATCH_ERROR : 0);
    /* Handling a watch may drop the watches: each is looked up afresh. */
    for (int k = 0; k < OSSO_WATCHES && ready; k++) {
        DBusWatch *w = s->watches[k];
        unsigned flags = w ? ready & (dbus_watch_get_flags(w) | DBUS_WATCH_HANGUP | DBUS_WATCH_ERROR) : 0;
        if (flags && dbus_watch_get_enabled(w)) {
            dbus_watch_handle(w, flags);
            ready &= ~(flags & (DBUS_WATCH_HANGUP | DBUS_WATCH_ERROR));
        }
    }
    if (has_messages(source))
        dbus_connection_dispatch(s->bus);
    return G_SOURCE_CONTINUE;
}

static GSourceFuncs bus_source_funcs = {prepare, check, dispatch, NULL, NULL, NULL};

GSource *osso_source_new(DBusConnection *bus)
{
    GSource *source = g_source_new(&bus_source_funcs, sizeof(bus_source_t));
    bus_source_t *s = (bus_source_t *)source;
    s->bus = bus;
    g_source_set_priority(source, OSSO_CALL_PRIORITY);
    g_source_set_name(source, "osso bus");
    dbus_connection_set_watch_functions(bus, add_watch, remove_watch, toggle_watch, s, NULL);
    return source;
}
