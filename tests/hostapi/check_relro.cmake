# The shared library is linked with full RELRO: its relocations are all
# resolved when it is loaded (BIND_NOW, or NOW among the dynamic flags), and
# the segment that holds them, the global offset table included, is made
# read-only after that (a GNU_RELRO program header).
execute_process(COMMAND readelf -d -W ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d failed on ${LIBRARY}")
endif()
if(NOT dynamic MATCHES "\\(BIND_NOW\\)" AND NOT dynamic MATCHES "\\(FLAGS(_1)?\\)[^\n]*[ :]NOW")
  message(FATAL_ERROR "${LIBRARY} is not linked with -z now: its dynamic section has "
                      "neither BIND_NOW nor the NOW flag")
endif()
execute_process(COMMAND readelf -l -W ${LIBRARY} OUTPUT_VARIABLE segments RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -l failed on ${LIBRARY}")
endif()
if(NOT segments MATCHES "GNU_RELRO")
  message(FATAL_ERROR "${LIBRARY} is not linked with -z relro: no GNU_RELRO segment")
endif()
string(REGEX MATCHALL "\\((BIND_NOW|FLAGS|FLAGS_1)\\)[^\n]*" flags "${dynamic}")
message(STATUS "full RELRO: GNU_RELRO segment; ${flags}")
