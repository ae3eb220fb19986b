# SPDX-License-Identifier: Apache-2.0
# vostrane_embed_tree(<out-var> <symbol> "name=path" ...)
# Generates, at build time, a C++ source defining the AssetTree <symbol> that holds the given
# files under their names, plus every directory those names imply.
function(vostrane_embed_tree out_var symbol)
  # The source's name lands in the executable's symbol table, so the key leaves out where the
  # tree and the build folder are: one commit builds the same executable in any folder.
  string(REPLACE "${PROJECT_BINARY_DIR}/" "" where "${symbol};${ARGN}")
  string(REPLACE "${PROJECT_SOURCE_DIR}/" "" where "${where}")
  string(MD5 key "${where}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/generated/${symbol}_${key}.cpp")
  set(files "")
  foreach(pair IN LISTS ARGN)
    string(REGEX REPLACE "^[^=]*=" "" path "${pair}")
    list(APPEND files "${path}")
  endforeach()
  string(REPLACE ";" "|" entries "${ARGN}")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DSYMBOL=${symbol}" "-DENTRIES=${entries}" "-DOUTPUT=${out}"
            -P "${PROJECT_SOURCE_DIR}/cmake/embed.cmake"
    DEPENDS ${files} "${PROJECT_SOURCE_DIR}/cmake/embed.cmake"
    COMMENT "Embedding ${symbol}"
    VERBATIM)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()
