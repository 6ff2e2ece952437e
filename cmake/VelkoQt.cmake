# Qt 6 for the desktop programs (client/). Only client/ libraries and their tests use Qt; the agent
# never links it.
#
#   velko_qt(<library> COMPONENTS Core Widgets DBus ...)
#
# after velko_library(<library> ...) in the same folder: links the components publicly, runs moc
# on the library's and its tests' sources, and keeps the test binary off the shared precompiled
# headers (Qt's targets add -fPIC, which a header compiled without it refuses).
function(velko_qt target)
  cmake_parse_arguments(ARG "" "" "COMPONENTS" ${ARGN})
  if(NOT ARG_COMPONENTS)
    set(ARG_COMPONENTS Core)
  endif()
  find_package(Qt6 6.4 REQUIRED COMPONENTS ${ARG_COMPONENTS})
  set(_qt)
  foreach(c IN LISTS ARG_COMPONENTS)
    list(APPEND _qt Qt6::${c})
  endforeach()
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${target} INTERFACE ${_qt})
  else()
    target_link_libraries(${target} PUBLIC ${_qt})
    set_target_properties(${target} PROPERTIES AUTOMOC ON)
  endif()
  if(TARGET ${target}_tests)
    set_target_properties(${target}_tests PROPERTIES AUTOMOC ON DISABLE_PRECOMPILE_HEADERS ON VELKO_QT ON)
  endif()
endfunction()
