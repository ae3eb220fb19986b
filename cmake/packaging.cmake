# Install rules and the Debian package built by CPack.
install(TARGETS vostrane vostrane-tools RUNTIME DESTINATION bin)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vostrane)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Friendly default and error pages for other web sites, over HTTP/1.1")
set(CPACK_PACKAGE_CONTACT "vostrane developers <vostrane@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
if(NOT VOSTRANE_STATIC)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
