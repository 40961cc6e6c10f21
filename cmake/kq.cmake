# Helpers shared by every directory.

# kq_add_tool(<name> SOURCES ... LIBS ...): a program in bin/.
function(kq_add_tool name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KQ_BIN_DIR})
endfunction()

# kq_position_independent(<target> ...): compiled for a loadable module as
# well as for programs. Nothing interposes the code of such a library, in a
# program or in a module that exports only its entry, so calls inside it are
# optimised as in a program.
function(kq_position_independent)
  foreach(target ${ARGN})
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_compile_options(${target} PRIVATE -fno-semantic-interposition)
  endforeach()
endfunction()

# kq_add_testbin(<name> SOURCES ... LIBS ...): a test-only program in testbin/.
function(kq_add_testbin name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KQ_TESTBIN_DIR})
endfunction()

# kq_add_gtest(<name> SOURCES ... LIBS ... [ENV k=v ...] [DEPENDS targets] [RUN_SERIAL]):
# a GoogleTest executable in tests/, registered with CTest. RUN_SERIAL: its
# tests run alone (for a test that needs a fixed port, say).
function(kq_add_gtest name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "" "SOURCES;LIBS;ENV;DEPENDS" ${ARGN})
  if(NOT KQ_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    KQ_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KQ_BIN_DIR="${KQ_BIN_DIR}"
    KQ_TESTBIN_DIR="${KQ_TESTBIN_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KQ_TEST_DIR})
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  # An empty ENVIRONMENT value would vanish from the property list and shift
  # the pairs after it, so each property is added only when it has a value.
  set(properties)
  if(ARG_ENV)
    list(APPEND properties ENVIRONMENT "${ARG_ENV}")
  endif()
  if(ARG_RUN_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ${properties}
    DISCOVERY_TIMEOUT 60)
endfunction()

# kq_add_fuzz(<name> SOURCE <file> CORPUS <dir> LIBS ...): a libFuzzer target
# (clang with KQ_FUZZ) and, always, a test that replays the seed corpus.
# Every libFuzzer target joins the `fuzzers` target and the list
# fuzz-targets.tsv (name, program, seed directory) that scripts/fuzz.sh runs.
function(kq_add_fuzz name)
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS" "LIBS" ${ARGN})
  if(NOT KQ_BUILD_TESTS)
    return()
  endif()
  add_executable(${name}_replay ${ARG_SOURCE} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_link_libraries(${name}_replay PRIVATE ${ARG_LIBS})
  set_target_properties(${name}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KQ_TEST_DIR})
  add_test(NAME ${name}_corpus_replay COMMAND ${name}_replay ${ARG_CORPUS})
  if(KQ_FUZZ)
    add_executable(${name} ${ARG_SOURCE})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
    set_property(GLOBAL APPEND PROPERTY KQ_FUZZ_TARGETS ${name})
    set_property(GLOBAL APPEND PROPERTY KQ_FUZZ_LINES "${name}\t$<TARGET_FILE:${name}>\t${ARG_CORPUS}\n")
  endif()
endfunction()

# After every directory: the `fuzzers` target and fuzz-targets.tsv.
function(kq_finish_fuzzers)
  if(NOT KQ_FUZZ)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY KQ_FUZZ_TARGETS)
  get_property(lines GLOBAL PROPERTY KQ_FUZZ_LINES)
  string(REPLACE ";" "" lines "${lines}")
  add_custom_target(fuzzers DEPENDS ${targets})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.tsv CONTENT "${lines}")
endfunction()
