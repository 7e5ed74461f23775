# Common settings for every area library.
add_library(qsql_deps INTERFACE)
target_link_libraries(qsql_deps INTERFACE
  OpenSSL::SSL OpenSSL::Crypto PkgConfig::RE2 PkgConfig::GMP
  nlohmann_json::nlohmann_json Threads::Threads ${CMAKE_DL_LIBS})
target_include_directories(qsql_deps INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
# libcurl's headers only: the library is opened on its first use
# (quendralsql/CurlLibrary.h).
target_include_directories(qsql_deps INTERFACE
  $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)

# qsql_area(NAME DIR...) : a static library over every .cpp/.c in the folders
# (not recursive unless the folder is given with /**).
function(qsql_area name)
  set(srcs)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND srcs ${found})
  endforeach()
  list(FILTER srcs EXCLUDE REGEX ".*/main\\.cpp$")
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC qsql_deps)
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
                                           VISIBILITY_INLINES_HIDDEN ON)
endfunction()
