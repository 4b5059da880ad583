/* SPDX-License-Identifier: GPL-2.0-or-later */
/* libhildon-1's program object and window, for machines without the
 * platform. The window is a plain top-level GtkWindow; the program object
 * keeps the list of the application's windows. */
#include "hildon/hildon.h"

/* Ties each window's lifetime to the program's list. Adding a window stores a borrowed pointer and
   sets a weak reference on the window. Whichever side goes first undoes the link: the window's
   disposal through the forget callback, the program's finalizer by withdrawing the weak
   references. */
G_DEFINE_TYPE(HildonProgram, hildon_program, G_TYPE_OBJECT)
G_DEFINE_TYPE(HildonWindow, hildon_window, GTK_TYPE_WINDOW)

static void hildon_program_init(HildonProgram *self)
{
    self->windows = NULL;
}

static void hildon_program_forget_window(gpointer data, GObject *window)
{
    HildonProgram *self = data;
    /* The weak reference is already spent here, so only the list entry remains to be removed. */
    self->windows = g_slist_remove(self->windows, window);
}

static void hildon_program_finalize(GObject *object)
{
    HildonProgram *self = HILDON_PROGRAM(object);
    /* A window may outlive the program, and its weak reference would then call back with a freed
       self. */
    for (GSList *l = self->windows; l; l = l->next)
        g_object_weak_unref(G_OBJECT(l->data), hildon_program_forget_window, self);
    g_slist_free(self->windows);
    G_OBJECT_CLASS(hildon_program_parent_class)->finalize(object);
}

static void hildon_program_class_init(HildonProgramClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = hildon_program_finalize;
}

HildonProgram *hildon_program_get_instance(void)
{
    static HildonProgram *program;
    if (!program)
        program = g_object_new(HILDON_TYPE_PROGRAM, NULL);
    return program;
}

void hildon_program_add_window(HildonProgram *self, HildonWindow *window)
{
    g_return_if_fail(HILDON_IS_PROGRAM(self));
    g_return_if_fail(HILDON_IS_WINDOW(window));
    /* Adding a window twice changes nothing, so one weak reference matches one entry. */
    if (g_slist_find(self->windows, window))
        return;
    g_object_weak_ref(G_OBJECT(window), hildon_program_forget_window, self);
    self->windows = g_slist_append(self->windows, window);
}

static void hildon_window_init(HildonWindow *self)
{
    (void)self;
}

static void hildon_window_class_init(HildonWindowClass *klass)
{
    (void)klass;
}

GtkWidget *hildon_window_new(void)
{
    /* GtkWindow's type is construct-only, so it is given here. */
    return g_object_new(HILDON_TYPE_WINDOW, "type", GTK_WINDOW_TOPLEVEL, NULL);
}
