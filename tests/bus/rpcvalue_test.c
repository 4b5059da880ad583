/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The libosso layer's conversions between a call's D-Bus values and
 * osso_rpc_t, case by case, on messages as libdbus reads them from the
 * wire (written here by GDBus from GVariant text). */
#include "osso-internal.h"

#include <gio/gio.h>

#include <string.h>

typedef struct {
    const char *name;
    const char *body; /* GVariant text of the call's arguments */
    const char *seen; /* what the callback sees, "tag:value" per argument */
} argument_case;

static const argument_case argument_cases[] = {
    {"none", "()", ""},
    {"unsigned", "(byte 200, uint16 65535, uint32 4000000000)", "y:200 q:65535 u:4000000000"},
    {"signed", "(int16 -3, -7)", "n:-3 i:-7"},
    {"descriptors, not passed on", "descriptors", "h:-1 h:-1"},
    {"booleans", "(true, false)", "b:1 b:0"},
    {"doubles and 64-bit numbers", "(2.5, int64 -9000000000, uint64 9000000000)",
     "d:2.5 x:-9000000000 t:9000000000"},
    {"64-bit limits", "(int64 -9223372036854775808, uint64 18446744073709551615)",
     "x:-9.2233720368547758e+18 t:1.8446744073709552e+19"},
    {"texts", "('a text', objectpath '/a/b', signature 'a{sv}')", "s:a text o:/a/b g:a{sv}"},
    {"containers as their tag", "(@as ['x'], <1>, (1, 2), @a{sv} {})", "a v ( a"},
};

/* A method call with the body, as another client would send it. A
 * message from a blob carries no descriptors: those go in by libdbus. */
static DBusMessage *call_with(const char *text)
{
    if (strcmp(text, "descriptors") == 0) {
        DBusMessage *call = dbus_message_new_method_call(NULL, "/a", "a.b", "c");
        int fd = 0;
        g_assert_true(dbus_message_append_args(call, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_UNIX_FD, &fd,
                                               DBUS_TYPE_INVALID));
        return call;
    }
    GError *error = NULL;
    GVariant *body = g_variant_parse(NULL, text, NULL, NULL, &error);
    g_assert_no_error(error);
    GDBusMessage *m = g_dbus_message_new_method_call(":1.1", "/a", "a.b", "c");
    g_dbus_message_set_serial(m, 1);
    g_dbus_message_set_body(m, body);
    g_variant_unref(body);
    gsize size;
    guchar *blob = g_dbus_message_to_blob(m, &size, G_DBUS_CAPABILITY_FLAGS_NONE, &error);
    g_assert_no_error(error);
    g_object_unref(m);
    DBusError dbus_error = DBUS_ERROR_INIT;
    DBusMessage *call = dbus_message_demarshal((const char *)blob, (int)size, &dbus_error);
    g_assert_cmpstr(dbus_error.message, ==, NULL);
    g_free(blob);
    return call;
}

static GString *seen_of(GArray *args)
{
    GString *seen = g_string_new(NULL);
    for (guint k = 0; k < args->len; k++) {
        const osso_rpc_t *a = &g_array_index(args, osso_rpc_t, k);
        if (k)
            g_string_append_c(seen, ' ');
        switch (a->type) {
        case 'y': case 'q': case 'u': g_string_append_printf(seen, "%c:%u", a->type, a->value.u); break;
        case 'n': case 'i': case 'h': g_string_append_printf(seen, "%c:%d", a->type, a->value.i); break;
        case 'b': g_string_append_printf(seen, "b:%d", a->value.b); break;
        case 'd': case 'x': case 't': g_string_append_printf(seen, "%c:%.17g", a->type, a->value.d); break;
        case 's': case 'o': case 'g': g_string_append_printf(seen, "%c:%s", a->type, a->value.s); break;
        default: g_string_append_c(seen, (char)a->type); break;
        }
    }
    return seen;
}

static void test_arguments(gconstpointer data)
{
    const argument_case *c = data;
    DBusMessage *call = call_with(c->body);
    GArray *args = rpcvalue_arguments(call);
    GString *seen = seen_of(args);
    g_assert_cmpstr(seen->str, ==, c->seen);
    g_string_free(seen, TRUE);
    g_array_free(args, TRUE);
    dbus_message_unref(call);
}

static void test_no_message(void)
{
    GArray *args = rpcvalue_arguments(NULL);
    g_assert_cmpuint(args->len, ==, 0);
    g_array_free(args, TRUE);
}

typedef struct {
    const char *name;
    osso_rpc_t value;
    const char *reply; /* GVariant text of the reply's body, NULL for none */
} reply_case;

static const reply_case reply_cases[] = {
    {"unsigned", {.type = 'u', .value.u = 4000000000u}, "(uint32 4000000000,)"},
    {"signed", {.type = 'i', .value.i = -7}, "(-7,)"},
    {"boolean", {.type = 'b', .value.b = TRUE}, "(true,)"},
    {"boolean other than 1", {.type = 'b', .value.b = 2}, "(true,)"},
    {"double", {.type = 'd', .value.d = 0.1}, "(0.10000000000000001,)"},
    {"text", {.type = 's', .value.s = "a text"}, "('a text',)"},
    {"null text", {.type = 's', .value.s = NULL}, "('',)"},
    {"text not in UTF-8", {.type = 's', .value.s = "a\xff"}, "('a\xef\xbf\xbd',)"},
    {"left unwritten", {.type = DBUS_TYPE_INVALID}, NULL},
    {"a type the reply cannot carry", {.type = 'x'}, NULL},
};

static void test_reply(gconstpointer data)
{
    const reply_case *c = data;
    DBusMessage *call = call_with("()");
    DBusMessage *reply = dbus_message_new_method_return(call);
    rpcvalue_reply(reply, &c->value);
    dbus_message_set_serial(reply, 2);
    char *blob;
    int size;
    g_assert_true(dbus_message_marshal(reply, &blob, &size));
    GError *error = NULL;
    GDBusMessage *m = g_dbus_message_new_from_blob((guchar *)blob, (gsize)size, G_DBUS_CAPABILITY_FLAGS_NONE,
                                                   &error);
    g_assert_no_error(error);
    GVariant *body = g_dbus_message_get_body(m);
    gchar *text = body ? g_variant_print(body, TRUE) : NULL;
    g_assert_cmpstr(text, ==, c->reply);
    g_free(text);
    g_object_unref(m);
    dbus_free(blob);
    dbus_message_unref(reply);
    dbus_message_unref(call);
}

int main(int argc, char **argv)
{
    g_test_init(&argc, &argv, NULL);
    for (gsize k = 0; k < G_N_ELEMENTS(argument_cases); k++) {
        gchar *path = g_strdup_printf("/rpcvalue/arguments/%s", argument_cases[k].name);
        g_test_add_data_func(path, &argument_cases[k], test_arguments);
        g_free(path);
    }
    g_test_add_func("/rpcvalue/arguments/no message", test_no_message);
    for (gsize k = 0; k < G_N_ELEMENTS(reply_cases); k++) {
        gchar *path = g_strdup_printf("/rpcvalue/reply/%s", reply_cases[k].name);
        g_test_add_data_func(path, &reply_cases[k], test_reply);
        g_free(path);
    }
    return g_test_run();
}
