# SPDX-License-Identifier: GPL-2.0-or-later
# The application shell: the program, its platform layers and its message
# catalogue.
find_package(PkgConfig REQUIRED)

# The bus service file and the manual page name installed paths, made at
# configure time: an install into another prefix would leave them pointing
# at nothing, so it stops before it installs anything.
install(CODE "
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL \"${CMAKE_INSTALL_PREFIX}\")
    message(FATAL_ERROR \"movra was configured for the prefix ${CMAKE_INSTALL_PREFIX}, and its bus service file and manual page name paths under it; it cannot be installed into \${CMAKE_INSTALL_PREFIX}. Configure with -DCMAKE_INSTALL_PREFIX=\${CMAKE_INSTALL_PREFIX} instead (DESTDIR stages an install without changing the prefix).\")
  endif()")
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-2.0)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(DBUS REQUIRED IMPORTED_TARGET dbus-1)

set(MOVRA_APP_NAME movra)
set(MOVRA_BUS_PREFIX "org.movra" CACHE STRING
  "Reverse-domain prefix of the application's session-bus names")
if(NOT MOVRA_BUS_PREFIX MATCHES "^[A-Za-z_][A-Za-z0-9_]*(\\.[A-Za-z_][A-Za-z0-9_]*)+$")
  message(FATAL_ERROR "MOVRA_BUS_PREFIX '${MOVRA_BUS_PREFIX}' is not a reverse-domain bus name prefix such as org.example")
endif()
string(REPLACE "." "/" MOVRA_BUS_PREFIX_PATH "${MOVRA_BUS_PREFIX}")
set(MOVRA_BUS_SERVICE "${MOVRA_BUS_PREFIX}.${MOVRA_APP_NAME}")
set(MOVRA_BUS_OBJECT_PATH "/${MOVRA_BUS_PREFIX_PATH}/${MOVRA_APP_NAME}")

# libosso and libhildon-1: the platform's own (a build for the device) or
# our stand-ins in platform/. Left empty, the platform's own where
# pkg-config finds both; a package names its choice, so that it never
# changes with what happens to be installed.
set(MOVRA_PLATFORM "" CACHE STRING "libosso and libhildon-1: system, standin, or empty for what pkg-config finds")
set_property(CACHE MOVRA_PLATFORM PROPERTY STRINGS "" system standin)
if(MOVRA_PLATFORM STREQUAL "system")
  pkg_check_modules(OSSO REQUIRED IMPORTED_TARGET libosso)
  pkg_check_modules(HILDON REQUIRED IMPORTED_TARGET hildon-1)
  set(movra_platform system)
elseif(MOVRA_PLATFORM STREQUAL "standin")
  set(movra_platform standin)
elseif(MOVRA_PLATFORM STREQUAL "")
  pkg_check_modules(OSSO IMPORTED_TARGET libosso)
  pkg_check_modules(HILDON IMPORTED_TARGET hildon-1)
  if(OSSO_FOUND AND HILDON_FOUND)
    set(movra_platform system)
  else()
    set(movra_platform standin)
  endif()
else()
  message(FATAL_ERROR "MOVRA_PLATFORM '${MOVRA_PLATFORM}' is none of system, standin or empty")
endif()
add_library(movra_platform INTERFACE)
if(movra_platform STREQUAL "system")
  target_link_libraries(movra_platform INTERFACE PkgConfig::OSSO PkgConfig::HILDON)
  message(STATUS "libosso and libhildon-1: the system's")
else()
  add_subdirectory(platform)
  target_link_libraries(movra_platform INTERFACE osso hildon)
  message(STATUS "libosso and libhildon-1: stand-ins in platform/")
endif()

add_library(shell OBJECT src/main.cpp src/bushandler.cpp)
target_include_directories(shell PRIVATE src ${PROJECT_BINARY_DIR})
target_link_libraries(shell PRIVATE PkgConfig::GTK movra_platform)

# The relocatable object module "main": both subsystems in one object that
# links against nothing by itself; movra is linked from it.
set(MOVRA_MAIN_OBJECT ${PROJECT_BINARY_DIR}/main.o)
add_custom_command(OUTPUT ${MOVRA_MAIN_OBJECT}
  COMMAND ${CMAKE_LINKER} -r -o ${MOVRA_MAIN_OBJECT} $<TARGET_OBJECTS:motion> $<TARGET_OBJECTS:shell>
  DEPENDS motion shell $<TARGET_OBJECTS:motion> $<TARGET_OBJECTS:shell>
  COMMAND_EXPAND_LISTS
  COMMENT "Linking relocatable object main.o")
add_custom_target(main ALL DEPENDS ${MOVRA_MAIN_OBJECT})

add_executable(movra ${MOVRA_MAIN_OBJECT})
add_dependencies(movra main)
set_target_properties(movra PROPERTIES LINKER_LANGUAGE CXX)
target_link_libraries(movra PRIVATE PkgConfig::GTK movra_platform)
install(TARGETS movra RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

add_subdirectory(po)
add_subdirectory(data)

option(MOVRA_BENCH "Build the benchmarks" OFF)
if(MOVRA_BENCH)
  add_subdirectory(bench)
endif()
