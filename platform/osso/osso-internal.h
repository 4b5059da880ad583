/* SPDX-License-Identifier: GPL-2.0-or-later */
/* What the files of the libosso stand-in share: the context, the routes,
 * and the functions each file offers the others. */
#ifndef MOVRA_OSSO_INTERNAL_H
#define MOVRA_OSSO_INTERNAL_H

/* libdbus first: its type codes are the ones libosso.h would define. */
#include <dbus/dbus.h>

#include "libosso.h"

G_BEGIN_DECLS

/* A service's object and interface, whose method calls go to cb. */
typedef struct route {
    struct route *next;
    gchar *path;
    gchar *interface;
    osso_rpc_cb_f *cb; /* NULL until osso_rpc_set_cb_f */
    gpointer data;
} route_t;

struct osso_af_context_t {
    GMainContext *context;
    DBusConnection *bus;
    GSource *source;        /* reads the bus from the main loop, once attached */
    gchar *service;         /* the application's name, claimed at initialisation */
    gboolean owned;         /* the bus gave it to the application */
    route_t *app;           /* the application's object and interface */
    route_t *routes;        /* every route, app included */
    dbus_uint32_t awaited;  /* serial of the layer's call to the bus being waited for */
    DBusMessage *reply;     /* the bus's own reply to it */
    GQueue kept;            /* kept_t: the calls that came during that wait, in order */
    gsize kept_bytes;       /* their size on the wire */
    guint kept_fds;         /* how many of them carry descriptors */
    gboolean refused;       /* a call past the bound was refused, and that was said */
};

/* The files below call only the ones after them, connection.c (the
 * interface of libosso.h) being on top and send.c at the bottom. */

/* buscall.c: says Hello to the bus, and waits for its answer; FALSE when
 * none came. The calls that come meanwhile are kept, in order, for the
 * source. */
gboolean osso_hello(osso_context_t *osso);

/* buscall.c: claims the name as its sole owner, without queueing or
 * replacement, and waits for the bus's answer; whether the process owns
 * it now. */
gboolean osso_request_name(osso_context_t *osso, const char *name);

/* source.c: the main-loop source that reads and dispatches the bus, the
 * kept calls first; made at once, attached by the caller. */
GSource *osso_source_new(osso_context_t *osso);

/* source.c: polls the socket once, for at most timeout_ms, for what the
 * source would, and handles what is ready; FALSE once the connection has
 * closed. */
gboolean osso_source_poll(GSource *source, int timeout_ms);

/* dispatch.c: the connection's one filter, which handles every message. */
DBusHandlerResult osso_filter(DBusConnection *bus, DBusMessage *message, void *data);

/* dispatch.c: answers a method call: its route's callback, the standard
 * interfaces, or an error. */
void osso_take_call(osso_context_t *osso, DBusMessage *call);

/* kept.c: keeps a call that came while the layer waited for the bus, or
 * refuses it past the bound. */
void osso_keep(osso_context_t *osso, DBusMessage *call);

/* kept.c: the oldest kept call, taken from the queue, or NULL. */
DBusMessage *osso_next_kept(osso_context_t *osso);

/* standard.c: org.freedesktop.DBus.Introspectable and .Peer on any path. */
void osso_answer_standard(osso_context_t *osso, DBusMessage *call);

/* rpcvalue.c: the arguments of a call as a GArray of osso_rpc_t, one per
 * argument: the numbers of every basic type (the 64-bit ones as libosso
 * carries them, a descriptor as -1: it is closed with the message), texts
 * pointing into the message, which must outlive the array, and containers
 * as their tag alone. */
GArray *rpcvalue_arguments(DBusMessage *message);

/* rpcvalue.c: appends a return value the callback set to a reply; a value
 * of no type the reply can carry adds nothing, a null text is empty, and a
 * text that is not UTF-8 has its faults replaced. */
void rpcvalue_reply(DBusMessage *reply, const osso_rpc_t *retval);

/* send.c: sends the answer to a message unless its sender asked for none;
 * takes the answer. */
void osso_send(DBusConnection *bus, DBusMessage *message, DBusMessage *answer);

/* send.c: whether more of what the layer sent waits to be written than
 * the layer lets wait: then nothing is handled. */
gboolean osso_unsent(DBusConnection *bus);

G_END_DECLS

#endif
