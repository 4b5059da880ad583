# SPDX-License-Identifier: GPL-2.0-or-later
# Cross build for arm64 (aarch64-linux-gnu); tests run under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(MOVRA_TRIPLE aarch64-linux-gnu)
set(MOVRA_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
