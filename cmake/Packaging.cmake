# `make deb` (cpack -G DEB in the build tree): three Debian packages from the install components.
#   quorvel         the server, its confined unit, its maintainer scripts (the system user
#                   "quorvel", the state folder /var/lib/quorvel), the README
#   tambrel         the client programs (the dialog, tambrel-shell)
#   libtambrel-dev  the client library (shared and static), its headers, pkg-config and CMake files
# Dependencies on shared libraries come from dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR "Quorvel")
set(CPACK_PACKAGE_CONTACT "Quorvel maintainers <root@localhost>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}.0")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX deb)  # relative to where cpack runs
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server dev)
if(TARGET tambrel OR TARGET tambrel-shell)
  list(APPEND CPACK_COMPONENTS_ALL dialog)  # a build without the client programs has no tambrel package
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME quorvel)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION database)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.52)")
set(CPACK_DEBIAN_SERVER_DESCRIPTION "SQLite databases served over TCP
Quorvel lets programs on other machines use SQLite databases on this host over a
plain TCP connection, each user within its rights (read, write, create). The package
runs it as the system user quorvel, confined to /var/lib/quorvel.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  "${CMAKE_CURRENT_LIST_DIR}/deb/postinst;${CMAKE_CURRENT_LIST_DIR}/deb/prerm;${CMAKE_CURRENT_LIST_DIR}/deb/postrm")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_DIALOG_PACKAGE_NAME tambrel)
set(CPACK_DEBIAN_DIALOG_PACKAGE_SECTION database)
set(CPACK_DEBIAN_DIALOG_DESCRIPTION "client programs for Quorvel
Tambrel is the client of a Quorvel server: tambrel, a dialog that drives every remote
call of the client library, and tambrel-shell, a terminal SQL shell.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtambrel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libssl-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "client library for Quorvel (development files)
The Tambrel client library talks to a Quorvel server: connect, authenticate, open a
database by its path on the server, run SQL, fetch result tables. Shared and static
library, headers under tambrel/, tambrel.pc for pkg-config and find_package(Tambrel)
for CMake (target Tambrel::client).")

include(CPack)
