// SPDX-License-Identifier: GPL-2.0-or-later
// Session-bus handler. The build derives the service, object path and
// interface from the platform's reverse-domain prefix and the application
// name (config.h).
#include "bushandler.h"

#include "config.h"

#include <cstdio>
#include <cstring>

gint dbus_callback(const gchar *interface, const gchar *method, GArray *arguments,
                   gpointer data, osso_rpc_t *retval)
{
    (void)arguments;
    (void)retval;
    printf("dbus: %s, %s\n", interface, method);
    if (strcmp(method, "top_application") == 0)
        gtk_window_present(GTK_WINDOW(data));
    return OSSO_OK;
}

osso_return_t bushandler_register(osso_context_t *osso_cont, GtkWidget *window)
{
    osso_return_t ret = osso_rpc_set_cb_f(osso_cont, MOVRA_BUS_SERVICE, MOVRA_BUS_OBJECT_PATH,
                                          MOVRA_BUS_INTERFACE, dbus_callback, window);
    if (ret != OSSO_OK)
        fprintf(stderr, "osso_rpc_set_cb_f failed: %d.\n", ret);
    return ret;
}
