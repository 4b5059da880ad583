# SPDX-License-Identifier: GPL-2.0-or-later
# Shared part of the cross toolchain files: Debian's cross compilers for
# MOVRA_TRIPLE, the target's programs run under qemu-user.
#
# With CMAKE_SYSROOT (a folder holding the target's libraries and headers,
# as scripts/cross unpacks it), headers, libraries and pkg-config's files
# come from there. Without it, only the C and C++ libraries of the cross
# compilers are at hand (/usr/TRIPLE): enough for the motion watch alone.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${MOVRA_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${MOVRA_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(CMAKE_SYSROOT)
  set(CMAKE_FIND_ROOT_PATH ${CMAKE_SYSROOT})
  set(PKG_CONFIG_EXECUTABLE pkg-config CACHE FILEPATH "pkg-config, reading the sysroot's files")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${CMAKE_SYSROOT})
  set(ENV{PKG_CONFIG_LIBDIR} "${CMAKE_SYSROOT}/usr/lib/${MOVRA_TRIPLE}/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig:${CMAKE_SYSROOT}/usr/lib/pkgconfig")
  unset(ENV{PKG_CONFIG_PATH})
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MOVRA_QEMU};-L;${CMAKE_SYSROOT})
else()
  set(CMAKE_FIND_ROOT_PATH /usr/${MOVRA_TRIPLE})
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MOVRA_QEMU};-L;/usr/${MOVRA_TRIPLE})
endif()
