# The Debian packages, as Debian splits a library: cpack (or cpack -G DEB) in a build
# configured with -DCMAKE_INSTALL_PREFIX=/usr gives
#   libhalvedo1           libHalvedo.so.1, named after its soname
#   libhalvedo-dev        what a host is built with: headers, libHalvedo.so, .pc, CMake package
#   halvedo-tools         halvedo-send and halvedo-try with their manual pages
#   libapi-com-reference  the reference libapi_com.so, packaged as a device vendor packages
#                         its own (docs/integrating.md, "Packaging a device's libapi_com.so")
# Each with its copyright and changelog in /usr/share/doc/PACKAGE. Linux only.
# Who answers for the packages: a distribution or vendor that ships them names itself.
set(HALVEDO_MAINTAINER "the Halvedo developers <halvedo@example.org>"
  CACHE STRING "The Maintainer of the Debian packages, NAME <ADDRESS>")
set(debian_doc ${CMAKE_CURRENT_BINARY_DIR}/debian)
add_custom_command(OUTPUT ${debian_doc}/changelog.gz ${debian_doc}/copyright
  COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${PROJECT_SOURCE_DIR}/CHANGELOG.md -DLICENSE=${PROJECT_SOURCE_DIR}/LICENSE
    -DMAINTAINER=${HALVEDO_MAINTAINER} -DOUT=${debian_doc} -P ${CMAKE_CURRENT_SOURCE_DIR}/debian_doc.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/LICENSE debian_doc.cmake
    ${PROJECT_SOURCE_DIR}/cmake/release.cmake VERBATIM)
add_custom_target(debian_doc ALL DEPENDS ${debian_doc}/changelog.gz)

set(version ${PROJECT_VERSION})
set(package_runtime libhalvedo${PROJECT_VERSION_MAJOR})
set(package_development libhalvedo-dev)
set(package_tools halvedo-tools)
set(package_reference libapi-com-reference)
foreach(component runtime development tools reference)
  string(TOUPPER ${component} COMPONENT)
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package_${component}})
  install(FILES ${debian_doc}/changelog.gz ${debian_doc}/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package_${component}} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# What every consumer of libHalvedo.so.1 needs is a libapi_com.so on the loader's path: the
# virtual package libapi-com, which the device's package provides (and conflicts with, so that
# there is one). Linking a host needs one too, for the linker's check of com_send.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libapi-com")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
configure_file(debian/libhalvedo.symbols.in ${debian_doc}/runtime/symbols @ONLY)
configure_file(debian/libhalvedo.shlibs.in ${debian_doc}/runtime/shlibs @ONLY)
configure_file(debian/triggers ${debian_doc}/runtime/triggers COPYONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${debian_doc}/runtime/symbols ${debian_doc}/runtime/shlibs
  ${debian_doc}/runtime/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Halvedo: prints lines of text through a serial port
Halvedo is a small library with which a host program prints lines of text
through a serial (COM) port. Its one function, ComSend_Str, frames a text as
one line (CR LF, the text and 160 spaces) and hands it to com_send of the
device's communications library, libapi_com.so.
.
This package holds the run-time library, libHalvedo.so.1.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${package_runtime} (= ${version}), libapi-com")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "Halvedo: prints lines of text through a serial port (development files)
Halvedo is a small library with which a host program prints lines of text
through a serial (COM) port, through the device's libapi_com.so.
.
This package holds what a host is built with: halvedo.h, libHalvedo.so,
the pkg-config file halvedo.pc and the CMake package Halvedo.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${package_runtime} (= ${version})")  # loaded at run time
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "Halvedo: sends lines of text through a serial port from the command line
halvedo-send loads the Halvedo library as a host program does and sends each
of its arguments, or each line of its standard input, as one line through
the device's libapi_com.so; halvedo-try runs it beside the reference one.")

# The reference libapi_com.so, packaged as the guide tells a device vendor to: provides and
# conflicts with libapi-com, the ldconfig trigger, and lintian told why its soname carries no
# version (the overrides file).
set(CPACK_DEBIAN_REFERENCE_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_REFERENCE_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_REFERENCE_PACKAGE_PROVIDES libapi-com)
set(CPACK_DEBIAN_REFERENCE_PACKAGE_CONFLICTS libapi-com)
set(CPACK_DEBIAN_REFERENCE_PACKAGE_REPLACES libapi-com)
configure_file(debian/triggers ${debian_doc}/reference/triggers COPYONLY)
set(CPACK_DEBIAN_REFERENCE_PACKAGE_CONTROL_EXTRA ${debian_doc}/reference/triggers)
install(FILES debian/libapi-com-reference.lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
  RENAME ${package_reference} COMPONENT reference EXCLUDE_FROM_ALL)
set(CPACK_DEBIAN_REFERENCE_DESCRIPTION "Halvedo: the reference communications library, libapi_com.so
The reference libapi_com.so writes each line Halvedo hands it to the serial
port API_COM_PORT names, or to standard output when it names none. It stands
in for a device's own libapi_com.so, for trying Halvedo out, and shows how a
device's package provides libapi-com.")

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tools reference)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_VERSION ${version})
set(CPACK_PACKAGE_CONTACT "${HALVEDO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HALVEDO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src/link-only)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
# CPack calls ldconfig from postinst and postrm scripts of its own; the trigger is what Debian
# wants, so the packages are made again without those scripts.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/debian/drop_ldconfig_scripts.cmake)
include(CPack)
