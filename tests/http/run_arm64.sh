#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs an arm64 test program of the arm64 preset's build under qemu: run_arm64.sh QEMU PROGRAM
# [ARGUMENTS...]. Exits 77 (skipped) when that build has not made the program.
qemu=$1
program=$2
shift 2
[ -x "$program" ] || { echo "skipped: $program is not built (cmake --build --preset arm64)" >&2; exit 77; }
# The programs link the cross root's shared libraries, which qemu finds under -L.
exec "$qemu" -L /usr/aarch64-linux-gnu "$program" "$@"
