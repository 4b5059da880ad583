# SPDX-License-Identifier: GPL-2.0-or-later
# The jobs that prove movra, what each needs and its command: one target
# per job, run by GNU make from the top folder (scripts/check runs
# `make -f scripts/jobs.mk -j -k JOB...`). Every recipe goes through
# scripts/job, which gives each job its log (build/log/JOB.log), its
# verdict (0 pass, 77 skip with the reason, else fail) and its locks:
#   $(job) NAME          a job that overlaps the others
#   $(alone) NAME        a job that has the machine to itself (what plays
#                        in real time: a launcher kept waiting on a busy
#                        machine drops the samples it was late for)
#   $(lends) NAME        a job that holds no lock: its command takes the
#                        lock shared around its own steps and lends it to
#                        the check it runs in another root, whose jobs take
#                        it as they would here (MOVRA_MACHINE_LOCK)
# A job's needs are its prerequisites; a job skipped makes those that
# need it skip too, a job failed stops them (make's -k runs the rest).
SHELL := /bin/bash
.SUFFIXES:
MAKEFLAGS += --no-builtin-rules
.DEFAULT_GOAL := default

lib = bash -c '. scripts/lib.sh && $(1)' scripts/check
# The architectures, from scripts/arches: the foreign ones are built
# across and run under qemu-user; those with a machine of their own are
# also booted whole.
arches := $(shell $(call lib,arches))
cross_arches := $(shell $(call lib,arches user))
device_arches := $(shell $(call lib,arches system))
# The releases whose newcomers run the README's commands in a clean root.
releases := bookworm trixie

job = scripts/job $@ --needs $^ --
alone = scripts/job --alone $@ --needs $^ --
lends = scripts/job --lends $@ --needs $^ --

werror := -DCMAKE_C_FLAGS=-Werror -DCMAKE_CXX_FLAGS=-Werror
san := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
sanitized := "-DCMAKE_C_FLAGS=$(san)" "-DCMAKE_CXX_FLAGS=$(san)" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined
armhf_triple := $(shell $(call lib,arch_field armhf triple))

# The trees: native with -Werror and sanitized, each foreign architecture
# across with -Werror (scripts/cross, which also builds and lints its
# package), and armhf sanitized, a 32-bit target's own faults.
trees := werror asan $(cross_arches) armhf-asan
dir_werror := check-werror
dir_asan := check-asan
dir_armhf-asan := cross-armhf-asan
$(foreach a,$(cross_arches),$(eval dir_$(a) := cross-$(a)))

build-werror:
	$(job) scripts/tree check-werror $(werror)
build-asan:
	$(job) scripts/tree check-asan $(sanitized)
$(addprefix cross-,$(cross_arches)): cross-%:
	$(job) scripts/cross $* $(werror)
build-armhf-asan: cross-armhf
	$(job) scripts/tree cross-armhf-asan -DCMAKE_TOOLCHAIN_FILE=cmake/$(armhf_triple).cmake \
	  -DCMAKE_SYSROOT=$(CURDIR)/build/sysroot-armhf $(sanitized)
built_werror := build-werror
built_asan := build-asan
built_armhf-asan := build-armhf-asan
$(foreach a,$(cross_arches),$(eval built_$(a) := cross-$(a)))

# Each tree's suite but what plays in real time, side by side; the
# sanitized armhf tree's, bound by the CPU under emulation, a few tests at
# a time and after the other suites when they run too, so that its
# start-ups stay within the tests' waits. Then what plays in real time.
# The trees that run under qemu-user take the bus's other clients (the
# flood, the fuzzer's peers, the callers) from the native tree with
# -Werror: only the program and its layer are under test there, and the
# peers' own code is the native trees' to prove.
emulated := $(cross_arches) armhf-asan
native_peers = $(if $(filter $(emulated),$(1)),env MOVRA_NATIVE_PEERS=$(CURDIR)/build/$(dir_werror)/tests)
# No job needs a suite or an ARM autopkgtest, and their verdicts are in
# their statuses, which the report reads: make is told that one ended,
# passed or failed, so that what is ordered after them (the sanitized armhf
# suite, the machines' roots) runs whatever they found (make runs nothing
# whose order-only prerequisite failed).
ended := || true
define tree_rules
test-$(1): $(built_$(1)) $(if $(filter $(emulated),$(1)),build-werror) | $(if $(filter armhf-asan,$(1)),$(filter $(foreach t,$(filter-out armhf-asan,$(trees)),test-$(t)),$(goals)))
	$$(job) $(call native_peers,$(1)) scripts/ctest-tree $(dir_$(1)) -LE sound $(if $(filter armhf-asan,$(1)),-j 4,-j 8) $$(ended)
sound-$(1): $(built_$(1))
	$$(alone) scripts/ctest-tree $(dir_$(1)) -L sound
endef
# The jobs this run holds (scripts/check names them): the order-only
# prerequisites above apply among them only.
goals ?= $(MAKECMDGOALS)
$(foreach t,$(trees),$(eval $(call tree_rules,$(t))))

fuzz:
	$(job) scripts/fuzz 60
package:
	$(job) scripts/package
lint:
	$(job) scripts/lint
protocol:
	$(job) scripts/protocol-test
native-dpkg-tools:
	$(job) scripts/native-dpkg-tools-test

# Each architecture's package installed with apt into a clean root of its
# own and its autopkgtest run there; the roots are made while the
# packages build.
$(addprefix testbed-root-,$(arches)): testbed-root-%:
	$(job) scripts/testbed --root $*
testbed-amd64: testbed-root-amd64 package
	$(job) scripts/testbed amd64
$(addprefix testbed-,$(cross_arches)): testbed-%: testbed-root-% cross-%
	$(job) scripts/testbed $* $(ended)

# The package on a whole emulated machine of 256 MB, started through the
# bus as the device's launcher starts it, its beep heard from the
# machine's sound card, which plays in real time. The machine's root is
# the architecture's clean root with the kernel, the machine's tools and
# the package installed: the base is unpacked under emulation once. Made
# after the architecture's autopkgtest when this run holds it, it starts
# from the root where the package passed (the package and what it brings
# are installed there); after a failed one, from the clean root.
define device_root_rule
device-root-$(1): testbed-root-$(1) cross-$(1) | $(filter testbed-$(1),$(goals))
	$$(job) scripts/device --root $(1)
endef
$(foreach a,$(device_arches),$(eval $(call device_root_rule,$(a))))
$(addprefix device-,$(device_arches)): device-%: device-root-%
	$(alone) scripts/device $*

# The README's two commands in a clean root of each release, as a newcomer
# with nothing else installed: the demo, and the check of the native tree
# with -Werror, its suite and what plays in real time. Another release
# than this machine's also runs its armhf suite, which only it proves
# (its own C library and time_t, its own sysroot). Its check plays in
# real time too (sound-werror): the machine's lock is lent to it, so that
# its sound-werror has the machine to itself as this machine's does (beside
# the other jobs' emulated installs its launcher was kept waiting past the
# tests' bounds), and the rest of it runs beside the other jobs.
machine_release := $(shell $(call lib,machine_release))
newcomer_jobs = test-werror sound-werror $(if $(filter $(machine_release),$(1)),,test-armhf)
$(addprefix newcomer-,$(releases)): newcomer-%:
	$(lends) scripts/newcomer user $* $(call newcomer_jobs,$*)

local := lint protocol native-dpkg-tools build-werror build-asan $(addprefix cross-,$(cross_arches)) build-armhf-asan \
  $(addprefix test-,$(trees)) $(addprefix sound-,$(trees)) fuzz package
jobs := $(local) $(addprefix testbed-root-,$(arches)) $(addprefix testbed-,$(arches)) \
  $(addprefix device-root-,$(device_arches)) $(addprefix device-,$(device_arches)) \
  $(addprefix newcomer-,$(releases))
# scripts/check: every tree, its suites, the fuzzer, the packages and the
# lint; in CI (CI=true, or --install) every job.
default: $(local)
all: $(jobs)
list:
	@printf '%s\n' $(jobs)
list-default:
	@printf '%s\n' $(local)
.PHONY: default all list list-default $(jobs)
