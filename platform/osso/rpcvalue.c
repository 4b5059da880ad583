/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "rpcvalue.h"

GArray *rpcvalue_arguments(GVariant *body)
{
    GArray *args = g_array_new(FALSE, TRUE, sizeof(osso_rpc_t));
    gsize n = body ? g_variant_n_children(body) : 0;
    for (gsize k = 0; k < n; k++) {
        GVariant *v = g_variant_get_child_value(body, k);
        osso_rpc_t arg = {0};
        arg.type = *g_variant_get_type_string(v);
        switch (arg.type) {
        case 'y': arg.value.u = g_variant_get_byte(v); break;
        case 'q': arg.value.u = g_variant_get_uint16(v); break;
        case 'u': arg.value.u = g_variant_get_uint32(v); break;
        case 'n': arg.value.i = g_variant_get_int16(v); break;
        case 'i': arg.value.i = g_variant_get_int32(v); break;
        case 'h': arg.value.i = g_variant_get_handle(v); break;
        case 'b': arg.value.b = g_variant_get_boolean(v); break;
        case 'd': arg.value.d = g_variant_get_double(v); break;
        case 'x': arg.value.d = (gdouble)g_variant_get_int64(v); break;
        case 't': arg.value.d = (gdouble)g_variant_get_uint64(v); break;
        case 's':
        case 'o':
        case 'g': arg.value.s = g_variant_get_string(v, NULL); break;
        default: break;
        }
        g_array_append_val(args, arg);
        g_variant_unref(v); /* the body keeps the value, and its text, alive */
    }
    return args;
}

GVariant *rpcvalue_reply(const osso_rpc_t *retval)
{
    switch (retval->type) {
    case 'u': return g_variant_new("(u)", retval->value.u);
    case 'i': return g_variant_new("(i)", retval->value.i);
    case 'b': return g_variant_new("(b)", retval->value.b);
    case 'd': return g_variant_new("(d)", retval->value.d);
    case 's': return g_variant_new("(s)", retval->value.s ? retval->value.s : "");
    default: return NULL;
    }
}
