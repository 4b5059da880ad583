/* SPDX-License-Identifier: GPL-2.0-or-later */
/* A small libhildon-1 for machines without the platform: the top-level
 * window of an application. */
#ifndef MOVRA_HILDON_WINDOW_H
#define MOVRA_HILDON_WINDOW_H

#include <gtk/gtk.h>

G_BEGIN_DECLS

#define HILDON_TYPE_WINDOW (hildon_window_get_type())
#define HILDON_WINDOW(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), HILDON_TYPE_WINDOW, HildonWindow))
#define HILDON_IS_WINDOW(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), HILDON_TYPE_WINDOW))

typedef struct _HildonWindow HildonWindow;
typedef struct _HildonWindowClass HildonWindowClass;

struct _HildonWindow {
    GtkWindow parent;
};

struct _HildonWindowClass {
    GtkWindowClass parent_class;
};

GType hildon_window_get_type(void) G_GNUC_CONST;

/* A new top-level window. */
GtkWidget *hildon_window_new(void);

G_END_DECLS

#endif
