// SPDX-License-Identifier: GPL-2.0-or-later
// movra: watches the accelerometer for a movement, then shows when it
// happened on a button; the button or closing the window ends the program.
#include "bushandler.h"
#include "config.h"
#include "watch.h"

#include <gtk/gtk.h>
#include <hildon/hildon-program.h>
#include <hildon/hildon-window.h>
#include <libintl.h>
#include <libosso.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

static void button_clicked(GtkButton *button, gpointer user_data)
{
    (void)button;
    (void)user_data;
    gtk_main_quit();
}

int main(int argc, char *argv[])
{
    osso_context_t *osso_cont;
    HildonProgram *program;
    HildonWindow *window;
    GtkWidget *button;
    osso_return_t ret;

    // Every complete line goes out as it is printed, to a file or a pipe
    // too: a journal shows the trace while the watch runs, and a program
    // ended by a signal loses nothing that it printed.
    setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    setlocale(LC_ALL, "");
    bindtextdomain(MOVRA_APP_NAME, "/usr/share/locale");
    // The toolkit takes UTF-8 only: have gettext hand the translation over
    // in UTF-8 whatever the locale's own charset is.
    bind_textdomain_codeset(MOVRA_APP_NAME, "UTF-8");
    textdomain(MOVRA_APP_NAME);

    osso_cont = osso_initialize(MOVRA_APP_NAME, MOVRA_APP_VERSION, TRUE, nullptr);
    if (!osso_cont) {
        fputs("osso_initialize failed.\n", stderr);
        exit(1);
    }

    gtk_init(&argc, &argv);
    program = hildon_program_get_instance();

    // Blocks until a movement was found (and the alert has played) or the
    // budget is spent; no window exists meanwhile.
    watchMovement();

    window = HILDON_WINDOW(hildon_window_new());
    hildon_program_add_window(program, window);
    g_signal_connect_data(G_OBJECT(window), "delete_event", G_CALLBACK(gtk_main_quit),
                          nullptr, nullptr, GConnectFlags(0));
    g_signal_connect_data(G_OBJECT(window), "destroy", G_CALLBACK(gtk_main_quit),
                          nullptr, nullptr, GConnectFlags(0));

    button = gtk_button_new_with_label(gettext(STR));
    gtk_container_add(GTK_CONTAINER(window), button);
    g_signal_connect_data(G_OBJECT(button), "clicked", G_CALLBACK(button_clicked),
                          nullptr, nullptr, GConnectFlags(0));

    ret = bushandler_register(osso_cont, GTK_WIDGET(window));
    if (ret != OSSO_OK)
        exit(1);

    gtk_widget_show_all(GTK_WIDGET(window));
    gtk_main();
    return 0;
}
