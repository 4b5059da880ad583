/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The least libdbus-1 service of movra's names, the floor of what a call
 * costs: one thread, no main loop, blocking in
 * dbus_connection_read_write_dispatch; the object is bench/dbuspeer.c's.
 * SIGTERM or SIGINT ends it with status 0 (standard output is
 * line-buffered: nothing printed is lost). */
#include "dbuspeer.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

static void on_signal(int signum)
{
    (void)signum;
    _exit(0);
}

static void on_top(void)
{
}

int main(void)
{
    DBusConnection *bus = dbuspeer_open("dbusservice", on_top);
    if (!bus)
        return 1;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);
    while (dbus_connection_read_write_dispatch(bus, -1))
        ;
    return 0;
}
