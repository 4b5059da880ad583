/* SPDX-License-Identifier: GPL-2.0-or-later */
/* GTK module for the tests (GTK_MODULES=/path/libwidgettree.so): appends
 * JSON lines to $MOVRA_WIDGET_LOG, each with its "event" and when it
 * happened ("t", CLOCK_MONOTONIC):
 *   init  the toolkit was initialised (the module is loaded by gtk_init)
 *   show  a top-level window was asked to show, written at once
 *   map   a top-level window was mapped: its X window, its type and title,
 *         and its children with their labels */
#include <gtk/gtk.h>
#include <gdk/gdkx.h>

#include <stdio.h>
#include <time.h>

static void put_json_string(GString *out, const char *s)
{
    if (!s) {
        g_string_append(out, "null");
        return;
    }
    g_string_append_c(out, '"');
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        if (*p == '"' || *p == '\\')
            g_string_append_printf(out, "\\%c", *p);
        else if (*p < 0x20)
            g_string_append_printf(out, "\\u%04x", *p);
        else
            g_string_append_c(out, (char)*p);
    }
    g_string_append_c(out, '"');
}

static void append_event(GString *out, const char *event)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    g_string_append_printf(out, "{\"event\":\"%s\",\"t\":%lld.%09ld", event, (long long)ts.tv_sec,
                           ts.tv_nsec);
}

static void write_line(const GString *line)
{
    const char *path = g_getenv("MOVRA_WIDGET_LOG");
    FILE *f = path ? fopen(path, "a") : NULL;
    if (f) {
        fputs(line->str, f);
        fclose(f);
    }
}

/* Writes a line that is only an event and its time. */
static void note(const char *event)
{
    GString *line = g_string_new(NULL);
    append_event(line, event);
    g_string_append(line, "}\n");
    write_line(line);
    g_string_free(line, TRUE);
}

static void describe_child(GtkWidget *child, gpointer data)
{
    GString *out = data;
    if (out->str[out->len - 1] != '[')
        g_string_append_c(out, ',');
    g_string_append(out, "{\"type\":");
    put_json_string(out, G_OBJECT_TYPE_NAME(child));
    if (GTK_IS_BUTTON(child)) {
        GtkButton *button = GTK_BUTTON(child);
        g_string_append(out, ",\"label\":");
        put_json_string(out, gtk_button_get_label(button));
        g_string_append_printf(out, ",\"use_underline\":%s",
                               gtk_button_get_use_underline(button) ? "true" : "false");
        GtkWidget *inner = gtk_bin_get_child(GTK_BIN(child));
        if (GTK_IS_LABEL(inner)) {
            g_string_append(out, ",\"label_text\":");
            put_json_string(out, gtk_label_get_text(GTK_LABEL(inner)));
            g_string_append_printf(out, ",\"label_use_underline\":%s,\"label_use_markup\":%s",
                                   gtk_label_get_use_underline(GTK_LABEL(inner)) ? "true" : "false",
                                   gtk_label_get_use_markup(GTK_LABEL(inner)) ? "true" : "false");
        }
    }
    g_string_append_c(out, '}');
}

/* Runs when the main loop is idle; writes the line only once the program
 * has settled: a round trip to the X server brings in every event that the
 * map made (an EnterNotify where the pointer already is, which the toolkit
 * answers by setting the window's cursor), and while any is pending the
 * line waits for the next idle. A test that then destroys the window from
 * outside cannot race a request that the program was about to make. */
static gboolean write_entry(gpointer data)
{
    GString *out = data;
    gdk_flush();
    if (gdk_events_pending())
        return G_SOURCE_CONTINUE;
    write_line(out);
    g_string_free(out, TRUE);
    return G_SOURCE_REMOVE;
}

static gboolean on_map(GSignalInvocationHint *hint, guint n, const GValue *values, gpointer data)
{
    (void)hint, (void)n, (void)data;
    GtkWidget *widget = g_value_get_object(&values[0]);
    if (!GTK_IS_WINDOW(widget) || gtk_widget_get_parent(widget))
        return TRUE;
    GString *out = g_string_new(NULL);
    append_event(out, "map");
    g_string_append_printf(out, ",\"xid\":%lu,\"type\":",
                           (unsigned long)GDK_WINDOW_XID(gtk_widget_get_window(widget)));
    put_json_string(out, G_OBJECT_TYPE_NAME(widget));
    g_string_append(out, ",\"title\":");
    put_json_string(out, gtk_window_get_title(GTK_WINDOW(widget)));
    /* A popup is override-redirect: no window manager frames, moves,
     * closes or lists it. */
    GtkWindowType window_type;
    g_object_get(widget, "type", &window_type, NULL);
    g_string_append_printf(out, ",\"window_type\":\"%s\"",
                           window_type == GTK_WINDOW_POPUP ? "popup" : "toplevel");
    g_string_append(out, ",\"children\":[");
    gtk_container_forall(GTK_CONTAINER(widget), describe_child, out);
    g_string_append(out, "]}\n");

    /* The line is written once the toolkit has drawn what the map exposed
     * (its redraws run at a higher priority) and has handled every event
     * the map brought, so that a test acting on the window from outside
     * races neither the first paint nor the program's answers. */
    g_idle_add_full(G_PRIORITY_LOW, write_entry, out, NULL);
    return TRUE;
}

static gboolean on_show(GSignalInvocationHint *hint, guint n, const GValue *values, gpointer data)
{
    (void)hint, (void)n, (void)data;
    GtkWidget *widget = g_value_get_object(&values[0]);
    if (GTK_IS_WINDOW(widget) && !gtk_widget_get_parent(widget))
        note("show");
    return TRUE;
}

G_MODULE_EXPORT void gtk_module_init(gint *argc, gchar ***argv);

G_MODULE_EXPORT void gtk_module_init(gint *argc, gchar ***argv)
{
    (void)argc, (void)argv;
    g_type_class_ref(GTK_TYPE_WIDGET);
    g_signal_add_emission_hook(g_signal_lookup("map-event", GTK_TYPE_WIDGET), 0, on_map, NULL, NULL);
    g_signal_add_emission_hook(g_signal_lookup("show", GTK_TYPE_WIDGET), 0, on_show, NULL, NULL);
    note("init");
}
