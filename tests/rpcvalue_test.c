/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The libosso layer's conversions between a call's D-Bus values and
 * osso_rpc_t, case by case. */
#include "rpcvalue.h"

#include <string.h>

/* Checks both directions of the value conversion by crossing two D-Bus implementations. For
   arguments, GVariant text becomes a libdbus message, rpcvalue_arguments turns it into an array of
   osso_rpc_t, and the array is flattened to a "tag:value" string for comparison. For replies,
   rpcvalue_reply fills a libdbus message whose bytes GDBus parses and prints back as GVariant
   text. The cases live in static tables, and main registers one named test per row. */
typedef struct {
    const char *name;
    const char *body; /* GVariant text of the call's arguments */
    const char *seen; /* what the callback sees, "tag:value" per argument */
} argument_case;

static const argument_case argument_cases[] = {
    {"none", "()", ""},
    {"unsigned", "(byte 200, uint16 65535, uint32 4000000000)", "y:200 q:65535 u:4000000000"},
    {"signed", "(int16 -3, -7)", "n:-3 i:-7"},
    {"handles, each its own", "(handle 2, handle 5)", "h:2 h:5"},
    {"booleans", "(true, false)", "b:1 b:0"},
    {"doubles and 64-bit numbers", "(2.5, int64 -9000000000, uint64 9000000000)",
     "d:2.5 x:-9000000000 t:9000000000"},
    {"texts", "('a text', objectpath '/a/b', signature 'a{sv}')", "s:a text o:/a/b g:a{sv}"},
    {"containers as their tag", "(@as ['x'], <1>, (1, 2), @a{sv} {})", "a v ( a"},
};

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
        /* 64-bit integers are read from the double member, so large ones are rounded:
           18446744073709551615 becomes 2^64 and prints as 1.8446744073709552e+19, while
           -9000000000 is exact and prints in full. */
        case 'd': case 'x': case 't': g_string_append_printf(seen, "%c:%.17g", a->type, a->value.d); break;
        case 's': case 'o': case 'g': g_string_append_printf(seen, "%c:%s", a->type, a->value.s); break;
        /* Containers show their tag without a value. A struct is expected as '(', the opening
           character of its signature, not as DBUS_TYPE_STRUCT, which is 'r'. */
        default: g_string_append_c(seen, (char)a->type); break;
        }
    }
    return seen;
}

static void test_arguments(gconstpointer data)
{
    const argument_case *c = data;
    GVariant *body = g_variant_ref_sink(g_variant_parse(NULL, c->body, NULL, NULL, NULL));
    g_assert_nonnull(body);
    GArray *args = rpcvalue_arguments(body);
    GString *seen = seen_of(args);
    g_assert_cmpstr(seen->str, ==, c->seen);
    g_string_free(seen, TRUE);
    g_array_free(args, TRUE);
    g_variant_unref(body);
}

static void test_no_body(void)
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
    {"double", {.type = 'd', .value.d = 0.1}, "(0.10000000000000001,)"},
    {"text", {.type = 's', .value.s = "a text"}, "('a text',)"},
    {"null text", {.type = 's', .value.s = NULL}, "('',)"},
    {"left unwritten", {.type = DBUS_TYPE_INVALID}, NULL},
    {"a type the reply cannot carry", {.type = 'x'}, NULL},
};

static void test_reply(gconstpointer data)
{
    const reply_case *c = data;
    GVariant *reply = rpcvalue_reply(&c->value);
    gchar *text = reply ? g_variant_print(g_variant_ref_sink(reply), TRUE) : NULL;
    g_assert_cmpstr(text, ==, c->reply);
    g_free(text);
    if (reply)
        g_variant_unref(reply);
}

int main(int argc, char **argv)
{
    g_test_init(&argc, &argv, NULL);
    for (gsize k = 0; k < G_N_ELEMENTS(argument_cases); k++) {
        gchar *path = g_strdup_printf("/rpcvalue/arguments/%s", argument_cases[k].name);
        g_test_add_data_func(path, &argument_cases[k], test_arguments);
        g_free(path);
    }
    g_test_add_func("/rpcvalue/arguments/no body", test_no_body);
    for (gsize k = 0; k < G_N_ELEMENTS(reply_cases); k++) {
        gchar *path = g_strdup_printf("/rpcvalue/reply/%s", reply_cases[k].name);
        g_test_add_data_func(path, &reply_cases[k], test_reply);
        g_free(path);
    }
    return g_test_run();
}
