/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Between a call's D-Bus values and libosso's osso_rpc_t: the layer's only
 * conversions, kept apart from the bus so that a table test reaches them. */
#include "osso-internal.h"

/* The array is the caller's to free. A NULL message, or one without arguments, gives an empty
   array rather than NULL. */
GArray *rpcvalue_arguments(DBusMessage *message)
{
    GArray *args = g_array_new(FALSE, TRUE, sizeof(osso_rpc_t));
    DBusMessageIter it;
    if (!message || !dbus_message_iter_init(message, &it))
        return args;
    do {
        /* The initializer zeroes the value, so an array or variant, which the switch doesn't read,
           arrives with its type tag and a zero value. */
        osso_rpc_t arg = {.type = dbus_message_iter_get_arg_type(&it)};
        DBusBasicValue v = {0};
        /* Reading a descriptor would duplicate it. */
        if (dbus_type_is_basic(arg.type) && arg.type != DBUS_TYPE_UNIX_FD)
            dbus_message_iter_get_basic(&it, &v);
        switch (arg.type) {
        case DBUS_TYPE_BYTE: arg.value.u = v.byt; break;
        case DBUS_TYPE_UINT16: arg.value.u = v.u16; break;
        case DBUS_TYPE_UINT32: arg.value.u = v.u32; break;
        case DBUS_TYPE_INT16: arg.value.i = v.i16; break;
        case DBUS_TYPE_INT32: arg.value.i = v.i32; break;
        case DBUS_TYPE_UNIX_FD: arg.value.i = -1; break;
        case DBUS_TYPE_BOOLEAN: arg.value.b = v.bool_val; break;
        case DBUS_TYPE_DOUBLE: arg.value.d = v.dbl; break;
        /* A double holds integers exactly only up to 2^53: 9007199254740993 arrives as
           9007199254740992. */
        case DBUS_TYPE_INT64: arg.value.d = (gdouble)v.i64; break;
        case DBUS_TYPE_UINT64: arg.value.d = (gdouble)v.u64; break;
        case DBUS_TYPE_STRING:
        case DBUS_TYPE_OBJECT_PATH:
        /* The string is not copied: it points into the message, which must outlive the array. */
        case DBUS_TYPE_SIGNATURE: arg.value.s = v.str; break;
        case DBUS_TYPE_STRUCT: arg.type = DBUS_STRUCT_BEGIN_CHAR; break; /* a struct's tag as it is written */
        default: break;
        }
        g_array_append_val(args, arg);
    } while (dbus_message_iter_next(&it));
    return args;
}

void rpcvalue_reply(DBusMessage *reply, const osso_rpc_t *retval)
{
    DBusBasicValue v;
    gchar *text = NULL;
    switch (retval->type) {
    case DBUS_TYPE_UINT32: v.u32 = retval->value.u; break;
    case DBUS_TYPE_INT32: v.i32 = retval->value.i; break;
    /* D-Bus allows only 0 and 1 as a boolean, so a 2 from the callback goes out as 1. */
    case DBUS_TYPE_BOOLEAN: v.bool_val = retval->value.b != FALSE; break;
    case DBUS_TYPE_DOUBLE: v.dbl = retval->value.d; break;
    /* libdbus requires valid UTF-8 and a non-NULL string: bad bytes are replaced, and NULL becomes
       "". */
    case DBUS_TYPE_STRING: v.str = text = g_utf8_make_valid(retval->value.s ? retval->value.s : "", -1); break;
    /* Any other type, DBUS_TYPE_INVALID included, leaves the reply without arguments. */
    default: return;
    }
    dbus_message_append_args(reply, retval->type, &v, DBUS_TYPE_INVALID);
    /* Appending copied the string into the reply; for the other types text is still NULL, which
       g_free accepts. */
    g_free(text);
}
