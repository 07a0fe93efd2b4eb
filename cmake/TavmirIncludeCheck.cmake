# TAVMIR_INCLUDE_CHECK (clang): every compile of our targets loads the plugin of
# tools/include_check, which fails it where a file of ours uses a declaration or a macro that
# nothing it includes declares: a source that compiles only after another source of its
# unity unit, or after the precompiled header, and a header that does not compile alone.
# scripts/test.sh turns it on in the sanitizer build. The plugin is built first, with the
# compiler it is loaded into, and without the build's sanitizers. Included by
# cmake/TavmirBuildSpeed.cmake once the compiler cache is set up.

if(TAVMIR_INCLUDE_CHECK)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TAVMIR_INCLUDE_CHECK needs clang (for example -DCMAKE_CXX_COMPILER=clang++-16)")
  endif()
  string(REGEX MATCH "^[0-9]+" tavmir_clang_major "${CMAKE_CXX_COMPILER_VERSION}")
  find_path(TAVMIR_CLANG_INCLUDE_DIR clang/Frontend/FrontendPluginRegistry.h
            HINTS /usr/lib/llvm-${tavmir_clang_major}/include NO_DEFAULT_PATH)
  if(NOT TAVMIR_CLANG_INCLUDE_DIR)
    message(FATAL_ERROR "TAVMIR_INCLUDE_CHECK needs clang's headers (libclang-${tavmir_clang_major}-dev)")
  endif()
  set(tavmir_check_source ${PROJECT_SOURCE_DIR}/tools/include_check/include_check.cpp)
  set(tavmir_check_dir ${PROJECT_BINARY_DIR}/tools/include_check)
  set(TAVMIR_INCLUDE_CHECK_PLUGIN ${tavmir_check_dir}/tavmir_include_check.so)
  # Through the compiler cache like any source; the objects that load the plugin are keyed by
  # its content (CCACHE_COMPILERCHECK, cmake/TavmirBuildSpeed.cmake), which a fresh clone
  # builds alike.
  add_custom_command(
    OUTPUT ${TAVMIR_INCLUDE_CHECK_PLUGIN}
    COMMAND ${CMAKE_CXX_COMPILER_LAUNCHER} ${CMAKE_CXX_COMPILER} -c -fPIC -O1 -g0 -std=c++17 -fno-rtti
            -fno-exceptions -Wall -Wextra -Werror -isystem ${TAVMIR_CLANG_INCLUDE_DIR} ${tavmir_check_source}
            -o ${tavmir_check_dir}/include_check.o
    COMMAND ${CMAKE_CXX_COMPILER} -shared ${tavmir_check_dir}/include_check.o -o ${TAVMIR_INCLUDE_CHECK_PLUGIN}
    DEPENDS ${tavmir_check_source}
    COMMENT "Building the include check"
    VERBATIM)
  add_custom_target(tavmir-include-check DEPENDS ${TAVMIR_INCLUDE_CHECK_PLUGIN})
  if(TAVMIR_BUILD_TESTS)
    add_test(NAME include-check-tests
             COMMAND ${Python3_EXECUTABLE} -B -m unittest test_include_check
             WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tools/include_check)
    set_tests_properties(include-check-tests PROPERTIES ENVIRONMENT
                         "INCLUDE_CHECK_PLUGIN=${TAVMIR_INCLUDE_CHECK_PLUGIN};INCLUDE_CHECK_CXX=${CMAKE_CXX_COMPILER}")
  endif()
endif()

# Loads the check into the compiles of `target` (tavmir_target_flags()).
function(tavmir_include_check target)
  if(TAVMIR_INCLUDE_CHECK)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fplugin=${TAVMIR_INCLUDE_CHECK_PLUGIN}>)
    add_dependencies(${target} tavmir-include-check)
  endif()
endfunction()
