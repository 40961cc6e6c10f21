# Helpers shared by every directory.

# kq_add_tool(<name> SOURCES ... LIBS ...): a program in bin/.
function(kq_add_tool name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KQ_BIN_DIR})
endfunction()

# kq_add_testbin(<name> SOURCES ... LIBS ...): a test-only program in testbin/.
function(kq_add_testbin name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KQ_TESTBIN_DIR})
endfunction()

# kq_add_gtest(<name> SOURCES ... LIBS ... [ENV k=v ...] [DEPENDS targets]):
# a GoogleTest executable in tests/, registered with CTest.
function(kq_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENV;DEPENDS" ${ARGN})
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
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ENVIRONMENT "${ARG_ENV}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# kq_add_fuzz(<name> SOURCE <file> CORPUS <dir> LIBS ...): a libFuzzer target
# (clang with KQ_FUZZ) and, always, a test that replays the seed corpus.
function(kq_add_fuzz name)
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS" "LIBS" ${ARGN})
  if(NOT KQ_BUILD_TESTS)
    return()
  endif()
  add_executable(${name}_replay ${ARG_SOURCE} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_link_libraries(${name}_replay PRIVATE ${ARG_LIBS})
  set_target_properties(${name}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KQ_TEST_DIR})
  add_test(NAME ${name}_corpus_replay COMMAND ${name}_replay ${ARG_CORPUS})
  if(KQ_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${name} ${ARG_SOURCE})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KQ_TEST_DIR})
  endif()
endfunction()
