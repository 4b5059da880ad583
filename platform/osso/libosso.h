/* SPDX-License-Identifier: GPL-2.0-or-later */
/* A small libosso for machines without the platform: the application
 * context and the routing of session-bus method calls, over libdbus-1.
 * Builds for the device link the platform's own libosso instead. */
#ifndef MOVRA_LIBOSSO_H
#define MOVRA_LIBOSSO_H

#include <glib.h>

G_BEGIN_DECLS

typedef struct osso_af_context_t osso_context_t;

typedef enum {
    OSSO_OK = 0,
    OSSO_ERROR = -1,
    OSSO_INVALID = -2,
    OSSO_ERROR_NAME = -3,
    OSSO_RPC_ERROR = -4,
    OSSO_ERROR_NO_STATE = -5,
    OSSO_ERROR_STATE_SIZE = -6
} osso_return_t;

/* Type tags of osso_rpc_t: the D-Bus type codes. */
#ifndef DBUS_TYPE_INVALID
#define DBUS_TYPE_INVALID ((int)'\0')
#define DBUS_TYPE_BYTE ((int)'y')
#define DBUS_TYPE_BOOLEAN ((int)'b')
#define DBUS_TYPE_INT16 ((int)'n')
#define DBUS_TYPE_UINT16 ((int)'q')
#define DBUS_TYPE_INT32 ((int)'i')
#define DBUS_TYPE_UINT32 ((int)'u')
#define DBUS_TYPE_INT64 ((int)'x')
#define DBUS_TYPE_UINT64 ((int)'t')
#define DBUS_TYPE_DOUBLE ((int)'d')
#define DBUS_TYPE_STRING ((int)'s')
#define DBUS_TYPE_OBJECT_PATH ((int)'o')
#define DBUS_TYPE_SIGNATURE ((int)'g')
#endif

/* One value of a call: a type tag and the value. */
typedef struct {
    int type;
    union {
        guint32 u;
        gint32 i;
        gboolean b;
        gdouble d;
        const gchar *s;
    } value;
} osso_rpc_t;

/* Called for each method call routed to the application. The arguments are
 * a GArray of osso_rpc_t, valid during the call. retval starts with type
 * DBUS_TYPE_INVALID; a text put there is taken over and freed with g_free.
 * Returns an osso_return_t. */
typedef gint(osso_rpc_cb_f)(const gchar *interface, const gchar *method,
                            GArray *arguments, gpointer data, osso_rpc_t *retval);

/* Connects the application to the session bus and claims its service name
 * (the build's prefix, a dot, the application name) once, without
 * queueing or replacement, and keeps it. Nothing is read from the bus
 * until osso_rpc_set_cb_f registers a callback: calls made meanwhile wait
 * at the bus, in order. The calls that the bus passes on while it is asked
 * here (those that started the application, above all) are kept, at most
 * 64 of them, 1 MiB in all and 8 with descriptors, and handled first once
 * the callback is registered; past that a call gets LimitsExceeded at
 * once. Returns NULL when there is no session bus or the
 * application name makes no bus name; a name owned by another instance is
 * no failure here. A null context means the default main context. */
osso_context_t *osso_initialize(const gchar *application, const gchar *version,
                                gboolean activation, GMainContext *context);

/* Routes every method call to object_path and interface to cb, from the
 * context's main loop at G_PRIORITY_DEFAULT_IDLE, in the order they came:
 * what one read brought in one main-loop iteration, at most 32 messages;
 * nothing is handled while more than 64 KiB of the answers waits to be
 * written. For the
 * application's own service, object and interface this needs no round
 * trip to the bus (OSSO_ERROR when another instance has the name, or the
 * bus has gone); any other service is claimed first, as its sole owner,
 * and the calls that come meanwhile are kept as at initialisation. The object
 * answers org.freedesktop.DBus.Introspectable and org.freedesktop.DBus.Peer
 * too, and calls of any other interface on it get UnknownInterface. */
osso_return_t osso_rpc_set_cb_f(osso_context_t *osso, const gchar *service,
                                const gchar *object_path, const gchar *interface,
                                osso_rpc_cb_f *cb, gpointer data);

G_END_DECLS

#endif
