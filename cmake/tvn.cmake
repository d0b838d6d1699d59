# Helpers shared by the subsystem folders. Sources are found by pattern so
# that adding a file needs no edit here:
#   foo.cpp        part of the folder's library
#   foo_test.cpp   part of the folder's test executable
#   main.cpp       never part of a library (program entry points)

function(tvn_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# tvn_library(NAME folder... DEPS lib...)
function(tvn_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(FILTER found EXCLUDE REGEX "(_test|/main)\\.cpp$")
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    # A subsystem whose code has not been written yet.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  tvn_warnings(${name})
endfunction()

# tvn_tests(NAME folder... DEPS lib...): one test executable, one CTest entry
# (under Wine every process start costs seconds, so never one per case).
function(tvn_tests name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS;LABELS" ${ARGN})
  if(NOT TVN_BUILD_TESTS)
    return()
  endif()
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gtest)
  tvn_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  tvn_test_environment(${name})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  else()
    set_tests_properties(${name} PROPERTIES LABELS "quick")
  endif()
endfunction()

# Every test sees where the built programs are and gets a scratch folder of
# its own inside the build tree.
function(tvn_test_environment test)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
    "TVN_TEST_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
    "TVN_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "TVN_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp/${test}"
    "WINEDEBUG=-all")
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/testtmp/${test})
endfunction()
