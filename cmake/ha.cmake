# ha_library(<name> SHARED|STATIC DEPS <targets...>)
# Sources are src/*.cpp, public headers live in include/.
function(ha_library name kind)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} ${kind} ${_src})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# ha_tests(<target> DEPS <targets...>): one GoogleTest program from tests/*.cpp.
function(ha_tests target)
  if(NOT HA_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT _src)
    return()
  endif()
  add_executable(${target}_tests ${_src})
  target_link_libraries(${target}_tests PRIVATE ${A_DEPS} ha_test_main GTest::gtest pthread)
  target_include_directories(${target}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
  ha_fuzz_targets(DEPS ${A_DEPS})
endfunction()

# ha_fuzz_targets(DEPS <targets...>): each fuzz/<name>_fuzz.cpp is a fuzz target
# (LLVMFuzzerTestOneInput). In the test build it links with a replay driver and a
# CTest case feeds it every file of fuzz/corpus/<name>/; scripts/fuzz.sh builds the
# same sources with libFuzzer.
function(ha_fuzz_targets)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB _fuzz CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(_f ${_fuzz})
    get_filename_component(_name ${_f} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" _short ${_name})
    if(HA_FUZZ)
      add_executable(${_name} ${_f})
      target_link_libraries(${_name} PRIVATE ${A_DEPS})
      target_compile_options(${_name} PRIVATE -fsanitize=fuzzer)
      target_link_options(${_name} PRIVATE -fsanitize=fuzzer)
    else()
      add_executable(${_name}_replay ${_f})
      target_link_libraries(${_name}_replay PRIVATE ${A_DEPS} ha_fuzz_replay_main)
      add_test(NAME fuzz_replay.${_short}
               COMMAND ${_name}_replay ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${_short})
      set_tests_properties(fuzz_replay.${_short} PROPERTIES TIMEOUT 120)
    endif()
  endforeach()
endfunction()
