# The Debian package, made by `cpack -G DEB` in a build directory (or the
# `package` target): what `cmake --install` lays out, under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "btron-tools maintainers <btron-tools@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "prepare BTRON files on a POSIX host (vostic, ruvolt, btfdump)")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies are read off the programs by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The long description; CPack puts the summary before it and marks the
# empty lines as Debian does.
set(CPACK_PACKAGE_DESCRIPTION "vostic writes a BTF file: numbered BTRON files made of typed records,
built from host files and links, with nested BTF files merged behind the
first entry and renumbered, the records stored plainly or compacted.

ruvolt compresses host files in place into compressed record files, and
leaves every file that would not shrink enough untouched.

btfdump lists, tests and extracts both kinds of file on the host.")
# Debian keeps man pages and changelogs compressed.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb-compress.cmake)
include(CPack)
