# The library for other programs: the format library and the engine,
# installed as two static libraries with their public headers, a CMake
# package (find_package(btron-tools) gives btron::format and btron::compress)
# and a pkg-config file (btron-tools.pc). Everything here goes into the
# `dev` component, the btron-tools-dev package.
#
# Only the contracts are installed, named one by one: a header left out of
# these lists stays internal. The installed headers include each other by
# folder ("format/byteorder.h"), as the sources do, so consumers get
# include/btron-tools as their include directory and write
# #include <format/btf.h> and #include <compress/compress.h>.
set(BTRON_INCLUDE_SUBDIR btron-tools)
target_sources(format PUBLIC FILE_SET HEADERS
  BASE_DIRS ${PROJECT_SOURCE_DIR}
  FILES
    ${PROJECT_SOURCE_DIR}/format/btf.h
    ${PROJECT_SOURCE_DIR}/format/byteorder.h
    ${PROJECT_SOURCE_DIR}/format/recfile.h
    ${PROJECT_SOURCE_DIR}/format/tcode.h)
target_sources(compress PUBLIC FILE_SET HEADERS
  BASE_DIRS ${PROJECT_SOURCE_DIR}
  FILES
    ${PROJECT_SOURCE_DIR}/compress/compress.h
    ${PROJECT_SOURCE_DIR}/compress/decode.h)

foreach(lib format compress)
  # The headers need C++20 (std::span): a consumer's target gets it too.
  target_compile_features(${lib} PUBLIC cxx_std_20)
  # Also for a consumer's CMake older than 3.23, which ignores file sets.
  target_include_directories(${lib} INTERFACE
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/${BTRON_INCLUDE_SUBDIR}>)
  # libformat.a and libcompress.a would be too general a name in a lib
  # folder that other packages share.
  set_target_properties(${lib} PROPERTIES OUTPUT_NAME btron-${lib})
  # The same names for a project that builds this one as its subdirectory.
  add_library(btron::${lib} ALIAS ${lib})
endforeach()

set(BTRON_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${PROJECT_NAME})
# Whatever links them links them in the export too (format may come to use
# compress): the imported targets carry the same dependencies.
install(TARGETS format compress EXPORT btron-tools-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  FILE_SET HEADERS
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${BTRON_INCLUDE_SUBDIR}
    COMPONENT dev)
install(EXPORT btron-tools-targets NAMESPACE btron::
  FILE btron-tools-targets.cmake
  DESTINATION ${BTRON_CMAKE_DIR} COMPONENT dev)

include(CMakePackageConfigHelpers)
configure_package_config_file(cmake/btron-tools-config.cmake.in
  ${PROJECT_BINARY_DIR}/btron-tools-config.cmake
  INSTALL_DESTINATION ${BTRON_CMAKE_DIR})
# 1.x serves whoever asks for 1.0 to 1.x; 2.0 would not.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/btron-tools-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/btron-tools-config.cmake
  ${PROJECT_BINARY_DIR}/btron-tools-config-version.cmake
  DESTINATION ${BTRON_CMAKE_DIR} COMPONENT dev)

# The .pc file names the prefix that it is installed under: the one of
# `cmake --install --prefix`, or /usr in the Debian package (DESTDIR is
# not part of it). So the file is made at install time, from a copy of the
# template with everything else filled in now.
set(BTRON_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(BTRON_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
    set(BTRON_PC_${dir} ${CMAKE_INSTALL_${dir}})
  else()
    set(BTRON_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(BTRON_PC_FILE ${PROJECT_BINARY_DIR}/btron-tools.pc)
configure_file(cmake/btron-tools.pc.in ${BTRON_PC_FILE}.in @ONLY)
install(CODE "configure_file(\"${BTRON_PC_FILE}.in\" \"${BTRON_PC_FILE}\" @ONLY)" COMPONENT dev)
install(FILES ${BTRON_PC_FILE} DESTINATION ${BTRON_PC_DIR} COMPONENT dev)
