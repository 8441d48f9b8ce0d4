# Run by CPack on the staged tree before the .deb is made: Debian keeps man
# pages and the upstream changelog compressed (gzip -9n, so the same input
# gives the same bytes), the changelog as changelog.gz.
set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
file(GLOB_RECURSE pages ${root}/*/share/man/man*/*.[1-9])
file(GLOB_RECURSE changelogs ${root}/*/share/doc/*/CHANGELOG.md)
foreach(log ${changelogs})
  get_filename_component(dir ${log} DIRECTORY)
  file(RENAME ${log} ${dir}/changelog)
  list(APPEND compress ${dir}/changelog)
endforeach()
foreach(file ${pages} ${compress})
  execute_process(COMMAND gzip -9n ${file} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip -9n ${file} failed")
  endif()
endforeach()
