/* SPDX-License-Identifier: GPL-2.0-or-later */
/* A small libhildon-1 for machines without the platform: the program
 * object. Builds for the device link the platform's own library. */
#ifndef MOVRA_HILDON_PROGRAM_H
#define MOVRA_HILDON_PROGRAM_H

#include <glib-object.h>

#include "hildon-window.h"

G_BEGIN_DECLS

#define HILDON_TYPE_PROGRAM (hildon_program_get_type())
#define HILDON_PROGRAM(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), HILDON_TYPE_PROGRAM, HildonProgram))
#define HILDON_IS_PROGRAM(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), HILDON_TYPE_PROGRAM))

typedef struct _HildonProgram HildonProgram;
typedef struct _HildonProgramClass HildonProgramClass;

struct _HildonProgram {
    GObject parent;
    GSList *windows;
};

struct _HildonProgramClass {
    GObjectClass parent_class;
};

GType hildon_program_get_type(void) G_GNUC_CONST;

/* The application's program object: one per process. */
HildonProgram *hildon_program_get_instance(void);

/* Adds a window to the program; a window that goes away leaves it. */
void hildon_program_add_window(HildonProgram *self, HildonWindow *window);

G_END_DECLS

#endif
