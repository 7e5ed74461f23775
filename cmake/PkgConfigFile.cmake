# The pkg-config file, relocatable: its prefix is found from the folder the file
# is in (${pcfiledir}), which is <libdir>/pkgconfig, by going up as many levels
# as the library folder has (one for lib, two for lib/x86_64-linux-gnu). A
# library or header folder given as an absolute path is written as it is.
#
#   quendral_pkg_config_file(<output> <libdir> <includedir>)
function(quendral_pkg_config_file sOutput sLibDir sIncludeDir)
  if(IS_ABSOLUTE "${sLibDir}")
    set(QSQL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    set(QSQL_PC_LIBDIR "${sLibDir}")
  else()
    cmake_path(NORMAL_PATH sLibDir)
    string(REGEX REPLACE "/$" "" sLibDir "${sLibDir}")
    set(QSQL_PC_PREFIX "\${pcfiledir}/..")
    string(REPLACE "/" ";" lLevels "${sLibDir}")
    foreach(sLevel IN LISTS lLevels)
      string(APPEND QSQL_PC_PREFIX "/..")
    endforeach()
    set(QSQL_PC_LIBDIR "\${prefix}/${sLibDir}")
  endif()
  if(IS_ABSOLUTE "${sIncludeDir}")
    set(QSQL_PC_INCLUDEDIR "${sIncludeDir}")
  else()
    set(QSQL_PC_INCLUDEDIR "\${prefix}/${sIncludeDir}")
  endif()
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/quendralsql.pc.in ${sOutput} @ONLY)
endfunction()
