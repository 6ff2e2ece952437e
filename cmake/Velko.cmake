# Layers. The first folder of a path is its layer:
#
#     platform  <-  common  <-  Agent                   tests, bench, fuzz: may use every layer
#     platform  <-  common  <-  client    (and the few agent libraries VELKO_CLIENT_AGENT_LIBRARIES names)
#
# and tests/support (the shared test support) sits just above platform: built from platform
# only, so the tests of every layer can use it.
#
# Headers are included by their path from the source root ("common/base/RefCounted.h"), but the
# source root itself is never on the include path. Each layer has an include root of its own in
# the build tree, build/include/<layer>/, holding one link <layer> -> <source>/<layer>. A
# library made by velko_library exports only its own layer's root; the roots of the layers below
# come with the libraries it links. So an include that reaches up a layer ("common/" including
# "Agent/...", a test of "platform/" including "common/...") finds no file and fails to compile
# (tests/layers checks this), and linking a library of a higher layer stops the configuration
# (velko_check_layers). A test binary sees what its library sees plus tests/support.
#
# A new folder needs nothing more than its CMakeLists.txt calling velko_library(...): the layer
# comes from the folder's path. A new top-level folder must be given its rank here.
include(VelkoCycles)

set(VELKO_LAYER_RANKS platform=10 tests/support=15 common=20 Agent=30 client=40 tests=90 bench=90 fuzz=90)

# <out_layer> = the layer of <folder> (relative to the source root): the longest entry of
# VELKO_LAYER_RANKS that is the folder or one of its parents; <out_rank> = its rank.
function(velko_layer_of out_layer out_rank folder)
  set(_best "")
  foreach(entry IN LISTS VELKO_LAYER_RANKS)
    string(REGEX MATCH "^([^=]+)=([0-9]+)$" _ "${entry}")
    set(_key "${CMAKE_MATCH_1}")
    set(_r "${CMAKE_MATCH_2}")
    string(LENGTH "${_key}" _len)
    string(LENGTH "${_best}" _bestlen)
    if((folder STREQUAL _key OR folder MATCHES "^${_key}/") AND _len GREATER _bestlen)
      set(_best "${_key}")
      set(_bestrank "${_r}")
    endif()
  endforeach()
  if(_best STREQUAL "")
    message(FATAL_ERROR "Folder '${folder}/' is in no layer: give it a rank in VELKO_LAYER_RANKS (cmake/Velko.cmake)")
  endif()
  set(${out_layer} "${_best}" PARENT_SCOPE)
  set(${out_rank} "${_bestrank}" PARENT_SCOPE)
endfunction()

# Gives <target> the include root of the calling folder's layer (<scope>: PUBLIC, PRIVATE or
# INTERFACE) and records its layer for velko_check_layers. velko_library does this for its
# library; executables made directly (benchmarks, helper programs) call it themselves.
function(velko_layer_includes target scope)
  file(RELATIVE_PATH _folder "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  velko_layer_of(_layer _rank "${_folder}")
  string(REPLACE "/" "_" _rootname "${_layer}")
  set(_root "${CMAKE_BINARY_DIR}/include/${_rootname}")
  set(_target "")
  if(IS_SYMLINK "${_root}/${_layer}")
    file(READ_SYMLINK "${_root}/${_layer}" _target)
  endif()
  if(NOT _target STREQUAL "${CMAKE_SOURCE_DIR}/${_layer}")
    get_filename_component(_parent "${_root}/${_layer}" DIRECTORY)
    file(MAKE_DIRECTORY "${_parent}")
    file(REMOVE "${_root}/${_layer}")
    file(CREATE_LINK "${CMAKE_SOURCE_DIR}/${_layer}" "${_root}/${_layer}" SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} "${_root}")
  set_property(TARGET ${target} PROPERTY VELKO_LAYER "${_layer}")
  set_property(TARGET ${target} PROPERTY VELKO_RANK "${_rank}")
  set_property(GLOBAL APPEND PROPERTY VELKO_LAYERED_TARGETS ${target})
endfunction()

# The desktop programs (client/) are not ranked above the agent: they link platform/, common/
# (the contract library with it) and, of the agent's libraries, only those named here, each of
# which reaches nothing of the agent but others named here (no engine, session, shell, module or
# app library). velko_check_layers stops the configuration on any other link. Named now: the
# permission violation list the programs show and send back (with the sync kinds and the colon
# text form it is made of) and the support of the import database they write.
set(VELKO_CLIENT_AGENT_LIBRARIES velko_synccommon velko_syncencoding velko_syncperms velko_syncimport)
set(VELKO_CLIENT_LAYERS platform common client)

# Called once after every folder was added: no target links a library of a layer above its own
# (the link would bring that layer's include root along), and a target of client/ links only
# what VELKO_CLIENT_AGENT_LIBRARIES allows. Test binaries may also link the shared test support.
function(velko_check_layers)
  get_property(_targets GLOBAL PROPERTY VELKO_LAYERED_TARGETS)
  set(_refused "")
  foreach(lib IN LISTS VELKO_CLIENT_AGENT_LIBRARIES)
    if(NOT TARGET "${lib}")
      string(APPEND _refused " ${lib}, named in VELKO_CLIENT_AGENT_LIBRARIES, is no library\n")
      continue()
    endif()
    velko_linked_libraries(_reached ${lib})
    foreach(dep IN LISTS _reached)
      get_target_property(_deplayer "${dep}" VELKO_LAYER)
      if(NOT _deplayer IN_LIST VELKO_CLIENT_LAYERS AND NOT dep IN_LIST VELKO_CLIENT_AGENT_LIBRARIES)
        string(APPEND _refused " ${lib}, named in VELKO_CLIENT_AGENT_LIBRARIES, reaches ${dep} (${_deplayer}/)\n")
      endif()
    endforeach()
  endforeach()
  foreach(t IN LISTS _targets)
    get_target_property(_layer ${t} VELKO_LAYER)
    get_target_property(_rank ${t} VELKO_RANK)
    get_target_property(_links ${t} LINK_LIBRARIES)
    get_target_property(_ilinks ${t} INTERFACE_LINK_LIBRARIES)
    set(_deps ${_links} ${_ilinks})
    list(REMOVE_DUPLICATES _deps)
    foreach(dep IN LISTS _deps)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
      if(NOT TARGET "${dep}")
        continue()
      endif()
      get_target_property(_deprank "${dep}" VELKO_RANK)
      get_target_property(_deplayer "${dep}" VELKO_LAYER)
      if(_layer STREQUAL "client")
        if(_deplayer AND NOT _deplayer IN_LIST VELKO_CLIENT_LAYERS AND NOT dep IN_LIST VELKO_CLIENT_AGENT_LIBRARIES
           AND NOT (_deplayer STREQUAL "tests/support" AND t MATCHES "_tests$"))
          string(APPEND _refused " ${t} (client/) links ${dep} (${_deplayer}/)\n")
        endif()
      elseif(_deprank AND _deprank GREATER _rank)
        message(FATAL_ERROR "${t} (${_layer}/) links ${dep} (${_deplayer}/): a layer may use only the layers below it")
      endif()
    endforeach()
  endforeach()
  if(_refused)
    # Indented lines are printed as they are (CMake wraps the others).
    message(FATAL_ERROR "${_refused}\nThe desktop programs link platform/, common/ and the agent libraries named in "
                        "VELKO_CLIENT_AGENT_LIBRARIES (cmake/Velko.cmake), which reach no engine, session, shell, "
                        "module or app library.")
  endif()
endfunction()

option(VELKO_UNITY_BUILD "Compile each library's sources in batches (unity build)" ON)
option(VELKO_UNITY_BUILD_TESTS "Compile each test binary's sources in batches (unity build)" ON)

# Sources compiled in one batch share one translation unit: a name a source keeps to itself (an
# anonymous namespace, static) must be unique among the sources of its target. GCC takes a source
# included into the batch for a header, and a class of it with a member of a type from that
# source's anonymous namespace for an ODR hazard it is not: the warning is off for batches.
#
# The batches are written here rather than by CMake's UNITY_BUILD, whose batch files include each
# source by its absolute path: a clone in another folder then gets other batch files, and the
# compiler cache (scripts/ccache-env.sh) misses every batch of a fresh clone, as CI's is. These
# include each source by its path from the batch file's folder, which is the same in every clone
# with the same build folder under it.
function(velko_unity target)
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  # At the end of the top folder, when every folder has added its sources (a library may take
  # sources from folders added after its own). A deferred call reads its arguments' variables when
  # it runs: the name goes in as a literal.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _velko_unity_batches [[${target}]])")
endfunction()

function(_velko_unity_batches target)
  get_target_property(_sources ${target} SOURCES)
  get_target_property(_source_dir ${target} SOURCE_DIR)
  get_target_property(_binary_dir ${target} BINARY_DIR)
  set(_unity_dir "${_binary_dir}/CMakeFiles/${target}.dir/VelkoUnity")
  set(_batched)
  set(_batch)
  set(_count 0)
  set(_written)
  foreach(_source IN LISTS _sources)
    if(NOT _source MATCHES "\\.cpp$")
      continue()
    endif()
    if(IS_ABSOLUTE "${_source}")
      set(_path "${_source}")
    else()
      set(_path "${_source_dir}/${_source}")
    endif()
    # Sources that must be compiled alone: excluded by hand, generated, or with options or
    # definitions of their own, which a batch would give to its other sources too. Source
    # properties belong to the target's folder.
    set(_alone OFF)
    foreach(_property SKIP_UNITY_BUILD_INCLUSION GENERATED HEADER_FILE_ONLY COMPILE_DEFINITIONS
                      COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(_value "${_path}" TARGET_DIRECTORY ${target} ${_property})
      if(_value)
        set(_alone ON)
      endif()
    endforeach()
    if(_alone)
      continue()
    endif()
    file(RELATIVE_PATH _relative "${_unity_dir}" "${_path}")
    string(APPEND _batch "#include \"${_relative}\"\n")
    list(APPEND _batched "${_path}")
    math(EXPR _count "${_count} + 1")
    if(_count EQUAL 8)
      list(LENGTH _written _index)
      file(CONFIGURE OUTPUT "${_unity_dir}/unity_${_index}.cpp" CONTENT "${_batch}" @ONLY)
      list(APPEND _written "${_unity_dir}/unity_${_index}.cpp")
      set(_batch)
      set(_count 0)
    endif()
  endforeach()
  if(_batch)
    list(LENGTH _written _index)
    file(CONFIGURE OUTPUT "${_unity_dir}/unity_${_index}.cpp" CONTENT "${_batch}" @ONLY)
    list(APPEND _written "${_unity_dir}/unity_${_index}.cpp")
  endif()
  if(_batched)
    set_source_files_properties(${_batched} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE ${_written})
  endif()
endfunction()

# velko_library(<name> [DEPS <targets/libs>...] [PKG <pkg-config modules>...] [TEST_DEPS ...])
#   Builds every *.cpp of the calling folder except *_test.cpp into a static library <name>
#   (an interface library when the folder has headers only), and every *_test.cpp into one test
#   binary <name>_tests registered with CTest. The library exports its layer's include root;
#   the test binary sees what the library sees plus the shared test support (tests/support).
#
#   With PART_OF <library>, the folder is part of a library made by velko_library in a folder
#   added earlier (folders whose code cannot live apart, say so in docs/ARCHITECTURE.md): its
#   sources and DEPS go into <library>, and <name> only names the folder's test binary
#   <name>_tests, which links <library>. Both folders must be of one layer.
function(velko_library name)
  cmake_parse_arguments(ARG "" "PART_OF" "DEPS;PKG;TEST_DEPS" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  file(GLOB _tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  set(_srcs ${_all})
  if(_tests)
    list(REMOVE_ITEM _srcs ${_tests})
  endif()
  set(_pkgtargets)
  foreach(p IN LISTS ARG_PKG)
    string(MAKE_C_IDENTIFIER "${p}" _id)
    if(NOT TARGET PkgConfig::${_id})
      pkg_check_modules(${_id} REQUIRED IMPORTED_TARGET GLOBAL ${p})
    endif()
    list(APPEND _pkgtargets PkgConfig::${_id})
  endforeach()
  set(_lib ${name})
  # The folder's library, for the include check (tests/layers).
  file(RELATIVE_PATH _libfolder "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  if(ARG_PART_OF)
    set(_lib ${ARG_PART_OF})
    file(RELATIVE_PATH _folder "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
    velko_layer_of(_partlayer _partrank "${_folder}")
    get_target_property(_liblayer ${_lib} VELKO_LAYER)
    if(NOT _partlayer STREQUAL _liblayer)
      message(FATAL_ERROR "${_folder}/ (${_partlayer}/) cannot be part of ${_lib} (${_liblayer}/)")
    endif()
    target_sources(${_lib} PRIVATE ${_srcs})
    target_link_libraries(${_lib} PUBLIC ${ARG_DEPS} ${_pkgtargets})
  elseif(_srcs)
    add_library(${name} STATIC ${_srcs})
    # Most of a library's compile time is its headers, parsed once per source file: a unity build
    # parses them once per batch.
    if(VELKO_UNITY_BUILD)
      velko_unity(${name})
    endif()
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${_pkgtargets} Threads::Threads)
    velko_layer_includes(${name} PUBLIC)
    # The fuzz targets (fuzz/) are built in the same build as the tests: the libraries carry
    # libFuzzer's coverage hooks, which the sanitizers' runtime answers in every other program.
    if(VELKO_BUILD_FUZZ)
      target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} ${_pkgtargets} Threads::Threads)
    velko_layer_includes(${name} INTERFACE)
  endif()
  set_property(GLOBAL APPEND PROPERTY VELKO_LIBRARY_FOLDERS "${_libfolder} ${_lib}")
  if(VELKO_BUILD_TESTS AND _tests)
    add_executable(${name}_tests ${_tests})
    target_link_libraries(${name}_tests PRIVATE ${_lib} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    get_target_property(_rank ${_lib} VELKO_RANK)
    get_target_property(_layer ${_lib} VELKO_LAYER)
    if(NOT name STREQUAL "velko_testsupport")
      target_link_libraries(${name}_tests PRIVATE velko_testsupport)
      if(_rank LESS 15)
        set(_rank 15)
      endif()
    endif()
    set_target_properties(${name}_tests PROPERTIES VELKO_LAYER "${_layer}" VELKO_RANK "${_rank}")
    # Every test runs in a process of its own, and most of an AddressSanitizer test binary's
    # start-up went to the dynamic loader applying its million relative relocations: linked at a
    # fixed address it starts in two thirds of the time. (ThreadSanitizer's gcc build gains
    # nothing.) Qt wants the programs that call it position independent: velko_qt sets VELKO_QT.
    if(VELKO_SANITIZE)
      target_link_options(${name}_tests PRIVATE $<$<NOT:$<BOOL:$<TARGET_PROPERTY:VELKO_QT>>>:-no-pie>)
    endif()
    set_property(GLOBAL APPEND PROPERTY VELKO_LAYERED_TARGETS ${name}_tests)
    # The test sources more so: GoogleTest's and GoogleMock's templates are instantiated once per
    # batch. A test stays a test of its own name (gtest_discover_tests lists the binary's tests).
    if(VELKO_UNITY_BUILD_TESTS)
      velko_unity(${name}_tests)
    endif()
    velko_test_pch(${name}_tests)
    if(NOT name IN_LIST VELKO_TSAN_SKIP)
      set_property(GLOBAL APPEND PROPERTY VELKO_TSAN_TARGETS ${name}_tests)
    endif()
    # Listing a sanitizer binary's tests takes seconds on a loaded machine; CMake's default bound
    # of 5 s would drop every test of the binary from the run.
    # One variable per property: the discovery script hands a list on as separate words, so a
    # second variable in ENVIRONMENT would silently become a property of its own.
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES ENVIRONMENT "VELKO_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                 ENVIRONMENT_MODIFICATION "TMPDIR=set:${VELKO_CC_TMP}"
                 FIXTURES_REQUIRED cc_tmp)
  endif()
endfunction()

# Precompiled headers of the test binaries: GoogleTest, GoogleMock and the standard headers most
# tests include, compiled once (velko_test_pch) and reused by every test binary. Reuse needs the
# same compiler options everywhere, hence -pthread for all (some binaries have it from their
# libraries' packages). With ccache, scripts/ccache-env.sh sets the sloppiness precompiled
# headers need; Clang's header carries no time stamp, so a cached one stays valid. A test file
# still includes what it uses: the build without (-DVELKO_TEST_PCH=OFF) must compile too.
option(VELKO_TEST_PCH "Precompile GoogleTest and the common standard headers for the test binaries" ON)
set(VELKO_TEST_PCH_HEADERS
  <gtest/gtest.h> <gmock/gmock.h>
  <algorithm> <atomic> <chrono> <functional> <map> <memory> <mutex> <optional> <random> <set>
  <sstream> <string> <thread> <vector>)
function(velko_test_pch target)
  if(NOT VELKO_TEST_PCH)
    return()
  endif()
  set(_options -pthread)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    list(APPEND _options "SHELL:-Xclang -fno-pch-timestamp")
  elseif(CMAKE_CXX_COMPILER_LAUNCHER)
    # GCC under ccache: the cache hashes the preprocessed text, which then names the header.
    list(APPEND _options -fpch-preprocess)
  endif()
  if(NOT TARGET velko_test_pch)
    set(_src "${CMAKE_BINARY_DIR}/velko_test_pch.cpp")
    if(NOT EXISTS "${_src}")
      file(WRITE "${_src}" "// The precompiled headers of the test binaries are made with this target.\n")
    endif()
    add_library(velko_test_pch OBJECT "${_src}")
    target_link_libraries(velko_test_pch PRIVATE GTest::gtest GTest::gmock)
    target_compile_options(velko_test_pch PRIVATE ${_options})
    target_precompile_headers(velko_test_pch PRIVATE ${VELKO_TEST_PCH_HEADERS})
  endif()
  target_compile_options(${target} PRIVATE ${_options})
  target_precompile_headers(${target} REUSE_FROM velko_test_pch)
endfunction()

# The ThreadSanitizer build (scripts/test-tsan.sh) builds the target velko_tsan: every test
# binary except those of the libraries below, whose tests start no thread of the project's, and
# the agent for the end-to-end suites. A new library's tests are in unless named here.
set(VELKO_TSAN_SKIP
  velko_clock velko_testsupport velko_text velko_data velko_system velko_bus velko_secrets velko_services
  velko_lfs velko_signatures velko_entropy velko_syncstore velko_syncencoding)
function(velko_define_tsan_target)
  get_property(_targets GLOBAL PROPERTY VELKO_TSAN_TARGETS)
  # The programs the end-to-end suites start: the agent, the supervision suite's driver, the tray
  # and the set-up program (a suite whose program is not built skips, which would hide it from
  # this stage). The desktop programs' other tools and windows have their threads tested here
  # through their libraries' tests.
  foreach(program zmrAgent velko_supervision_driver velko_standin_agent brimo-quillfen orsetta)
    if(TARGET ${program})
      list(APPEND _targets ${program})
    endif()
  endforeach()
  add_custom_target(velko_tsan)
  if(_targets)
    add_dependencies(velko_tsan ${_targets})
  endif()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL velko_define_tsan_target)
