# lld links the sanitizer builds' large programs in well under half the time of ld.bfd.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld HA_HAVE_LLD)
if(HA_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/code_layout.cmake)

# A clean build spent half of a translation unit's compile time reading the same
# standard library headers (and GoogleTest in tests), and each test file compiled
# them again. HA_PCH: libraries share one precompiled header of the standard library,
# test programs (and the corpus replays they hold) one with GoogleTest added.
# HA_UNITY_BUILD: the sources of a library or test program compile in batches
# (ha_unity_skip names those that cannot share one; scripts/unity_skips.py finds them).
# ./test.sh (and so CI) turns both on; plain configurations keep them off, where a
# developer's compiler cache serves single sources better than batches.
option(HA_PCH "Shared precompiled standard library (and GoogleTest) headers" OFF)
option(HA_UNITY_BUILD "Compile the sources of a library or test program in batches" OFF)
if(HA_FUZZ)
  # libFuzzer builds (clang, one target at a time) keep plain compiles.
  set(HA_PCH OFF)
  set(HA_UNITY_BUILD OFF)
endif()
# 96 sources a batch, so that today each target is one batch: 16 took 8 % less CPU than 8
# for a clean sanitizer build, 32 another 7 % less than 16 (the libraries and tests of two
# programs, built side by side on one core each: 277 against 297 CPU seconds), and one
# batch instead of two or three 0.83 of the step seconds of the 14 targets of more than
# 32 sources (215 against 178; e2e_tests 39 against 24); a source's file-local names must
# not clash with another's of its target.
set(HA_UNITY_BATCH_SIZE 96 CACHE STRING "Sources per unity batch")
set(HA_STD_PCH <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib>
    <cstring> <filesystem> <fstream> <functional> <map> <memory> <mutex> <sstream> <string>
    <thread> <vector>)
if(HA_PCH)
  # Position-independent like every library of the tree (a precompiled header is only
  # used with the code model it was made for).
  add_library(ha_lib_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch_anchor.cpp)
  target_precompile_headers(ha_lib_pch PRIVATE ${HA_STD_PCH})
  # The same header position-independent for executables (-fPIE, not -fPIC): the
  # programs, simulators and test doubles (ha_program_pch).
  add_executable(ha_exe_pch ${CMAKE_CURRENT_LIST_DIR}/pch_main.cpp)
  target_precompile_headers(ha_exe_pch PRIVATE ${HA_STD_PCH})
endif()

# _ha_fast_compile(<target> <pch target>): the shared precompiled header and unity batches.
function(_ha_fast_compile target pch)
  if(HA_PCH)
    target_precompile_headers(${target} REUSE_FROM ${pch})
  endif()
  if(HA_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                                               UNITY_BUILD_BATCH_SIZE ${HA_UNITY_BATCH_SIZE})
    # A batch includes its sources, so GCC takes a test fixture in a source's anonymous
    # namespace for one from a header; each source is still its own file.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# ha_thread_safety(<targets...>): clang checks the lock annotations of the targets'
# own sources (mtk/thread_annotations.h); a finding fails the build with HA_WERROR.
# Every library has it (ha_library); tests and programs do not.
function(ha_thread_safety)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    foreach(_t ${ARGN})
      target_compile_options(${_t} PRIVATE -Wthread-safety)
    endforeach()
  endif()
endfunction()

# ha_unity_skip(<sources...>): sources compiled on their own in a unity build, because
# they define a file-local name (anonymous namespace, static, macro) that another
# source of their target defines too.
function(ha_unity_skip)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# ha_unity_batch(<target> <name> <sources...>): sources of the target that cannot share
# its batch (as with ha_unity_skip) but can share one of their own, <name>, which needs
# no file-local name twice either (the compile says so): compiled alone, each read the
# same headers and made the same instantiations again (service_tests: 26 to 28 CPU
# seconds of a clean sanitizer build, 19.5 in three batches). The target's other
# sources, those it has when this is called, stay in one batch (of any size).
function(ha_unity_batch target name)
  if(NOT HA_UNITY_BUILD OR NOT TARGET ${target})
    return()
  endif()
  set(_apart)
  foreach(_s ${ARGN})
    get_filename_component(_a ${_s} ABSOLUTE)
    list(APPEND _apart ${_a})
  endforeach()
  set_source_files_properties(${_apart} PROPERTIES UNITY_GROUP ${name})
  get_target_property(_mode ${target} UNITY_BUILD_MODE)
  if(NOT _mode STREQUAL "GROUP")
    # Every source not in a batch of its own joins the target's one batch.
    get_target_property(_sources ${target} SOURCES)
    foreach(_s ${_sources})
      get_filename_component(_a ${_s} ABSOLUTE)
      get_source_file_property(_group ${_a} UNITY_GROUP)
      if(NOT _group AND _a MATCHES "\\.(cpp|cc|cxx)$")
        set_source_files_properties(${_a} PROPERTIES UNITY_GROUP ${target})
      endif()
    endforeach()
    set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
  endif()
endfunction()

# ha_library(<name> SHARED|STATIC|INTERFACE [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
# Sources are src/*.cpp, public headers live in include/<name>/. DEPS are what the
# public headers include, PRIVATE_DEPS what only the sources do: every library
# whose header a source includes is named (scripts/include_deps.sh checks it).
# INTERFACE: headers alone, the interfaces of a subsystem not built yet.
function(ha_library name kind)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  if(kind STREQUAL "INTERFACE")
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
    set_property(TARGET ${name} PROPERTY HA_DEPS ${A_DEPS})
    return()
  endif()
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} ${kind} ${_src})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  set_property(TARGET ${name} PROPERTY HA_DEPS ${A_DEPS} ${A_PRIVATE_DEPS})
  _ha_fast_compile(${name} ha_lib_pch)
  ha_thread_safety(${name})
endfunction()

# ha_load_on_demand(<target> <define> <library>): the target loads the shared
# library itself when first needed (platform/dynlib.h); <define> becomes the
# name the linker would have recorded for it (its SONAME), as a string.
function(ha_load_on_demand target define library)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${library} OUTPUT_VARIABLE _headers RESULT_VARIABLE _rc)
  string(REGEX MATCH "SONAME +([^\n ]+)" _found "${_headers}")
  if(NOT _rc EQUAL 0 OR NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "no SONAME read from ${library}")
  endif()
  target_compile_definitions(${target} PRIVATE ${define}="${CMAKE_MATCH_1}")
endfunction()

# ha_embed_file(<target> <file> <symbol>): the file's bytes become `const char <symbol>[]`
# (NUL-terminated) and `const size_t <symbol>_size` in a source generated at build time.
function(ha_embed_file target file symbol)
  set(_in ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${symbol}_embedded.cpp)
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${_in} -DOUTPUT=${_out} -DSYMBOL=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${_in} ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Embedding ${file}" VERBATIM)
  target_sources(${target} PRIVATE ${_out})
  set_source_files_properties(${_out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
endfunction()

# _ha_library_deps(<target> <deps...>): links target, once every directory is
# read, with each library of the tree that a library among deps declares (public
# or private): a folder's tests and fuzz targets see what its library sees.
# Other dependencies reach them only as links.
function(_ha_library_deps target)
  # A deferred call reads its arguments when it runs: pass the values.
  set(_args)
  foreach(_a ${target} ${ARGN})
    string(APPEND _args " [[${_a}]]")
  endforeach()
  cmake_language(EVAL CODE
                 "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _ha_link_library_deps ${_args})")
endfunction()
function(_ha_link_library_deps target)
  set(_extra)
  foreach(_t ${ARGN})
    if(TARGET ${_t})
      get_target_property(_more ${_t} HA_DEPS)
      foreach(_m ${_more})
        if(TARGET ${_m})
          get_property(_ours TARGET ${_m} PROPERTY HA_DEPS SET)
          if(_ours)
            list(APPEND _extra ${_m})
          endif()
        endif()
      endforeach()
    endif()
  endforeach()
  if(_extra)
    list(REMOVE_DUPLICATES _extra)
    target_link_libraries(${target} PRIVATE ${_extra})
  endif()
endfunction()

# _ha_test_sanitizers(<target>): a test program's own sources are compiled without
# UndefinedBehaviorSanitizer (a test batch in 0.85 of the time) and without
# AddressSanitizer's checks of their own loads and stores (about 0.93 of the rest), within
# CI's two-core time. Their frames keep AddressSanitizer's redzones and returned-frame
# stacks, so library code that overruns a test's buffer or uses a test's stack object
# after its function returned is still caught; the runtime checks every allocation and
# free, and the libraries and every program a test runs keep every check. Without any
# AddressSanitizer instrumentation a batch took about 0.82 of the time, but a test's
# stack would go unguarded. An inline function or template a test source also
# instantiates may be linked in the test's copy, without the access checks. Nor do
# their locals get poisoned at the end of their scopes (0.93 of a batch's compile):
# with their own loads and stores unchecked, that only showed a library using a
# test's local after its block had ended.
function(_ha_test_sanitizers target)
  if(HA_SANITIZE AND NOT HA_SANITIZE STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined -fno-sanitize-address-use-after-scope
                                             "SHELL:-mllvm -asan-instrument-reads=0"
                                             "SHELL:-mllvm -asan-instrument-writes=0"
                                             "SHELL:-mllvm -asan-instrument-atomics=0")
  endif()
endfunction()

# ha_tests(<target> [DIR <dir>] DEPS <targets...>): one GoogleTest program from
# <dir>/*.cpp (default tests/), which also replays the folder's fuzz corpora.
function(ha_tests target)
  cmake_parse_arguments(A "" "DIR" "DEPS" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR tests)
  endif()
  if(HA_FUZZ)
    ha_fuzz_targets(DEPS ${A_DEPS})
    return()
  endif()
  if(NOT HA_TESTS)
    return()
  endif()
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${A_DIR}/*.cpp)
  if(NOT _src)
    # A folder with fuzz targets and no unit tests still replays them.
    file(GLOB _fuzz CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
    if(_fuzz)
      # Built like a test program (GoogleTest too): the two share a precompiled header.
      add_executable(${target}_fuzz_replays)
      _ha_test_sanitizers(${target}_fuzz_replays)
      target_link_libraries(${target}_fuzz_replays PRIVATE ${A_DEPS} ha_fuzz_replay_main GTest::gtest)
      _ha_library_deps(${target}_fuzz_replays ${A_DEPS})
      if(HA_PCH)
        target_precompile_headers(${target}_fuzz_replays REUSE_FROM ha_test_pch)
      endif()
      _ha_fuzz_replays(${target}_fuzz_replays)
    endif()
    return()
  endif()
  add_executable(${target}_tests ${_src})
  _ha_test_sanitizers(${target}_tests)
  target_link_libraries(${target}_tests PRIVATE ${A_DEPS} ha_test_main GTest::gtest pthread)
  _ha_library_deps(${target}_tests ${A_DEPS})
  target_include_directories(${target}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${A_DIR})
  _ha_fast_compile(${target}_tests ha_test_pch)
  if(NOT HA_PCH)
    # GoogleTest is a third of a test file's compile time.
    target_precompile_headers(${target}_tests PRIVATE <gtest/gtest.h>)
  endif()
  _ha_fuzz_replays(${target}_tests)
  ha_test_cases(${target}_tests)
endfunction()

# _ha_fuzz_replays(<program>): each fuzz/<name>_fuzz.cpp of the folder is compiled into
# the program with its entry points renamed, listed in a generated table
# (testing/fuzz_replay.h), and replayed over every file of fuzz/corpus/<name>/. A folder's
# targets share one link (a sanitizer program of the tree is some 50 to 100 MB) instead
# of one each. A replay that took a second or more (testing/ctest_costs.txt) is a CTest
# case fuzz_replay.<name> of its own; the others share cases of a few targets each, a
# child process per target (a program's start costs more CPU than most replays), named
# fuzz_replay.<a>+fuzz_replay.<b>... so that ctest -R fuzz_replay.<name> finds each.
function(_ha_fuzz_replays exe)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/testing/ctest_costs.txt)
  file(STRINGS ${PROJECT_SOURCE_DIR}/testing/ctest_costs.txt _costs REGEX "^fuzz_replay\\.")
  set(_long "")
  foreach(_line ${_costs})
    if(_line MATCHES "^fuzz_replay\\.([^ ]+) [0-9]+ ([0-9]+)")
      if(CMAKE_MATCH_2 GREATER_EQUAL 1)
        list(APPEND _long ${CMAKE_MATCH_1})
      endif()
    endif()
  endforeach()
  set(_group_name "")
  set(_group "")
  set(_root ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus)
  file(GLOB _fuzz CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  set(_decl "")
  set(_rows "")
  set(_batch "")
  foreach(_f ${_fuzz})
    get_filename_component(_name ${_f} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" _short ${_name})
    # One translation unit for the folder's targets, each with its entry points renamed:
    # compiled one by one they cost a sanitizer build some 80 CPU seconds of precompiled
    # header loads and repeated instantiations. Their file-local names must differ.
    string(APPEND _batch "#define LLVMFuzzerTestOneInput ha_fuzz_one_${_short}\n"
                         "#define LLVMFuzzerInitialize ha_fuzz_init_${_short}\n"
                         "#include \"${_f}\"\n"
                         "#undef LLVMFuzzerTestOneInput\n#undef LLVMFuzzerInitialize\n")
    string(APPEND _decl "extern \"C\" int ha_fuzz_one_${_short}(const uint8_t*, size_t);\n"
                        "extern \"C\" __attribute__((weak)) int ha_fuzz_init_${_short}(int*, char***);\n")
    string(APPEND _rows "    {\"${_short}\", ha_fuzz_one_${_short}, ha_fuzz_init_${_short}},\n")
    set_property(GLOBAL APPEND PROPERTY HA_FUZZ_REPLAYED ${_f})
    if(_short IN_LIST _long)
      add_test(NAME fuzz_replay.${_short} COMMAND ${exe} --ha_fuzz_replay=${_short} ${_root}/${_short})
      set_tests_properties(fuzz_replay.${_short} PROPERTIES TIMEOUT 120 PROCESSORS 2)
      continue()
    endif()
    string(LENGTH "${_group_name}+fuzz_replay.${_short}" _chars)
    if(_group AND _chars GREATER 120)
      _ha_fuzz_replay_case(${exe} ${_root} "${_group_name}" ${_group})
      set(_group_name "")
      set(_group "")
    endif()
    if(_group)
      string(APPEND _group_name "+")
    endif()
    string(APPEND _group_name "fuzz_replay.${_short}")
    list(APPEND _group ${_short})
  endforeach()
  if(_group)
    _ha_fuzz_replay_case(${exe} ${_root} "${_group_name}" ${_group})
  endif()
  set(_table ${CMAKE_CURRENT_BINARY_DIR}/${exe}_fuzz_targets.cpp)
  string(CONCAT _text "// Generated by cmake/ha.cmake: the fuzz targets this program replays.\n"
         "#include \"fuzz_replay.h\"\n\n${_decl}\n${_batch}\n"
         "const ha_fuzz_target_s ha_fuzz_replay_targets[] = {\n${_rows}    {nullptr, nullptr, nullptr},\n};\n")
  # Written only when it changes: an unchanged table leaves the program linked.
  file(CONFIGURE OUTPUT ${_table} CONTENT "${_text}" @ONLY)
  target_sources(${exe} PRIVATE ${_table})
  set_source_files_properties(${_table} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# One CTest case replaying the targets ARGN of the program, each over <root>/<name>;
# each target keeps the bound of seconds a case of its own had.
function(_ha_fuzz_replay_case exe root name)
  list(LENGTH ARGN _n)
  math(EXPR _timeout "120 * ${_n}")
  add_test(NAME ${name} COMMAND ${exe} --ha_fuzz_replays=${root} ${ARGN})
  # Two CTest slots, as every entry that does not wait (testing/test_main.cpp).
  set_tests_properties(${name} PROPERTIES TIMEOUT ${_timeout} PROCESSORS 2)
endfunction()

# ha_test_programs(<target> <program>...): the programs of this build that a test or
# benchmark starts, built before it, each one's path as <PROGRAM>_PATH (haengine:
# HAENGINE_PATH, haengine_doubles: HAENGINE_DOUBLES_PATH); and the files of the source tree
# that engines of tests read, the shipped message texts (PROJECT_MESS_TXT) and
# ./run.sh (RUN_SH_PATH). The one place that says where they are.
function(ha_test_programs target)
  foreach(_p ${ARGN})
    string(TOUPPER ${_p} _name)
    add_dependencies(${target} ${_p})
    target_compile_definitions(${target} PRIVATE ${_name}_PATH="$<TARGET_FILE:${_p}>")
  endforeach()
  target_compile_definitions(${target} PRIVATE
                             PROJECT_MESS_TXT="${PROJECT_SOURCE_DIR}/common/common1/utl/data/mess.txt"
                             RUN_SH_PATH="${PROJECT_SOURCE_DIR}/run.sh")
endfunction()

# ha_test_cases(<test program>): after each build the program writes its CTest
# cases (testing/test_main.cpp): one process per suite named in
# testing/ctest_costs.txt, one per few other suites, one per test for a suite marked
# HA_TEST_OWN_PROCESS; an entry named in testing/ctest_waiting.txt takes one CTest
# slot, the others two.
function(ha_test_cases exe)
  set(_cases ${CMAKE_CURRENT_BINARY_DIR}/${exe}_cases.cmake)
  set(_include ${CMAKE_CURRENT_BINARY_DIR}/${exe}_include.cmake)
  add_custom_command(TARGET ${exe} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            $<TARGET_FILE:${exe}> --ha_ctest_list=${_cases} --ha_ctest_dir=${CMAKE_CURRENT_BINARY_DIR}
            --ha_ctest_costs=${PROJECT_SOURCE_DIR}/testing/ctest_costs.txt
            --ha_ctest_waiting=${PROJECT_SOURCE_DIR}/testing/ctest_waiting.txt
    BYPRODUCTS ${_cases} VERBATIM)
  file(WRITE ${_include}
       "if(EXISTS \"${_cases}\")\n  include(\"${_cases}\")\nelse()\n"
       "  add_test(${exe}_NOT_BUILT ${exe}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include})
endfunction()

# ha_fuzz_targets(DEPS <targets...>): with HA_FUZZ, each fuzz/<name>_fuzz.cpp is a
# libFuzzer program (LLVMFuzzerTestOneInput, scripts/fuzz.sh); the test build replays
# the same sources' corpora (_ha_fuzz_replays).
function(ha_fuzz_targets)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB _fuzz CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(_f ${_fuzz})
    get_filename_component(_name ${_f} NAME_WE)
    add_executable(${_name} ${_f})
    target_link_libraries(${_name} PRIVATE ${A_DEPS})
    # Their scaffolding (a host root of their own, ...) is testing/'s, as for the replays.
    target_include_directories(${_name} PRIVATE ${PROJECT_SOURCE_DIR}/testing)
    target_link_options(${_name} PRIVATE -fsanitize=fuzzer)
    _ha_library_deps(${_name} ${A_DEPS})
  endforeach()
endfunction()

# ha_check_fuzz_targets(): run once every directory is added. Every fuzz/<name>_fuzz.cpp
# of the tree must have become a target (its replay in the test build), so that
# scripts/fuzz.sh and the replay tests see every reader's target.
function(ha_check_fuzz_targets)
  if(NOT HA_FUZZ AND NOT HA_TESTS)
    return()
  endif()
  set(_missing)
  get_property(_replayed GLOBAL PROPERTY HA_FUZZ_REPLAYED)
  foreach(_top platform support common engine vqutl tools)
    file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${_top}/*_fuzz.cpp)
    foreach(_f ${_sources})
      get_filename_component(_dir ${_f} DIRECTORY)
      get_filename_component(_dir_name ${_dir} NAME)
      if(NOT _dir_name STREQUAL "fuzz")
        continue()
      endif()
      get_filename_component(_name ${_f} NAME_WE)
      if(HA_FUZZ)
        if(NOT TARGET ${_name})
          list(APPEND _missing ${_f})
        endif()
      elseif(NOT _f IN_LIST _replayed)
        list(APPEND _missing ${_f})
      endif()
    endforeach()
  endforeach()
  if(_missing)
    list(JOIN _missing "\n  " _text)
    message(FATAL_ERROR "Fuzz targets without a build (their directory calls no ha_tests, or "
                        "no ha_fuzz_targets with HA_FUZZ):\n  ${_text}")
  endif()
endfunction()

# _ha_tree_targets(<var>): every target the tree's directories define, once every
# directory is added.
function(_ha_tree_targets var)
  set(_found)
  set(_dirs ${CMAKE_SOURCE_DIR})
  while(_dirs)
    list(POP_FRONT _dirs _d)
    get_property(_sub DIRECTORY ${_d} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_sub})
    get_property(_targets DIRECTORY ${_d} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND _found ${_targets})
  endwhile()
  set(${var} ${_found} PARENT_SCOPE)
endfunction()

# ha_exclude_benchmarks(): run once every directory is added. The benchmark programs
# (targets named *_bench) leave the default build; each still builds by name
# (cmake --build <tree> --target <name>_bench). One that a test runs (target property
# HA_RUN_BY_TEST) stays in.
function(ha_exclude_benchmarks)
  _ha_tree_targets(_all)
  foreach(_t ${_all})
    get_target_property(_tested ${_t} HA_RUN_BY_TEST)
    if(_t MATCHES "_bench$" AND NOT _tested)
      set_target_properties(${_t} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endforeach()
endfunction()

# ha_program_pch(): run once every directory is added. With HA_PCH, every other C++
# target of the tree made with plain add_executable / add_library (programs, simulators,
# test doubles and fixtures, about 110, mostly of one source each, which read the
# standard library again: 56 to 60 CPU seconds of a clean sanitizer build on 2 cores,
# 37 with it) shares the precompiled header of its kind. A target with a precompiled
# header of its own, C sources, or compile options other than warnings (which a
# precompiled header must match) keeps its plain compile.
function(ha_program_pch)
  if(NOT HA_PCH)
    return()
  endif()
  _ha_tree_targets(_all)
  foreach(_t ${_all})
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "EXECUTABLE")
      set(_pch ha_exe_pch)
    elseif(_type MATCHES "^(STATIC|SHARED|MODULE|OBJECT)_LIBRARY$")
      set(_pch ha_lib_pch)
    else()
      continue()
    endif()
    if(_t STREQUAL _pch OR _t MATCHES "^ha_(lib|exe|test)_pch$")
      continue()
    endif()
    get_target_property(_own ${_t} PRECOMPILE_HEADERS)
    get_target_property(_reuse ${_t} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(_pic ${_t} POSITION_INDEPENDENT_CODE)
    if(_own OR _reuse OR NOT _pic)
      continue()
    endif()
    get_target_property(_sources ${_t} SOURCES)
    set(_cxx OFF)
    set(_plain ON)
    foreach(_s ${_sources})
      if(_s MATCHES "\\.c$")
        set(_plain OFF)
      elseif(_s MATCHES "\\.(cpp|cc|cxx)$")
        set(_cxx ON)
        get_source_file_property(_so ${_s} TARGET_DIRECTORY ${_t} COMPILE_OPTIONS)
        if(_so)
          set(_plain OFF)
        endif()
      endif()
    endforeach()
    # Those of the whole tree (add_compile_options), which the header has too, aside.
    get_target_property(_options ${_t} COMPILE_OPTIONS)
    get_target_property(_tree ${_pch} COMPILE_OPTIONS)
    if(_options AND _tree)
      list(REMOVE_ITEM _options ${_tree})
    endif()
    get_target_property(_links ${_t} LINK_LIBRARIES)
    foreach(_l ${_links})
      if(TARGET ${_l})
        get_target_property(_more ${_l} INTERFACE_COMPILE_OPTIONS)
        if(_more)
          list(APPEND _options ${_more})
        endif()
      endif()
    endforeach()
    foreach(_o ${_options})
      if(_o AND NOT _o MATCHES "^-W")
        set(_plain OFF)
      endif()
    endforeach()
    if(_cxx AND _plain)
      target_precompile_headers(${_t} REUSE_FROM ${_pch})
    endif()
  endforeach()
endfunction()
