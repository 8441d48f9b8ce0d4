# The Debian packages, made by `cpack -G DEB` in a build directory (or the
# `package` target): what `cmake --install` lays out, under /usr, split as a
# distribution splits it. btron-tools holds the programs, their man pages
# and documents (the `programs` component); btron-tools-dev the library for
# other programs: static libraries, headers, CMake package and .pc file
# (`dev`).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "btron-tools maintainers <btron-tools@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "prepare BTRON files on a POSIX host (vostic, ruvolt, btfdump)")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${PROJECT_NAME}-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies are read off the programs by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Each package's description: its summary line, then the long text.
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "prepare BTRON files on a POSIX host (vostic, ruvolt, btfdump)
vostic writes a BTF file: numbered BTRON files made of typed records,
built from host files and links, with nested BTF files merged behind the
first entry and renumbered, the records stored plainly or compacted.

ruvolt compresses host files in place into compressed record files, and
leaves every file that would not shrink enough untouched.

btfdump lists, tests and extracts both kinds of file on the host.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "BTRON file formats and compression engine (static library)
The library of btron-tools for other programs that read or write BTF files
and compressed record files: byte order, the BTF layout and its rules,
TRON-code names, the record file header, and the deterministic
sliding-window compressor with its stream reader.

Static libraries and C++20 headers, found by CMake as
find_package(btron-tools) (targets btron::format and btron::compress)
or by pkg-config as btron-tools.")
# CPack would put one summary shared by all packages before each of them;
# the descriptions above carry their own (cmake/cpack-project.cmake).
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-project.cmake)
# Debian keeps man pages and changelogs compressed.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb-compress.cmake)
include(CPack)
