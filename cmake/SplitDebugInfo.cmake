# Run by `cmake --install` after the library is copied: moves its debug
# information into .debug/<library>.debug beside it, where debuggers look for
# the file the library's debug link names, and leaves the library stripped of
# it. The symbol table stays in the library: the call-stack lines of error
# texts name functions from it.
#
# Input: QSQL_INSTALLED_LIBRARY (the installed file, DESTDIR included),
# QSQL_OBJCOPY, QSQL_READELF.
get_filename_component(dir "${QSQL_INSTALLED_LIBRARY}" DIRECTORY)
get_filename_component(name "${QSQL_INSTALLED_LIBRARY}" NAME)
set(debug_file "${dir}/.debug/${name}.debug")

execute_process(COMMAND "${QSQL_READELF}" -S -W "${QSQL_INSTALLED_LIBRARY}"
                OUTPUT_VARIABLE sections RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read the sections of ${QSQL_INSTALLED_LIBRARY}")
endif()
if(NOT sections MATCHES "\\.debug_info")
  # Already stripped (a library the installation left as it was): keep the
  # debug file made then.
  return()
endif()

file(MAKE_DIRECTORY "${dir}/.debug")
message(STATUS "Installing: ${debug_file}")
execute_process(COMMAND "${QSQL_OBJCOPY}" --only-keep-debug "${QSQL_INSTALLED_LIBRARY}"
                        "${debug_file}"
                RESULT_VARIABLE rc)
if(rc EQUAL 0)
  file(CHMOD "${debug_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  # The link names the file and its checksum; run from the library's folder so
  # the name is the one objcopy looks up there.
  execute_process(COMMAND "${QSQL_OBJCOPY}" --strip-debug --add-gnu-debuglink=.debug/${name}.debug
                          "${name}"
                  WORKING_DIRECTORY "${dir}" RESULT_VARIABLE rc)
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot split the debug information of ${QSQL_INSTALLED_LIBRARY}")
endif()
