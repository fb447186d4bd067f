# Installation rules (cmake --install) and the Debian packages built from them with CPack
# (scripts/package.sh):
#   dinerva        component "server": /usr/bin/dinerva, its systemd unit, man page, the
#                  demo program folder, the settings template and the monitoring pack
#                  (alert rules, dashboard) under /usr/share/dinerva;
#                  postinst makes the service user and /var/lib/dinerva from them
#   dinerva-tools  component "tools": every program of tools/ (the simulators), for tests
#                  and demos, each with its man page packaging/<program>.1
# Debian dependencies come from dpkg-shlibdeps, run by CPack on the installed binaries.
# The target dinerva_package_programs builds exactly the programs the packages hold.
set(DINERVA_PACKAGE_VERSION "" CACHE STRING "Debian package version (empty: the project version)")
set(DINERVA_PACKAGE_MAINTAINER "Dinerva developers <dinerva@example.org>"
    CACHE STRING "Maintainer field of the Debian packages")

# The programs defined in the folders below tools/.
set(tool_programs)
get_property(tool_dirs DIRECTORY ${CMAKE_SOURCE_DIR}/tools PROPERTY SUBDIRECTORIES)
foreach(dir ${tool_dirs})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL EXECUTABLE)
      list(APPEND tool_programs ${t})
    endif()
  endforeach()
endforeach()
add_custom_target(dinerva_package_programs DEPENDS dinerva ${tool_programs})

set(deb_version ${DINERVA_PACKAGE_VERSION})
if(NOT deb_version)
  set(deb_version ${PROJECT_VERSION})
endif()

set(pkg_src ${CMAKE_SOURCE_DIR}/packaging)
set(pkg_out ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${pkg_out})

# dinerva_gzip(SOURCE OUT): OUT is SOURCE compressed the Debian way (best, without a name or
# time stamp, so that the same source gives the same bytes); remade when SOURCE changes.
function(dinerva_gzip source out)
  execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${out} COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()

# The changelog entry of this version, dated by SOURCE_DATE_EPOCH when it is set.
set(DINERVA_CHANGELOG_VERSION ${deb_version})
string(TIMESTAMP DINERVA_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${pkg_src}/changelog.in ${pkg_out}/changelog @ONLY)
dinerva_gzip(${pkg_out}/changelog ${pkg_out}/changelog.gz)
dinerva_gzip(${CMAKE_SOURCE_DIR}/README.md ${pkg_out}/README.md.gz)
dinerva_gzip(${CMAKE_SOURCE_DIR}/docs/operations.md ${pkg_out}/operations.md.gz)
dinerva_gzip(${pkg_src}/dinerva.1 ${pkg_out}/dinerva.1.gz)
dinerva_gzip(${pkg_src}/dinerva.conf.5 ${pkg_out}/dinerva.conf.5.gz)
set(tool_man_pages)
foreach(program ${tool_programs})
  # A program without its page is still packaged; lintian then warns (no-manual-page).
  if(EXISTS ${pkg_src}/${program}.1)
    dinerva_gzip(${pkg_src}/${program}.1 ${pkg_out}/${program}.1.gz)
    list(APPEND tool_man_pages ${pkg_out}/${program}.1.gz)
  endif()
endforeach()

# The server.
install(TARGETS dinerva RUNTIME DESTINATION bin COMPONENT server)
install(FILES ${pkg_src}/dinerva.service DESTINATION lib/systemd/system COMPONENT server)
install(FILES ${pkg_out}/dinerva.1.gz DESTINATION share/man/man1 COMPONENT server)
install(FILES ${pkg_out}/dinerva.conf.5.gz DESTINATION share/man/man5 COMPONENT server)
install(FILES ${pkg_src}/Dinerva.ini DESTINATION share/dinerva COMPONENT server)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/demo/ DESTINATION share/dinerva/demo COMPONENT server)
# Prometheus alert rules and a Grafana dashboard for the server's /metrics.
install(FILES ${pkg_src}/monitoring/dinerva-alerts.yml ${pkg_src}/monitoring/dinerva-dashboard.json
        DESTINATION share/dinerva/monitoring COMPONENT server)
install(FILES ${pkg_src}/copyright ${pkg_out}/changelog.gz ${pkg_out}/README.md.gz
              ${pkg_out}/operations.md.gz
        DESTINATION share/doc/dinerva COMPONENT server)

# The simulators.
install(TARGETS ${tool_programs} RUNTIME DESTINATION bin COMPONENT tools)
install(FILES ${tool_man_pages} DESTINATION share/man/man1 COMPONENT tools)
install(FILES ${pkg_src}/copyright ${pkg_out}/changelog.gz
        DESTINATION share/doc/dinerva-tools COMPONENT tools)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dinerva)
set(CPACK_PACKAGE_VERSION ${deb_version})
set(CPACK_PACKAGE_VENDOR "Dinerva developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL server tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${DINERVA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME dinerva)
# The ODBC drivers are loaded by the driver manager at run time, so dpkg-shlibdeps cannot
# see them: the SQLite one serves the default guest message database the package sets up,
# PostgreSQL's a server.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser, libsqliteodbc")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "odbc-postgresql, dinerva-tools")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${pkg_src}/debian/postinst ${pkg_src}/debian/prerm ${pkg_src}/debian/postrm)
set(CPACK_DEBIAN_SERVER_DESCRIPTION
    "restaurant LAN server between waiters' tablets and the POS server
Dinerva downloads the central point-of-sale server's reference data, turns
it into menu files, prices and a menu archive for the waiters' tablets, and
takes the tablets' orders, waiter calls and messages to the POS server.
It runs as the systemd service dinerva under the system user dinerva, with
its settings, log and databases in /var/lib/dinerva.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME dinerva-tools)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "simulators of the Dinerva server's peers, for testing
dinerva-possim answers a Dinerva server as the central POS server would,
from a sample restaurant; dinerva-cardsim answers as the loyalty card
server would; dinerva-dornsim answers as the message server of the older
POS generation would; dinerva-tablet plays a waiter's tablet on the
command line.
These are test tools.")

include(CPack)
