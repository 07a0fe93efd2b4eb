# Xlib's headers define macros with everyday names (Status, Success, None, Bool, True): a
# source that includes them, directly or through a header beside it, compiles alone instead
# of in a unity batch, where they would reach the sources after it.
function(tavmir_unity_exclusions target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(source ${sources})
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${dir}" OUTPUT_VARIABLE path)
    if(NOT EXISTS "${path}")
      continue()
    endif()
    file(STRINGS "${path}" includes REGEX "^#include ")
    set(texts "${includes}")
    get_filename_component(source_dir "${path}" DIRECTORY)
    foreach(line ${includes})
      if(line MATCHES "^#include \"([^\"]+)\"")
        set(header "${source_dir}/${CMAKE_MATCH_1}")
        if(EXISTS "${header}" AND NOT IS_DIRECTORY "${header}")
          file(STRINGS "${header}" more REGEX "^#include ")
          list(APPEND texts ${more})
        endif()
      endif()
    endforeach()
    if(texts MATCHES "<X11/|<gdk/gdkx\\.h>|<xcb/")
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# Shared settings of every target of ours: the options, the shared precompiled header
# (cmake/TavmirBuildSpeed.cmake; call it after target_link_libraries, the header is chosen
# by what the target links), and the membership in the target `programs`, the plain build
# of CI (everything but the tests).
function(tavmir_target_options target)
  tavmir_target_flags(${target})
  if(TAVMIR_UNITY_BUILD)
    tavmir_unity_exclusions(${target})
  endif()
  tavmir_use_pch(${target})
  get_target_property(libs ${target} LINK_LIBRARIES)
  if(NOT "GTest::gtest" IN_LIST libs)
    set_property(GLOBAL APPEND PROPERTY TAVMIR_PROGRAMS ${target})
  endif()
endfunction()

# The compile and link options of every target of ours.
function(tavmir_target_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  tavmir_include_check(${target})
  if((TAVMIR_ASAN OR TAVMIR_TSAN) AND target IN_LIST TAVMIR_TEST_BUILD_OPTIMIZED)
    set(level -O1)
  else()
    set(level -O0)
  endif()
  if(TAVMIR_ASAN AND level STREQUAL "-O1")
    target_compile_options(${target} PRIVATE -O1)
  endif()
  if(TAVMIR_ASAN AND TAVMIR_FUZZ AND target IN_LIST TAVMIR_FUZZED)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
    # The fuzz targets' own readers at -O1: about twice the runs in the same time.
    if(target MATCHES "-fuzz$")
      target_compile_options(${target} PRIVATE -O1)
    endif()
  endif()
  if(TAVMIR_TSAN)
    target_compile_options(${target} PRIVATE -fsanitize=thread ${level} -g1 -Wno-tsan)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
endfunction()

# tavmir_library(<name> [GENERATED] SOURCES ... DEPS ... [PRIVATE_DEPS ...])
# A component: public headers under include/, the rest under src/. Without sources it is an
# interface library of headers, unless GENERATED says that tavmir_model() gives its sources.
function(tavmir_library name)
  cmake_parse_arguments(ARG "GENERATED" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES OR ARG_GENERATED)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    tavmir_target_options(${name})
    if(TAVMIR_TSAN)
      target_compile_options(${name} PUBLIC -fsanitize=thread)
      target_link_options(${name} PUBLIC -fsanitize=thread)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

set(TAVMIR_TEST_BATCHES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TavmirTestBatches.cmake)
# The script runs after each link; a change of it configures again and, through its digest
# in the command, writes every test list anew.
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TAVMIR_TEST_BATCHES_SCRIPT})
file(MD5 ${TAVMIR_TEST_BATCHES_SCRIPT} TAVMIR_TEST_BATCHES_DIGEST)

# tavmir_test(<name> SOURCES ... DEPS ... [LABELS <label>] [RESOURCE_LOCK <name>]
#             [CASE_PROCESSES <suite>...] [OPTIMIZED <source>...] [COSTS <suite>=<seconds>...])
# One label per test binary ("unit" by default; "tsan" marks the concurrency stress tests
# that scripts/test.sh runs again under ThreadSanitizer). OPTIMIZED names the sources whose
# cases spend their time in the test's own code (random properties over whole models): they
# compile at -O1 in the sanitizer builds too, as a unit of their own, since unoptimized they
# run several times longer than they take to compile. They need not be in SOURCES too.
# COSTS gives the suites that run for ten seconds or more their seconds (sanitizer build, two
# cores): a fresh build folder has no measured costs, and ctest would start the long suites in
# the order they are declared, the last of them then running alone at the end.
function(tavmir_test name)
  if(NOT TAVMIR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;RESOURCE_LOCK;CASE_PROCESSES;OPTIMIZED;COSTS" ${ARGN})
  # The optimized sources come first: of the copies of an inline function that several
  # objects hold, the linker keeps the first, and theirs should be the optimized ones.
  set(sources ${ARG_SOURCES})
  if(ARG_OPTIMIZED)
    list(REMOVE_ITEM sources ${ARG_OPTIMIZED})
  endif()
  add_executable(${name} ${ARG_OPTIMIZED} ${sources})
  if(ARG_OPTIMIZED AND (TAVMIR_ASAN OR TAVMIR_TSAN))
    # The shared precompiled header is made unoptimized and does not fit them.
    set_source_files_properties(${ARG_OPTIMIZED} TARGET_DIRECTORY ${name} PROPERTIES COMPILE_OPTIONS -O1
                                SKIP_PRECOMPILE_HEADERS ON)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  tavmir_target_options(${name})
  set(labels unit)
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  endif()
  set(test_env "")
  if(TAVMIR_TSAN)
    set(test_env "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
  endif()
  # RESOURCE_LOCK: what the tests hold alone while they run (a fixed port, say). An empty
  # value would vanish from the list and shift the next name into its place, so only
  # properties with a value are passed.
  set(properties LABELS "${labels}")
  if(test_env)
    list(APPEND properties ENVIRONMENT "${test_env}")
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  # One CTest test per test suite, written once the binary is linked
  # (cmake/TavmirTestBatches.cmake); CASE_PROCESSES names the suites whose cases each need a
  # process of their own.
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  string(REPLACE ";" "|" passed "${properties}")
  string(REPLACE ";" "|" case_suites "${ARG_CASE_PROCESSES}")
  string(REPLACE ";" "|" costs "${ARG_COSTS}")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D "TEST_EXECUTABLE=$<TARGET_FILE:${name}>"
            -D "TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}" -D "CTEST_FILE=${ctest_file}"
            -D "TEST_RESULTS_DIR=${PROJECT_BINARY_DIR}/gtest-results" -D "TEST_PROPERTIES=${passed}"
            -D "CASE_SUITES=${case_suites}" -D "COSTS=${costs}" -D "SCRIPT_DIGEST=${TAVMIR_TEST_BATCHES_DIGEST}"
            -P ${TAVMIR_TEST_BATCHES_SCRIPT}
    BYPRODUCTS ${ctest_file}
    VERBATIM)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  file(WRITE "${include_file}"
       "if(EXISTS \"${ctest_file}\")\n  include(\"${ctest_file}\")\nelse()\n"
       "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
  if(labels STREQUAL "tsan")
    set_property(GLOBAL APPEND PROPERTY TAVMIR_TSAN_TESTS ${name})
  endif()
endfunction()

# tavmir_test_paths(<target> [INTERFACE] <NAME>="<value>" ...)
# Compile definitions as target_compile_definitions takes them, but a value that is a path
# below the build or the source folder (or $<TARGET_FILE:...>) is written relative to that
# folder and completed at run time (tavmir_test_paths/paths.hpp): an absolute path compiled
# in would tie the object to the checkout's folder, and another clone would miss the cache.
function(tavmir_test_paths target)
  set(scope PRIVATE)
  set(entries ${ARGN})
  list(GET entries 0 first)
  if(first STREQUAL "INTERFACE")
    set(scope INTERFACE)
    list(REMOVE_AT entries 0)
  endif()
  set(definitions "")
  foreach(entry IN LISTS entries)
    if(NOT entry MATCHES "^([A-Za-z_][A-Za-z_0-9]*)=\"(.*)\"$")
      list(APPEND definitions "${entry}")
      continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    set(value "${CMAKE_MATCH_2}")
    if(value MATCHES "^\\$<TARGET_FILE:[^>]+>$")
      list(APPEND definitions
           "${name}=tavmir_test_paths::in_build(\"$<PATH:RELATIVE_PATH,${value},${PROJECT_BINARY_DIR}>\")")
      continue()
    endif()
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${value}" NORMALIZE in_build)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${value}" NORMALIZE in_source)
    if(in_build)
      file(RELATIVE_PATH relative "${PROJECT_BINARY_DIR}" "${value}")
      list(APPEND definitions "${name}=tavmir_test_paths::in_build(\"${relative}\")")
    elseif(in_source)
      file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${value}")
      list(APPEND definitions "${name}=tavmir_test_paths::in_source(\"${relative}\")")
    else()
      list(APPEND definitions "${entry}")
    endif()
  endforeach()
  target_compile_definitions(${target} ${scope} ${definitions})
  target_link_libraries(${target} ${scope} tavmir-test-paths)
endfunction()
