# Shared settings of every target of ours: the options, the shared precompiled header
# (cmake/TavmirBuildSpeed.cmake; call it after target_link_libraries, the header is chosen
# by what the target links), and the membership in the target `programs`, the plain build
# of CI (everything but the tests).
function(tavmir_target_options target)
  tavmir_target_flags(${target})
  tavmir_use_pch(${target})
  get_target_property(libs ${target} LINK_LIBRARIES)
  if(NOT "GTest::gtest" IN_LIST libs)
    set_property(GLOBAL APPEND PROPERTY TAVMIR_PROGRAMS ${target})
  endif()
endfunction()

# The compile and link options of every target of ours.
function(tavmir_target_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(TAVMIR_TSAN)
    target_compile_options(${target} PRIVATE -fsanitize=thread -O1 -g1 -Wno-tsan)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
endfunction()

# tavmir_library(<name> SOURCES ... DEPS ... [PRIVATE_DEPS ...])
# A component: public headers under include/, the rest under src/.
function(tavmir_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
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

# tavmir_test(<name> SOURCES ... DEPS ... [LABELS <label>])
# One label per test binary ("unit" by default; "tsan" marks the concurrency stress tests
# that scripts/test.sh runs again under ThreadSanitizer).
function(tavmir_test name)
  if(NOT TAVMIR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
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
  # RESOURCE_LOCK: what the tests hold alone while they run (a fixed port, say).
  gtest_discover_tests(${name} PROPERTIES LABELS "${labels}" ENVIRONMENT "${test_env}" RESOURCE_LOCK "${ARG_RESOURCE_LOCK}"
                       DISCOVERY_TIMEOUT 60)
  if(labels STREQUAL "tsan")
    set_property(GLOBAL APPEND PROPERTY TAVMIR_TSAN_TESTS ${name})
  endif()
endfunction()
