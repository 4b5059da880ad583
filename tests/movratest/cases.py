# SPDX-License-Identifier: GPL-2.0-or-later
"""Case tables: a test method that takes one row of a table becomes one
test per row, each reported and run on its own."""
import re
import unittest

def rows(table):
    """Marks a test method that takes the fields of one row of a table
    after its name: the class gets one test per row instead, named after
    the method and the row's name, so that each row is reported on its own
    and runs alone by name, as in
    python3 -m unittest test_watch.Movement.test_threshold_and_axes__201_is_movement"""
    def mark(method):
        method.table = table
        return method
    return mark


class RowsTestCase(unittest.TestCase):
    def __init_subclass__(cls, **kw):
        super().__init_subclass__(**kw)
        for attr, method in list(vars(cls).items()):
            table = getattr(method, "table", None)
            if table is None:
                continue
            delattr(cls, attr)
            for row in table:
                name = "%s__%s" % (attr, re.sub(r"[^0-9a-z]+", "_", row[0].lower()).strip("_"))
                if hasattr(cls, name):
                    raise TypeError("two rows of %s.%s are named %r" % (cls.__name__, attr, row[0]))

                def case(self, method=method, row=row):
                    method(self, *row[1:])
                case.__doc__ = row[0]
                setattr(cls, name, case)
