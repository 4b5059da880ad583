/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The least libdbus-1 GTK+ 2 program of movra's shape, the floor of what a
 * call costs a program that must bring its window to the front: one window
 * with one button, the GLib main loop, the object of bench/dbuspeer.c, and
 * gtk_window_present on every top_application. The bus's socket is one
 * descriptor source at movra's priority, below the toolkit's events and
 * redraws: when it is readable, one read and every message it completed,
 * then the answers flushed (which may read more, handled in turn).
 * Closing the window or its button ends it with status 0. */
#include "dbuspeer.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

static GtkWidget *window;

static void on_top(void)
{
    gtk_window_present(GTK_WINDOW(window));
}

static gboolean on_readable(gint fd, GIOCondition condition, gpointer data)
{
    (void)fd, (void)condition;
    DBusConnection *bus = data;
    if (!dbus_connection_read_write(bus, 0))
        return G_SOURCE_REMOVE;
    do {
        while (dbus_connection_dispatch(bus) == DBUS_DISPATCH_DATA_REMAINS)
            ;
        dbus_connection_flush(bus);
    } while (dbus_connection_get_dispatch_status(bus) == DBUS_DISPATCH_DATA_REMAINS);
    return G_SOURCE_CONTINUE;
}

int main(int argc, char *argv[])
{
    DBusConnection *bus = dbuspeer_open("dbusgtk", on_top);
    int fd;
    if (!bus || !dbus_connection_get_unix_fd(bus, &fd))
        return 1;
    gtk_init(&argc, &argv);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_signal_connect(window, "delete_event", G_CALLBACK(gtk_main_quit), NULL);
    GtkWidget *button = gtk_button_new_with_label("dbusgtk");
    g_signal_connect(button, "clicked", G_CALLBACK(gtk_main_quit), NULL);
    gtk_container_add(GTK_CONTAINER(window), button);
    g_unix_fd_add_full(G_PRIORITY_DEFAULT_IDLE, fd, G_IO_IN | G_IO_HUP | G_IO_ERR, on_readable, bus, NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
