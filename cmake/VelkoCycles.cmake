# The libraries form a graph without a cycle: a library never reaches itself through the
# libraries it links. Layers (Velko.cmake) order the top-level folders; this check orders the
# libraries inside a layer, where nothing else would stop two of them from linking each other
# (and then every change to one rebuilds and retests the other, and neither can be understood
# alone).
#
# velko_check_cycles() runs after every folder was added: it walks the links between the
# targets named velko_* (test binaries, velko_*_tests, are leaves and left out), stops the
# configuration on a ring and names each one found:
#
#      library cycle: velko_a -> velko_b -> velko_a
#
# and writes the graph, one "velko_a -> velko_b" line per direct link, to
# <build>/velko-library-graph.txt (the library_graph test prints it).
#
# VELKO_CYCLE_EXEMPT (a list of libraries) leaves out the links among those libraries only; a
# ring through any other library still stops the configuration.

# <out> = every target defined in <dir> and the folders below it.
function(_velko_targets_below out dir)
  get_property(_targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS _subdirs)
    _velko_targets_below(_more "${sub}")
    list(APPEND _targets ${_more})
  endforeach()
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()

function(_velko_is_library out name)
  if(name MATCHES "^velko_" AND NOT name MATCHES "_tests$" AND TARGET "${name}")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# <out> = the velko_* libraries <target> links directly, sorted, each once.
function(_velko_library_links out target)
  set(_deps)
  get_target_property(_type ${target} TYPE)
  set(_props INTERFACE_LINK_LIBRARIES)
  if(NOT _type STREQUAL "INTERFACE_LIBRARY")
    list(APPEND _props LINK_LIBRARIES)
  endif()
  foreach(prop IN LISTS _props)
    get_target_property(_links ${target} ${prop})
    if(NOT _links)
      continue()
    endif()
    foreach(dep IN LISTS _links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
      _velko_is_library(_lib "${dep}")
      if(_lib AND NOT dep STREQUAL target)
        list(APPEND _deps ${dep})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES _deps)
  list(SORT _deps)
  set(${out} ${_deps} PARENT_SCOPE)
endfunction()

# Depth-first walk; the path from the walk's start is kept in _VELKO_CYCLE_PATH, a library's
# state in _VELKO_CYCLE_STATE_<name> (1: on the path, 2: done). A link back to a library on the
# path closes a ring.
function(_velko_cycle_visit target)
  set_property(GLOBAL PROPERTY _VELKO_CYCLE_STATE_${target} 1)
  set_property(GLOBAL APPEND PROPERTY _VELKO_CYCLE_PATH ${target})
  _velko_library_links(_deps ${target})
  foreach(dep IN LISTS _deps)
    if(target IN_LIST VELKO_CYCLE_EXEMPT AND dep IN_LIST VELKO_CYCLE_EXEMPT)
      continue()
    endif()
    get_property(_state GLOBAL PROPERTY _VELKO_CYCLE_STATE_${dep})
    if(_state STREQUAL "1")
      get_property(_path GLOBAL PROPERTY _VELKO_CYCLE_PATH)
      list(FIND _path ${dep} _from)
      list(SUBLIST _path ${_from} -1 _ring)
      list(APPEND _ring ${dep})
      list(JOIN _ring " -> " _text)
      set_property(GLOBAL APPEND PROPERTY _VELKO_CYCLE_RINGS "${_text}")
    elseif(NOT _state)
      _velko_cycle_visit(${dep})
    endif()
  endforeach()
  get_property(_path GLOBAL PROPERTY _VELKO_CYCLE_PATH)
  list(POP_BACK _path)
  set_property(GLOBAL PROPERTY _VELKO_CYCLE_PATH "${_path}")
  set_property(GLOBAL PROPERTY _VELKO_CYCLE_STATE_${target} 2)
endfunction()

function(velko_check_cycles)
  _velko_targets_below(_all "${CMAKE_SOURCE_DIR}")
  set(_libraries)
  foreach(t IN LISTS _all)
    _velko_is_library(_lib "${t}")
    if(_lib)
      list(APPEND _libraries ${t})
    endif()
  endforeach()
  list(SORT _libraries)

  set_property(GLOBAL PROPERTY _VELKO_CYCLE_RINGS "")
  set_property(GLOBAL PROPERTY _VELKO_CYCLE_PATH "")
  foreach(t IN LISTS _libraries)
    get_property(_state GLOBAL PROPERTY _VELKO_CYCLE_STATE_${t})
    if(NOT _state)
      _velko_cycle_visit(${t})
    endif()
  endforeach()

  get_property(_rings GLOBAL PROPERTY _VELKO_CYCLE_RINGS)
  if(_rings)
    list(REMOVE_DUPLICATES _rings)
    # Indented lines are printed as they are (CMake wraps the others).
    set(_text "")
    foreach(ring IN LISTS _rings)
      string(APPEND _text " library cycle: ${ring}\n")
    endforeach()
    message(FATAL_ERROR "${_text}\nA library must not reach itself through the libraries it links: break the "
                        "ring with an interface in the lower library (Agent/shell/services for modules), or "
                        "merge what cannot live apart.")
  endif()
  set(_graph "")
  set(_count 0)
  foreach(t IN LISTS _libraries)
    _velko_library_links(_deps ${t})
    foreach(dep IN LISTS _deps)
      string(APPEND _graph "${t} -> ${dep}\n")
      math(EXPR _count "${_count} + 1")
    endforeach()
  endforeach()
  list(LENGTH _libraries _n)
  set(_exempt "")
  if(VELKO_CYCLE_EXEMPT)
    list(JOIN VELKO_CYCLE_EXEMPT " " _names)
    set(_exempt "links among these libraries not checked (temporary exemption): ${_names}\n")
  endif()
  file(WRITE "${CMAKE_BINARY_DIR}/velko-library-graph.txt"
       "velko_* library graph: ${_n} libraries, ${_count} direct links, no cycle\n${_exempt}${_graph}")
endfunction()

# <out> = the velko_* libraries <target> links, directly or through others, each once.
function(velko_linked_libraries out target)
  set(_seen)
  set(_todo ${target})
  while(_todo)
    list(POP_FRONT _todo _t)
    _velko_library_links(_deps ${_t})
    foreach(dep IN LISTS _deps)
      if(NOT dep IN_LIST _seen)
        list(APPEND _seen ${dep})
        list(APPEND _todo ${dep})
      endif()
    endforeach()
  endwhile()
  list(SORT _seen)
  set(${out} ${_seen} PARENT_SCOPE)
endfunction()
