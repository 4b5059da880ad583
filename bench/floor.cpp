// SPDX-License-Identifier: GPL-2.0-or-later
// The least program of movra's shape, to measure movra against: it connects
// to the session bus through the library movra's platform layer uses
// (libdbus-1), initialises GTK+ 2, reads the sensor file once and shows one
// window with one button. Nothing else.
#include <dbus/dbus.h>
#include <gtk/gtk.h>

#include <cstdio>

#include "config.h"

int main(int argc, char *argv[])
{
    DBusError error = DBUS_ERROR_INIT;
    DBusConnection *bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    if (!bus) {
        fprintf(stderr, "floor: %s\n", error.message);
        return 1;
    }
    dbus_connection_set_exit_on_disconnect(bus, FALSE);

    gtk_init(&argc, &argv);

    int x = 0, y = 0, z = 0;
    FILE *f = fopen(MOVRA_SENSOR_PATH, "r");
    if (f) {
        if (fscanf(f, "%i %i %i", &x, &y, &z) != 3)
            x = y = z = 0;
        fclose(f);
    }
    char label[64];
    snprintf(label, sizeof label, "%d %d %d", x, y, z);

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_signal_connect(window, "delete_event", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget *button = gtk_button_new_with_label(label);
    g_signal_connect(button, "clicked", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), button);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
