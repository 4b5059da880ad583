/* SPDX-License-Identifier: GPL-2.0-or-later */
/* What the two least libdbus-1 peers of the bus benchmark share
 * (bench/dbusservice.c, bench/dbusgtk.c): a private connection to the
 * session bus with movra's object on it, and movra's name claimed without
 * queueing. The object answers each method of movra's interface with an
 * empty reply after printing "dbus: INTERFACE, METHOD" on standard output,
 * and calls on_top first for top_application; it answers Introspect with
 * the text movra's layer gives for its object. libdbus answers
 * org.freedesktop.DBus.Peer itself, and UnknownMethod for the rest. */
#ifndef MOVRA_BENCH_DBUSPEER_H
#define MOVRA_BENCH_DBUSPEER_H

#include <dbus/dbus.h>

/* The connection, its name owned; NULL (and why on standard error) when
 * there is no bus or the name is another's. */
DBusConnection *dbuspeer_open(const char *program, void (*on_top)(void));

#endif
