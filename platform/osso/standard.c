/* SPDX-License-Identifier: GPL-2.0-or-later */
/* org.freedesktop.DBus.Introspectable and org.freedesktop.DBus.Peer, on
 * every path: a route's object lists its interface (the application's with
 * the method that brings it to the front), every node above a route names
 * the child on the way to it, so that tools walking down from "/" find it,
 * and any other path is an empty node. An unknown method of these
 * interfaces gets UnknownMethod, arguments their methods do not take
 * InvalidArgs. */
#include "osso-internal.h"

#include <string.h>

/* The method by which the platform brings an application to the front. */
#define OSSO_TOP_METHOD "top_application"

/* The name of the node below path on the way to object, or NULL when
 * object is not below path. */
static gchar *child_towards(const gchar *path, const gchar *object)
{
    size_t n = strcmp(path, "/") == 0 ? 0 : strlen(path);
    if (strncmp(object, path, n) != 0 || object[n] != '/' || object[n + 1] == '\0')
        return NULL;
    const gchar *start = object + n + 1;
    const gchar *end = strchr(start, '/');
    return end ? g_strndup(start, (gsize)(end - start)) : g_strdup(start);
}

static gchar *introspection_of(osso_context_t *osso, const gchar *path)
{
    GString *xml = g_string_new(
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
        "<node>\n"
        "  <interface name=\"" DBUS_INTERFACE_INTROSPECTABLE "\">\n"
        "    <method name=\"Introspect\">\n"
        "      <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
        "    </method>\n"
        "  </interface>\n"
        "  <interface name=\"" DBUS_INTERFACE_PEER "\">\n"
        "    <method name=\"Ping\"/>\n"
        "    <method name=\"GetMachineId\">\n"
        "      <arg name=\"machine_uuid\" type=\"s\" direction=\"out\"/>\n"
        "    </method>\n"
        "  </interface>\n");
    GString *children = g_string_new(NULL);
    for (route_t *r = osso->routes; r; r = r->next) {
        gchar *child = child_towards(path, r->path);
        if (strcmp(path, r->path) == 0) {
            g_string_append_printf(xml, "  <interface name=\"%s\">\n%s  </interface>\n", r->interface,
                                   r == osso->app ? "    <method name=\"" OSSO_TOP_METHOD "\"/>\n" : "");
        } else if (child) {
            gchar *node = g_strdup_printf("  <node name=\"%s\"/>\n", child);
            if (!strstr(children->str, node))
                g_string_append(children, node);
            g_free(node);
        }
        g_free(child);
    }
    g_string_append(xml, children->str);
    g_string_free(children, TRUE);
    g_string_append(xml, "</node>\n");
    return g_string_free(xml, FALSE);
}

static DBusMessage *text_reply(DBusMessage *call, const char *text)
{
    DBusMessage *reply = dbus_message_new_method_return(call);
    dbus_message_append_args(reply, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    return reply;
}

static DBusMessage *machine_id(DBusMessage *call)
{
    DBusError error = DBUS_ERROR_INIT;
    char *id = dbus_try_get_local_machine_id(&error);
    DBusMessage *reply = id ? text_reply(call, id) : dbus_message_new_error(call, error.name, error.message);
    dbus_free(id);
    dbus_error_free(&error);
    return reply;
}

void osso_answer_standard(osso_context_t *osso, DBusMessage *call)
{
    const char *interface = dbus_message_get_interface(call), *member = dbus_message_get_member(call);
    const char *signature = dbus_message_get_signature(call);
    gboolean introspect = strcmp(interface, DBUS_INTERFACE_INTROSPECTABLE) == 0;
    gboolean known = introspect ? strcmp(member, "Introspect") == 0
                                : strcmp(member, "Ping") == 0 || strcmp(member, "GetMachineId") == 0;
    gchar *text = NULL;
    DBusMessage *answer;
    if (!known) {
        text = g_strdup_printf("No such method \"%s\" in interface \"%s\"", member, interface);
        answer = dbus_message_new_error(call, DBUS_ERROR_UNKNOWN_METHOD, text);
    } else if (*signature) {
        text = g_strdup_printf("%s.%s takes no arguments, not \"%s\"", interface, member, signature);
        answer = dbus_message_new_error(call, DBUS_ERROR_INVALID_ARGS, text);
    } else if (introspect) {
        text = introspection_of(osso, dbus_message_get_path(call));
        answer = text_reply(call, text);
    } else {
        answer = strcmp(member, "Ping") == 0 ? dbus_message_new_method_return(call) : machine_id(call);
    }
    osso_send(osso->bus, call, answer);
    g_free(text);
}
