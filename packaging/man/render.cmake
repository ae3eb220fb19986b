# SPDX-License-Identifier: Apache-2.0
# Builds one manual page: cmake -DSOURCE=page.8.scd -DOUTPUT=page.8 -DREADME=README.md
#   -DSOURCE_DIR=tree -DVERSION=x.y.z -DSCDOC=scdoc -DGZIP=gzip -DSOURCE_DATE_EPOCH=seconds
#   -P render.cmake
# writes OUTPUT (roff) and OUTPUT.gz. @VOSTRANE_LIMITS@ in the source becomes the bullets of
# README.md's "Limits and time-outs" section, so the page and the README say the same.
# @VOSTRANE_EXAMPLE path@ becomes that file of the tree as it is: the proxy examples the test
# suite runs are the ones the page shows.
foreach(var SOURCE OUTPUT README SOURCE_DIR VERSION SCDOC GZIP SOURCE_DATE_EPOCH)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "render.cmake needs -D${var}=...")
  endif()
endforeach()

file(READ "${SOURCE}" page)
string(REPLACE "@PROJECT_VERSION@" "${VERSION}" page "${page}")

if(page MATCHES "@VOSTRANE_LIMITS@")
  file(READ "${README}" readme)
  # The section runs from its heading to the next heading of any level.
  string(FIND "${readme}" "\n## Limits and time-outs\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "${README} has no \"## Limits and time-outs\" section for ${SOURCE}")
  endif()
  string(SUBSTRING "${readme}" ${start} -1 section)
  string(LENGTH "\n## Limits and time-outs\n" heading)
  string(SUBSTRING "${section}" ${heading} -1 section)
  string(FIND "${section}" "\n#" end)
  if(NOT end EQUAL -1)
    string(SUBSTRING "${section}" 0 ${end} section)
  endif()
  string(STRIP "${section}" section)
  if(NOT section MATCHES "^- ")
    message(FATAL_ERROR "README's \"Limits and time-outs\" section is expected to be a list of bullets")
  endif()
  # Markdown and scdoc share "- " bullets continued by a two-space indent. scdoc reads * and _
  # as emphasis and \ as an escape, so those are escaped first; a `code` span becomes bold.
  string(REPLACE "\\" "\\\\" section "${section}")
  string(REPLACE "*" "\\*" section "${section}")
  string(REPLACE "_" "\\_" section "${section}")
  string(REGEX REPLACE "`([^`]+)`" "*\\1*" section "${section}")
  string(REPLACE "@VOSTRANE_LIMITS@" "${section}" page "${page}")
endif()

string(REGEX MATCHALL "@VOSTRANE_EXAMPLE [^@\n]+@" examples "${page}")
foreach(placeholder IN LISTS examples)
  string(REGEX REPLACE "^@VOSTRANE_EXAMPLE (.+)@$" "\\1" example "${placeholder}")
  if(NOT EXISTS "${SOURCE_DIR}/${example}")
    message(FATAL_ERROR "${SOURCE} shows ${example}, which ${SOURCE_DIR} does not hold")
  endif()
  file(READ "${SOURCE_DIR}/${example}" text)
  # scdoc takes a backslash as an escape even in a literal block, so the page would differ.
  string(FIND "${text}" "\\" backslash)
  if(NOT backslash EQUAL -1)
    message(FATAL_ERROR "${example} holds a backslash, which the page cannot show as it is")
  endif()
  string(STRIP "${text}" text)
  string(REPLACE "${placeholder}" "${text}" page "${page}")
endforeach()

file(WRITE "${OUTPUT}.scd" "${page}")
set(ENV{SOURCE_DATE_EPOCH} "${SOURCE_DATE_EPOCH}")
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${OUTPUT}.scd" OUTPUT_FILE "${OUTPUT}"
                ERROR_VARIABLE errors RESULT_VARIABLE failed)
if(failed OR errors)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "scdoc failed on ${OUTPUT}.scd: ${errors}")
endif()
execute_process(COMMAND "${GZIP}" -9 -n -c INPUT_FILE "${OUTPUT}" OUTPUT_FILE "${OUTPUT}.gz" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip failed on ${OUTPUT}")
endif()
