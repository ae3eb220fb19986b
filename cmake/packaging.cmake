# SPDX-License-Identifier: Apache-2.0
# Install rules, the manual pages and the Debian package built by CPack. The package's name,
# version (the project's) and descriptions are set here and nowhere else; the changelog's top
# entry must carry the same version, which configuring checks. Maintainer, section, priority
# come from the source stanza in packaging/debian/control. The package names no address: its
# sources are the tree it was built from.
#
# The package preset builds what Debian expects of a package: dynamically linked executables
# with the distribution's hardening flags, stripped when packed; the package-arm64 preset the
# same for arm64 with the cross compiler. The release preset's static executables are for the
# scratch image. Packing twice gives the same bytes (packaging/debian/cpack-config.cmake).

set(VOSTRANE_PACKAGE_SUMMARY "friendly default and error pages for other web sites")
set(VOSTRANE_PACKAGE_DESCRIPTION
"vostrane is a small HTTP/1.1 server that answers with styled HTML pages on
behalf of other web sites: a page saying that no site exists for hosts that
have none, an Under Maintenance page, and an error page for any status code
named in the path. Put it behind a reverse proxy or load balancer as the
default or error-page backend.
.
It has no configuration: it listens on TCP port 6660, and everything it
serves is compiled into the executable. The package runs it as a sandboxed
systemd service; vostrane-tools, the same server with a different symbol on
its default page, has a unit of its own, not enabled.")

set(vostrane_packaging "${PROJECT_SOURCE_DIR}/packaging")
set(vostrane_doc share/doc/${PROJECT_NAME})

# Fields of the source stanza, one line each: VOSTRANE_DEB_<FIELD> (upper case, "-" as "_").
file(STRINGS "${vostrane_packaging}/debian/control" vostrane_control REGEX "^[A-Za-z-]+: ")
foreach(line IN LISTS vostrane_control)
  string(REGEX MATCH "^([A-Za-z-]+): (.*)$" _ "${line}")
  string(TOUPPER "${CMAKE_MATCH_1}" field)
  string(REPLACE "-" "_" field "${field}")
  set(VOSTRANE_DEB_${field} "${CMAKE_MATCH_2}")
endforeach()
foreach(field SOURCE MAINTAINER SECTION PRIORITY)
  if(NOT VOSTRANE_DEB_${field})
    message(FATAL_ERROR "packaging/debian/control has no ${field} field")
  endif()
endforeach()

file(STRINGS "${vostrane_packaging}/debian/changelog" vostrane_changelog_top LIMIT_COUNT 1)
if(NOT vostrane_changelog_top MATCHES "^${PROJECT_NAME} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog starts with \"${vostrane_changelog_top}\"; "
                      "its top entry must be for ${PROJECT_NAME} ${PROJECT_VERSION}")
endif()

# Directories the install makes would otherwise take the builder's umask (0775 under 002), and
# the package's bytes with it; files get fixed modes from install() already.
set(vostrane_directory_permissions OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${vostrane_directory_permissions})
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${vostrane_directory_permissions})
install(TARGETS vostrane vostrane-tools RUNTIME DESTINATION bin)
# A stripped install (as CPack makes) also drops the compiler's notes, as Debian's own tools do.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program vostrane vostrane-tools)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/\${program}\" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()")
install(FILES "${vostrane_packaging}/systemd/vostrane.service" "${vostrane_packaging}/systemd/vostrane-tools.service"
              "${vostrane_packaging}/systemd/vostrane.socket" "${vostrane_packaging}/systemd/vostrane-tools.socket"
        DESTINATION lib/systemd/system)
install(FILES "${vostrane_packaging}/debian/copyright" DESTINATION ${vostrane_doc})
# The error pages as files (packaging/pages), for proxies that serve them from their own disk:
# one copy for both executables, whose error pages are the same.
install(DIRECTORY "${VOSTRANE_PAGES_DIR}/" DESTINATION share/${PROJECT_NAME}/pages)
# vostrane-tools' operators find them under its own name as well: a link, not a second copy.
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/vostrane-tools\")
  file(CHMOD \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/vostrane-tools\"
       DIRECTORY_PERMISSIONS ${vostrane_directory_permissions})
  file(CREATE_LINK ../${PROJECT_NAME}/pages
       \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/vostrane-tools/pages\" SYMBOLIC)")
install(FILES "${vostrane_packaging}/debian/lintian-overrides" DESTINATION share/lintian/overrides
        RENAME ${PROJECT_NAME})
# The proxy examples vostrane(8) shows, which tests/e2e/proxy_examples_test.sh runs.
set(VOSTRANE_PROXY_EXAMPLES "${PROJECT_SOURCE_DIR}/deploy/nginx/default-backend.conf"
    "${PROJECT_SOURCE_DIR}/deploy/nginx/error-pages.conf" "${PROJECT_SOURCE_DIR}/deploy/haproxy/vostrane.cfg"
    "${PROJECT_SOURCE_DIR}/deploy/ingress-nginx/servers.conf" "${PROJECT_SOURCE_DIR}/deploy/ingress-nginx/error-locations.conf"
    "${PROJECT_SOURCE_DIR}/deploy/caddy/Caddyfile")
install(FILES deploy/nginx/default-backend.conf DESTINATION ${vostrane_doc}/examples RENAME nginx-default-backend.conf)
install(FILES deploy/nginx/error-pages.conf DESTINATION ${vostrane_doc}/examples RENAME nginx-error-pages.conf)
install(FILES deploy/haproxy/vostrane.cfg DESTINATION ${vostrane_doc}/examples RENAME haproxy.cfg)
install(FILES deploy/ingress-nginx/servers.conf DESTINATION ${vostrane_doc}/examples RENAME ingress-nginx-servers.conf)
install(FILES deploy/ingress-nginx/error-locations.conf DESTINATION ${vostrane_doc}/examples
        RENAME ingress-nginx-error-locations.conf)
install(FILES deploy/caddy/Caddyfile DESTINATION ${vostrane_doc}/examples)

# Debian keeps documentation compressed, and `gzip -n` leaves out the name and time stamp so
# that the same input packs to the same bytes.
find_program(VOSTRANE_GZIP gzip REQUIRED)
set(vostrane_changelog_gz "${PROJECT_BINARY_DIR}/packaging/changelog.gz")
add_custom_command(OUTPUT "${vostrane_changelog_gz}"
  COMMAND sh -c "\"$0\" -9 -n -c \"$1\" > \"$2\"" ${VOSTRANE_GZIP} "${vostrane_packaging}/debian/changelog"
          "${vostrane_changelog_gz}"
  DEPENDS "${vostrane_packaging}/debian/changelog"
  COMMENT "Compressing the Debian changelog" VERBATIM)
set(vostrane_packaged_docs "${vostrane_changelog_gz}")
# A native package (no Debian revision in its version) keeps its changelog as changelog.gz.
install(FILES "${vostrane_changelog_gz}" DESTINATION ${vostrane_doc})

# Manual pages: scdoc sources, with the limits and time-outs taken from README.md's section of
# that name when the pages are built, so the two cannot drift apart. The changelog's date is
# the pages' date, so that building again gives the same pages.
find_program(VOSTRANE_SCDOC scdoc)
set(VOSTRANE_MAN_PAGES "")
file(STRINGS "${vostrane_packaging}/debian/changelog" vostrane_trailer REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- [^>]*>  " "" vostrane_changelog_date "${vostrane_trailer}")
execute_process(COMMAND date -u -d "${vostrane_changelog_date}" +%s
                OUTPUT_VARIABLE vostrane_source_date OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE vostrane_date_failed)
if(vostrane_date_failed)
  message(FATAL_ERROR "cannot read the date of the changelog's top entry: \"${vostrane_trailer}\"")
endif()
if(VOSTRANE_SCDOC)
  foreach(page vostrane.8 vostrane-tools.8)
    set(out "${PROJECT_BINARY_DIR}/man/${page}")
    add_custom_command(OUTPUT "${out}" "${out}.gz"
      COMMAND ${CMAKE_COMMAND} -DSOURCE=${vostrane_packaging}/man/${page}.scd -DOUTPUT=${out}
              -DREADME=${PROJECT_SOURCE_DIR}/README.md -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DVERSION=${PROJECT_VERSION}
              -DSCDOC=${VOSTRANE_SCDOC} -DGZIP=${VOSTRANE_GZIP} -DSOURCE_DATE_EPOCH=${vostrane_source_date}
              -P ${vostrane_packaging}/man/render.cmake
      DEPENDS "${vostrane_packaging}/man/${page}.scd" "${vostrane_packaging}/man/render.cmake"
              "${PROJECT_SOURCE_DIR}/README.md" ${VOSTRANE_PROXY_EXAMPLES}
      COMMENT "Manual page ${page}" VERBATIM)
    list(APPEND VOSTRANE_MAN_PAGES "${out}")
    install(FILES "${out}.gz" DESTINATION share/man/man8)
  endforeach()
else()
  message(STATUS "scdoc not found: no manual pages, and the package would lack them (apt-get install scdoc)")
endif()
add_custom_target(vostrane_package_files ALL DEPENDS ${vostrane_packaged_docs} ${VOSTRANE_MAN_PAGES})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${VOSTRANE_PACKAGE_SUMMARY}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${VOSTRANE_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "${VOSTRANE_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "${VOSTRANE_DEB_SECTION}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "${VOSTRANE_DEB_PRIORITY}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${vostrane_packaging}/debian/postinst" "${vostrane_packaging}/debian/prerm" "${vostrane_packaging}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack asks dpkg for the architecture, which is the build machine's.
set(vostrane_deb_architectures x86_64=amd64 aarch64=arm64)
foreach(pair IN LISTS vostrane_deb_architectures)
  if(pair MATCHES "^${CMAKE_SYSTEM_PROCESSOR}=(.*)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  message(FATAL_ERROR "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
endif()
if(NOT VOSTRANE_STATIC AND NOT CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
elseif(NOT VOSTRANE_STATIC)
  # CPack runs dpkg-shlibdeps only for the build machine; cpack-config.cmake runs it over the
  # cross toolchain's libraries, with the build machine's symbols files.
  set(CPACK_VOSTRANE_CROSS_PROGRAMS "${PROJECT_BINARY_DIR}/vostrane;${PROJECT_BINARY_DIR}/vostrane-tools")
  set(CPACK_VOSTRANE_CROSS_LIBRARIES "${CMAKE_FIND_ROOT_PATH}/lib")
  set(CPACK_VOSTRANE_DEB_ARCHITECTURE "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
  set(CPACK_VOSTRANE_OBJDUMP "${CMAKE_OBJDUMP}")
endif()
set(CPACK_VOSTRANE_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_VOSTRANE_BINARY_DIR "${PROJECT_BINARY_DIR}")
set(CPACK_PROJECT_CONFIG_FILE "${vostrane_packaging}/debian/cpack-config.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${vostrane_packaging}/debian/ar-modes.cmake")
include(CPack)
