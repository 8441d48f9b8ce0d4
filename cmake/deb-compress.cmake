# Run by CPack on the staged tree before the .deb is made: Debian keeps man
# pages and the upstream changelog compressed (gzip -9n, so the same input
# gives the same bytes), the changelog as changelog.gz.
# Each package is staged in a folder of its own under the root.
set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
file(GLOB_RECURSE staged LIST_DIRECTORIES false ${root}/*)
set(pages ${staged})
list(FILTER pages INCLUDE REGEX "/share/man/man[1-9]/[^/]+\\.[1-9]$")
set(changelogs ${staged})
list(FILTER changelogs INCLUDE REGEX "/share/doc/[^/]+/CHANGELOG\\.md$")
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
