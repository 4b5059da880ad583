/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Exercises the libosso layer on its own: registers a callback for
 * SERVICE, PATH and INTERFACE and runs a main loop. The callback prints each
 * call's method and arguments ("type:value" per argument) and answers by
 * method name:
 *   int    returns the number of arguments as an int32
 *   text   returns a text
 *   long   returns a text of as many letters as its uint32 argument says
 *   fail   returns OSSO_ERROR
 *   status returns its int32 argument as the status
 *   quit   ends the loop
 *   claim  claims SERVICE.other for a route of its own once the main loop
 *          has nothing more urgent to do, and prints "claimed N" with the
 *          status: the layer waits for the bus meanwhile
 * anything else returns OSSO_OK with the return value left unwritten.
 * Prints "registered N" with osso_rpc_set_cb_f's status, and exits 1 when
 * that failed. */
#include <libosso.h>

#include <stdio.h>
#include <string.h>

/* Both reachable until the process ends, as a leak checker sees it. */
static GMainLoop *loop;
static osso_context_t *osso;
static const char *service;

static gint callback(const gchar *interface, const gchar *method, GArray *arguments,
                     gpointer data, osso_rpc_t *retval);

static gboolean claim_other(gpointer data)
{
    (void)data;
    gchar *other = g_strconcat(service, ".other", NULL);
    printf("claimed %d\n", osso_rpc_set_cb_f(osso, other, "/other", other, callback, NULL));
    fflush(stdout);
    g_free(other);
    return G_SOURCE_REMOVE;
}

static gint callback(const gchar *interface, const gchar *method, GArray *arguments,
                     gpointer data, osso_rpc_t *retval)
{
    (void)interface;
    (void)data;
    printf("%s", method);
    for (guint k = 0; k < arguments->len; k++) {
        osso_rpc_t *a = &g_array_index(arguments, osso_rpc_t, k);
        switch (a->type) {
        case 'y': case 'q': case 'u': printf(" %c:%u", a->type, a->value.u); break;
        case 'n': case 'i': case 'h': printf(" %c:%d", a->type, a->value.i); break;
        case 'b': printf(" b:%s", a->value.b ? "true" : "false"); break;
        case 'd': case 'x': case 't': printf(" %c:%.17g", a->type, a->value.d); break;
        case 's': case 'o': case 'g': printf(" %c:%s", a->type, a->value.s); break;
        default: printf(" %c", a->type); break;
        }
    }
    printf(" (retval %d)\n", retval->type);
    fflush(stdout);
    if (strcmp(method, "int") == 0) {
        retval->type = DBUS_TYPE_INT32;
        retval->value.i = (gint32)arguments->len;
    } else if (strcmp(method, "text") == 0) {
        retval->type = DBUS_TYPE_STRING;
        retval->value.s = g_strdup("a text");
    } else if (strcmp(method, "long") == 0 && arguments->len == 1) {
        guint32 n = g_array_index(arguments, osso_rpc_t, 0).value.u;
        gchar *text = g_malloc(n + 1);
        memset(text, 'x', n);
        text[n] = '\0';
        retval->type = DBUS_TYPE_STRING;
        retval->value.s = text;
    } else if (strcmp(method, "fail") == 0) {
        return OSSO_ERROR;
    } else if (strcmp(method, "status") == 0 && arguments->len == 1) {
        return g_array_index(arguments, osso_rpc_t, 0).value.i;
    } else if (strcmp(method, "quit") == 0) {
        g_main_loop_quit(loop);
    } else if (strcmp(method, "claim") == 0) {
        g_idle_add_full(G_PRIORITY_LOW, claim_other, NULL, NULL);
    }
    return OSSO_OK;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: osso_probe SERVICE PATH INTERFACE\n");
        return 2;
    }
    service = argv[1];
    osso = osso_initialize("osso_probe", "0", TRUE, NULL);
    if (!osso) {
        printf("no bus\n");
        return 1;
    }
    osso_return_t ret = osso_rpc_set_cb_f(osso, argv[1], argv[2], argv[3], callback, NULL);
    printf("registered %d\n", ret);
    fflush(stdout);
    if (ret != OSSO_OK)
        return 1;
    loop = g_main_loop_new(NULL, FALSE);
    g_main_loop_run(loop);
    return 0;
}
