# SPDX-License-Identifier: GPL-2.0-or-later
# Cross build for armhf (arm-linux-gnueabihf); tests run under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(MOVRA_TRIPLE arm-linux-gnueabihf)
set(MOVRA_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
