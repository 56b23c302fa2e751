# Warnings for our own code; third-party headers come in as system includes and stay quiet.
# -Wrestrict and -Wnull-dereference are left out: with optimisation g++ 12 reports false positives
# from inlined standard-library and Boost code that no change of ours can silence.
set(BRIMOTH_WARNINGS -Wall -Wextra -Werror -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
    -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND BRIMOTH_WARNINGS -Wno-restrict)
endif()

# brimoth_library(NAME brimoth_x SOURCES a.cpp ... DEPS other_targets...)
# A folder's one library target. A header-only folder passes no SOURCES.
function(brimoth_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
    target_compile_options(${ARG_NAME} PRIVATE ${BRIMOTH_WARNINGS})
    target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
  else()
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# brimoth_test(NAME brimoth_x_test SOURCES a_test.cpp ... DEPS targets... [LABELS db])
# One GoogleTest executable per folder, registered with CTest.
function(brimoth_test)
  if(NOT BRIMOTH_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_compile_options(${ARG_NAME} PRIVATE ${BRIMOTH_WARNINGS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} brimoth_base_testing GTest::gmock
                        GTest::gtest_main)
  set(props "")
  if(ARG_LABELS)
    set(props PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60 ${props})
endfunction()

# brimoth_bench(NAME brimoth_x_bench SOURCES a_bench.cpp ... DEPS targets...)
function(brimoth_bench)
  if(NOT BRIMOTH_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_compile_options(${ARG_NAME} PRIVATE ${BRIMOTH_WARNINGS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
