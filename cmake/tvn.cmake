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
  cmake_parse_arguments(ARG "REGISTRY" "" "DIRS;DEPS;LABELS" ${ARGN})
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
  # A hung test (a lock never released, a dialog waiting for a click) ends
  # the run in bounded time; a folder may set a longer TIMEOUT afterwards.
  # Under Wine every lock and file call passes through the wine server, and
  # on a loaded machine the engine's multi-process tests take several times
  # their usual minutes, so the bound is wider there.
  if(WIN32 AND CMAKE_CROSSCOMPILING)
    set_tests_properties(${name} PROPERTIES TIMEOUT 1500)
  else()
    set_tests_properties(${name} PROPERTIES TIMEOUT 900)
  endif()
  # REGISTRY: the tests point the program at their database through the
  # registry value MainPath. Under Wine the registry is one per prefix, so
  # such test executables must not run at the same time.
  if(ARG_REGISTRY AND WIN32)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK program_registry)
  endif()
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  else()
    set_tests_properties(${name} PROPERTIES LABELS "quick")
  endif()
endfunction()

# Every test sees where the built programs are and gets a scratch folder of
# its own inside the build tree.
#
# Windows build: the tests run under Wine, in a Wine prefix inside the build
# folder (created once by the wine_prefix fixture below, so a fresh build
# starts clean). The Windows programs get these paths in Windows form, as
# Wine shows the Linux file system: drive Z: (/work/x is Z:\work\x).
# TVN_MESSAGE_LOG gets a default there, so that no message box ever waits
# for a click (Wine has no display in CI); a test that looks at messages
# sets its own.
function(tvn_test_environment test)
  set(bin "${CMAKE_BINARY_DIR}/bin")
  set(src "${PROJECT_SOURCE_DIR}")
  set(tmp "${CMAKE_BINARY_DIR}/testtmp/${test}")
  file(MAKE_DIRECTORY ${tmp})
  if(TVN_UNDER_WINE)
    tvn_wine_path(bin "${bin}")
    tvn_wine_path(src "${src}")
    tvn_wine_path(tmp_win "${tmp}")
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
      "TVN_TEST_BIN_DIR=${bin}"
      "TVN_TEST_SOURCE_DIR=${src}"
      "TVN_TEST_TMP=${tmp_win}"
      "TVN_MESSAGE_LOG=${tmp_win}\\messages.jsonl"
      ${TVN_WINE_ENVIRONMENT})
    set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED wine)
  else()
    # XDG_CONFIG_HOME in the build tree: the posix registry store and drive
    # map default to folders below it, so no test touches the user's own.
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
      "TVN_TEST_BIN_DIR=${bin}"
      "TVN_TEST_SOURCE_DIR=${src}"
      "TVN_TEST_TMP=${tmp}"
      "XDG_CONFIG_HOME=${tmp}/config")
  endif()
endfunction()

# A Linux path as a Windows program under Wine sees it: drive Z: is "/".
function(tvn_wine_path out path)
  string(REPLACE "/" "\\" p "${path}")
  set(${out} "Z:${p}" PARENT_SCOPE)
endfunction()

# The Wine fixture: every test under Wine requires it. The set-up creates the
# prefix and starts one persistent wineserver (each process start would
# otherwise pay for a server start); the clean-up stops that server again.
# Called once by the top-level CMakeLists after enable_testing().
macro(tvn_wine_fixture)
  set(TVN_UNDER_WINE ON)
  set(TVN_WINE_ENVIRONMENT
    "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix"
    "WINEDEBUG=-all"
    # No Mono or Gecko installer on prefix creation.
    "WINEDLLOVERRIDES=mscoree,mshtml=")
  add_test(NAME wine_prefix COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/wine-prefix.sh start)
  add_test(NAME wine_stop COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/wine-prefix.sh stop)
  set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine LABELS "quick"
                       ENVIRONMENT "${TVN_WINE_ENVIRONMENT}")
  set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine LABELS "quick"
                       ENVIRONMENT "${TVN_WINE_ENVIRONMENT}")
endmacro()
