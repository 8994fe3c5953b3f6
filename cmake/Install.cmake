# Install rules: `cmake --install build --prefix P` (or `make install PREFIX=P`) puts
#   bin/quorvel, bin/tambrel, bin/tambrel-shell  the programs
#   lib/libtambrel.so.1 (+ .so, .a)             the client library
#   include/tambrel/*.h                         its headers
#   lib/pkgconfig/tambrel.pc                    for pkg-config
#   lib/cmake/Tambrel/                          for find_package(Tambrel): Tambrel::client
#   lib/systemd/system/quorvel.service          the confined service unit
#   share/doc/quorvel/README.md
# (lib/ is lib/<multiarch> under /usr on Debian.) The components are the packages of `make deb`:
# server (quorvel), dialog (tambrel) and dev (libtambrel-dev).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QV_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the service unit goes, relative to the install prefix unless absolute")

install(TARGETS quorvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
foreach(_program tambrel tambrel-shell)
  if(TARGET ${_program})
    install(TARGETS ${_program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT dialog)
  endif()
endforeach()

install(TARGETS tambrel_shared tambrel_static EXPORT TambrelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES ${TAMBREL_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tambrel COMPONENT dev)
install(EXPORT TambrelTargets NAMESPACE Tambrel:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Tambrel
  COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TambrelConfig.cmake.in
  ${CMAKE_BINARY_DIR}/TambrelConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Tambrel)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/TambrelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/TambrelConfig.cmake ${CMAKE_BINARY_DIR}/TambrelConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Tambrel COMPONENT dev)

# The pkg-config file and the unit name absolute paths, so they are written at install time,
# for the prefix of that install (cmake --install --prefix, or the package's /usr).
install(CODE "
  set(QV_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/tambrel.pc.in\"
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/tambrel.pc\" @ONLY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/tambrel.pc\")
" COMPONENT dev)

if(IS_ABSOLUTE "${QV_SYSTEMD_UNIT_DIR}")
  set(_unit_dir_code "${QV_SYSTEMD_UNIT_DIR}")
else()
  set(_unit_dir_code "\${CMAKE_INSTALL_PREFIX}/${QV_SYSTEMD_UNIT_DIR}")
endif()
install(CODE "
  set(QV_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(QV_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/doc/quorvel\")
  set(_unit \"\$ENV{DESTDIR}${_unit_dir_code}/quorvel.service\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/quorvel.service.in\" \"\${_unit}\" @ONLY)
  message(STATUS \"Installing: \${_unit}\")
" COMPONENT server)

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quorvel
  COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/deb/README.Debian DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quorvel
  COMPONENT server)
