# cmake -DPROBE=<case> -DSOURCE=<probe tree> -DBINARY=<folder> -DCMAKE_DIR=<cmake/>
#       -DGENERATOR=<generator> -DCOMPILER=<C++ compiler> -P run.cmake
# Configures the probe tree for one case (and builds it for "include"); the test reads the output.
file(REMOVE_RECURSE "${BINARY}")
set(_defines "")
if(PROBE STREQUAL "include")
  set(_defines "-DCMAKE_CXX_FLAGS=-DVELKO_PROBE_INCLUDE_ENGINE")
endif()
if(PROBE STREQUAL "allowed" OR PROBE STREQUAL "listed_engine")
  list(APPEND _defines "-DVELKO_PROBE_ALLOWED=velko_probe_free")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BINARY}" -G "${GENERATOR}"
                        -DCMAKE_CXX_COMPILER=${COMPILER} -DVELKO_PROBE=${PROBE}
                        -DVELKO_CMAKE_DIR=${CMAKE_DIR} ${_defines}
                RESULT_VARIABLE _configured)
if(_configured EQUAL 0)
  message("probe configured")
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BINARY}" RESULT_VARIABLE _built)
  if(_built EQUAL 0)
    message("probe built")
  endif()
endif()
file(REMOVE_RECURSE "${BINARY}")
