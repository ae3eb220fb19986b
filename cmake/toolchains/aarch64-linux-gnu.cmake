# SPDX-License-Identifier: Apache-2.0
# 64-bit Arm with Debian's g++-aarch64-linux-gnu. The cross compiler searches only its own root,
# /usr/aarch64-linux-gnu, for headers and libraries. Boost.Beast, which only the tests use, is
# header-only, and Debian ships Boost's headers in the host's /usr/include: should a cross build
# with tests need them, it sees them through a folder holding
# one link, boost -> /usr/include/boost, so that none of the host's other headers (amd64 ones,
# bits/ and asm/ among them) can reach an arm64 compile.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_STRIP aarch64-linux-gnu-strip CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Runs arm64 programs built here (a static one directly, a dynamic one with the cross root's
# loader and libraries) without binfmt_misc.
find_program(VOSTRANE_QEMU_AARCH64 qemu-aarch64-static)
if(VOSTRANE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VOSTRANE_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)
endif()

set(vostrane_cross_include "${CMAKE_BINARY_DIR}/cross-include")
if(NOT EXISTS "${vostrane_cross_include}/boost")
  file(MAKE_DIRECTORY "${vostrane_cross_include}")
  file(CREATE_LINK /usr/include/boost "${vostrane_cross_include}/boost" SYMBOLIC)
endif()
set(Boost_NO_BOOST_CMAKE ON CACHE BOOL "")
set(Boost_INCLUDE_DIR "${vostrane_cross_include}" CACHE PATH "Boost's headers alone, for the cross build")
