# SPDX-License-Identifier: Apache-2.0
# Read by cpack as it packs (CPACK_PROJECT_CONFIG_FILE), so what it finds is the tree's state
# then, not when the build folder was configured.

# Every time stamp in the package is the commit's, from a checkout or from `git archive` alike
# (packaging/commit.sh), so that packing one commit twice, in any folder, gives the same bytes;
# a SOURCE_DATE_EPOCH already set wins.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND sh "${CPACK_VOSTRANE_SOURCE_DIR}/packaging/commit.sh" "${CPACK_VOSTRANE_SOURCE_DIR}"
                  OUTPUT_VARIABLE vostrane_commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed OR NOT vostrane_commit MATCHES "^[0-9a-z]+ ([0-9]+)$")
    message(FATAL_ERROR "packaging/commit.sh names no commit time: \"${vostrane_commit}\"")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${CMAKE_MATCH_1}")
endif()

# A cross-built package's dependencies, from dpkg-shlibdeps over the cross toolchain's
# libraries, with the versions the build machine's symbols files give for the same releases of
# them (cross-symbols.sh says why), so that they read as a native build's do. The cross
# packages (libc6-arm64-cross and the like) name the target's packages with -ARCH-cross or
# :ARCH; the package's dependencies are on the target's own names.
if(CPACK_VOSTRANE_CROSS_PROGRAMS)
  # In the build folder: CPACK_TOPLEVEL_DIRECTORY is not set yet here, and a folder of the
  # machine's, as that made of it, would be shared by every build on it.
  set(work "${CPACK_VOSTRANE_BINARY_DIR}/packaging/shlibdeps")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}/debian")
  file(WRITE "${work}/debian/control" "Source: vostrane\n\nPackage: vostrane\nArchitecture: any\n")
  execute_process(COMMAND sh "${CPACK_VOSTRANE_SOURCE_DIR}/packaging/debian/cross-symbols.sh" "${CPACK_VOSTRANE_OBJDUMP}"
                          "${CPACK_VOSTRANE_DEB_ARCHITECTURE}" "${CPACK_VOSTRANE_CROSS_LIBRARIES}" "${work}/debian/target"
                          ${CPACK_VOSTRANE_CROSS_PROGRAMS}
                  RESULT_VARIABLE failed ERROR_VARIABLE complaints)
  if(failed)
    message(FATAL_ERROR "packaging/debian/cross-symbols.sh: ${complaints}")
  endif()
  execute_process(COMMAND dpkg-shlibdeps -O -l${CPACK_VOSTRANE_CROSS_LIBRARIES} ${CPACK_VOSTRANE_CROSS_PROGRAMS}
                  WORKING_DIRECTORY "${work}" OUTPUT_VARIABLE found ERROR_VARIABLE complaints
                  RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE)
  # Its only complaint is that the programs are not yet where the package puts them.
  string(REGEX REPLACE "dpkg-shlibdeps: warning: binaries to analyze should already be installed in their package's directory\n" "" complaints "${complaints}")
  if(failed OR NOT found MATCHES "^shlibs:Depends=" OR complaints)
    message(FATAL_ERROR "dpkg-shlibdeps on ${CPACK_VOSTRANE_CROSS_PROGRAMS}: ${found} ${complaints}")
  endif()
  string(REGEX REPLACE "^shlibs:Depends=" "" depends "${found}")
  string(REPLACE "-${CPACK_VOSTRANE_DEB_ARCHITECTURE}-cross" "" depends "${depends}")
  string(REPLACE ":${CPACK_VOSTRANE_DEB_ARCHITECTURE}" "" depends "${depends}")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
endif()
