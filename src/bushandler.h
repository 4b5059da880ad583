// SPDX-License-Identifier: GPL-2.0-or-later
// Session-bus handler: logs every method call addressed to the
// application and brings its window to the front on "top_application".
#pragma once

#include <gtk/gtk.h>
#include <libosso.h>

gint dbus_callback(const gchar *interface, const gchar *method, GArray *arguments,
                   gpointer data, osso_rpc_t *retval);

// Registers dbus_callback for the application's service, object and
// interface, with the window as user data. On failure prints why on
// standard error and returns the status.
osso_return_t bushandler_register(osso_context_t *osso_cont, GtkWidget *window);
