# The libraries the shared library needs when it is loaded: libcurl is not one
# of them (it is opened on its first use, with the TLS, LDAP and PKCS#11
# libraries it brings), so a process that only runs SQL does not map them.
execute_process(COMMAND objdump -p ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${out}")
if(NOT needed)
  message(FATAL_ERROR "objdump lists no needed library of ${LIBRARY}")
endif()
foreach(entry IN LISTS needed)
  if(entry MATCHES "libcurl|libldap|libgnutls")
    message(FATAL_ERROR "the library needs ${entry} at load time")
  endif()
endforeach()
message(STATUS "load-time libraries: ${needed}")
