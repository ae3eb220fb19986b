# SPDX-License-Identifier: Apache-2.0
# vostrane_embed_tree(<out-var> <symbol> "name=path" ...)
# Generates, at build time, a C++ source defining the AssetTree <symbol> that holds the given
# files under their names, plus every directory those names imply.
function(vostrane_embed_tree out_var symbol)
  string(MD5 key "${symbol};${ARGN}")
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
