# What makes the build cheaper without changing what it builds: ccache, a faster linker and
# precompiled headers shared between targets. Included by the top CMakeLists.txt after the
# packages are found; tavmir_target_options() (cmake/TavmirTargets.cmake) applies the
# precompiled headers to every target of ours.

# -- ccache -------------------------------------------------------------------------------
# CI builds a fresh clone in a folder of its own, so the cache must not care where the
# checkout is: CCACHE_BASEDIR turns the paths under the repository root into relative ones
# before hashing (the build folders live inside the checkout), CCACHE_NOHASHDIR leaves the
# working directory out of the hash, and -ffile-prefix-map (below) writes relative paths
# into the objects, so that a hit from another clone is the same object. Precompiled
# headers need two sloppiness settings to keep their hits: pch_defines (the macros of a
# precompiled header are not in the preprocessed text), time_macros (GCC records the
# header's time in the .gch), and GCC needs -fpch-preprocess (below) so that the
# preprocessed text names the .gch that ccache then hashes. The include_file_* settings
# keep hits when a fresh clone gives every header a new time. The cache is a folder of
# this project's in the user's cache folder (CCACHE_DIR, when set at configure time, wins),
# capped at TAVMIR_CCACHE_MAXSIZE (a full CI run stores about 3 GB), so that it neither
# grows without end nor evicts what other projects keep in ccache's shared folder.
find_program(CCACHE_PROGRAM ccache)
set(TAVMIR_CCACHE_MAXSIZE "10G" CACHE STRING "Size cap of the compiler cache")
if(DEFINED ENV{CCACHE_DIR})
  set(tavmir_ccache_dir "$ENV{CCACHE_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND IS_ABSOLUTE "$ENV{XDG_CACHE_HOME}")
  set(tavmir_ccache_dir "$ENV{XDG_CACHE_HOME}/tavmir-build-ccache")
else()
  set(tavmir_ccache_dir "$ENV{HOME}/.cache/tavmir-build-ccache")
endif()
if(CCACHE_PROGRAM)
  # ccache keys an object on its compiler plugin's size and time, unless it looks at their
  # content: the include check's plugin is built anew in every clone. The check's verdict
  # rests on which file includes which, which the preprocessed text that ccache hashes by
  # default does not show (an include of a header read before leaves it as it was): in depend
  # mode ccache keys the object on the files themselves and never on that text.
  set(tavmir_ccache_check)
  if(TAVMIR_INCLUDE_CHECK)
    set(tavmir_ccache_check CCACHE_COMPILERCHECK=content CCACHE_DEPEND=1)
  endif()
  set(tavmir_ccache env
      "CCACHE_DIR=${tavmir_ccache_dir}" "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" CCACHE_NOHASHDIR=1
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      "CCACHE_MAXSIZE=${TAVMIR_CCACHE_MAXSIZE}" ${tavmir_ccache_check}
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${tavmir_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${tavmir_ccache})
endif()
# Pictures drawn by scripts at build time (the cursors, the window icon) go through a cache
# of their own beside the compiler's, keyed by the script's text: a fresh clone copies them
# instead of drawing them again (tools/cached_output/cached_output.py). The model
# generator's listings at configure time are kept there too (cmake/TavmirModel.cmake).
# CCACHE_DISABLE turns both off.
get_filename_component(TAVMIR_GENERATED_CACHE "${tavmir_ccache_dir}/../tavmir-build-generated" ABSOLUTE)
set(TAVMIR_CACHED_OUTPUT_SCRIPT ${PROJECT_SOURCE_DIR}/tools/cached_output/cached_output.py)
set(TAVMIR_CACHED_OUTPUT ${Python3_EXECUTABLE} -B ${TAVMIR_CACHED_OUTPUT_SCRIPT} --cache ${TAVMIR_GENERATED_CACHE}
                         --root ${PROJECT_SOURCE_DIR})
# Objects name their sources relative to the repository root (debug information, __FILE__,
# std::source_location), whichever folder they were built in.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)

# The include check's plugin, which every target of ours loads (with TAVMIR_INCLUDE_CHECK).
include(TavmirIncludeCheck)

# -- linker -------------------------------------------------------------------------------
# mold links the test executables several times faster than GNU ld, most of all the
# sanitizer builds; lld where mold is missing. TAVMIR_LINKER=default keeps the compiler's.
set(TAVMIR_LINKER "auto" CACHE STRING "Linker: auto (mold, else lld, else the default), mold, lld or default")
set(tavmir_linker "")
if(TAVMIR_LINKER STREQUAL "auto")
  find_program(TAVMIR_MOLD mold)
  find_program(TAVMIR_LLD ld.lld)
  if(TAVMIR_MOLD)
    set(tavmir_linker mold)
  elseif(TAVMIR_LLD)
    set(tavmir_linker lld)
  endif()
elseif(NOT TAVMIR_LINKER STREQUAL "default")
  set(tavmir_linker ${TAVMIR_LINKER})
endif()
if(tavmir_linker)
  add_link_options(-fuse-ld=${tavmir_linker})
  message(STATUS "Linker: ${tavmir_linker}")
endif()

# -- archives -----------------------------------------------------------------------------
# Our static libraries are thin archives: they name their objects instead of copying them
# (several gigabytes in the sanitizer builds), and the linker reads the objects in place.
# They are never installed or shipped, only linked in their own build folder. ar writes
# the symbol index as it adds the objects; a ranlib after it would read them all again.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "")
endforeach()

# -- precompiled headers ------------------------------------------------------------------
# Shared precompiled headers, each compiled once per build folder in a small host target and
# reused (REUSE_FROM) by every target of its kind:
#   tavmir-pch-test  tests: GoogleTest with GoogleMock;
#   tavmir-pch-test-<library>  tests that link a library with a generated store model
#                    (tavmir_model(... EMIT store)): the test header and that model;
#   tavmir-pch       libraries and programs, only with TAVMIR_PCH_LIBRARIES (measured
#                    slower, below): the standard library, Asio, nlohmann/json, Boost.Describe;
#   tavmir-pch-lib-<library>-O<n>  with clang: libraries and programs that link a library
#                    with a generated store model (the actors, the program): that model, at
#                    their optimization level;
#   tavmir-pch-lib-O<n>  with clang: the other libraries and programs.
# A library with a generated store model precompiles the model for its own sources
# (tavmir_model()).
# With clang, every host also holds the standard library, nlohmann/json and Boost.Describe
# (TAVMIR_PCH_LIBRARY_HEADERS), and those of a library with a store model Asio as well: a
# clang precompiled header is read lazily, only what a unit uses, so it pays even in a light
# unit, where with GCC it does not (below). Measured on the sanitizer build without a cache,
# 5 cores each for two builds side by side: 3 196 processor-seconds with the model alone in
# the headers, 2 901 with these. Asio stays out of the hosts whose targets need not link it:
# its headers define its error categories' objects, which then need tavmir-asio.
#
# GCC only takes a precompiled header compiled with the same options (-Winvalid-pch says
# when it does not, and then the header is read as text: slower, never wrong). Every host
# therefore gets the options of every target (tavmir_target_options) and the compile
# definitions of what its headers need (GTEST_HAS_PTHREAD from GTest::gtest,
# BOOST_ASIO_NO_DEPRECATED everywhere, below). fmt stays out: fmt::fmt defines FMT_SHARED
# only where it is linked.
# clang (the sanitizer and fuzzing builds) takes a precompiled header only at the optimization
# level and with the sanitizers it was made with, and fails the compile otherwise: a target or
# source at another level (TAVMIR_TEST_BUILD_OPTIMIZED, the models' -O1 sources) or with the
# fuzzer's coverage reuses none. Its precompiled header also names the clone's folder, so an
# object made with it would miss the compiler cache in every other clone: clang builds use
# precompiled headers only where no compiler cache is used (no ccache, or CCACHE_DISABLE set
# when configuring), where they save about a fifth of the sanitizer build (every library that
# links the store reads its model once, not once a unit).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(tavmir_pch_default ON)
elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (NOT CCACHE_PROGRAM OR "$ENV{CCACHE_DISABLE}"))
  set(tavmir_pch_default ON)
else()
  set(tavmir_pch_default OFF)
endif()
option(TAVMIR_PCH "Precompiled headers shared between targets (GCC)" ${tavmir_pch_default})

# Asio's configuration must be the same in every file that includes it, precompiled or not;
# tavmir-async sets it for its users, and a precompiled Asio carries it everywhere.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED)
# Asio's own machinery (the scheduler, the reactor, strands, its error categories) is
# compiled once, in tavmir-async, instead of inline in every source that includes Asio.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION)

# clang also refuses a header made without -pthread in a source with it (what several
# pkg-config packages add), and the other way round: with precompiled headers every source
# of a clang build has it (it only defines _REENTRANT).
if(TAVMIR_PCH AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-pthread>)
endif()
# g++ passes over such a header with a warning (-Winvalid-pch): where glib's own flags bring
# -pthread (Debian 13), every source has it too.
if(TAVMIR_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(TAVMIR_GLIB_FLAGS QUIET glib-2.0)
  if("-pthread" IN_LIST TAVMIR_GLIB_FLAGS_CFLAGS_OTHER)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-pthread>)
  endif()
endif()

# GCC: the preprocessed text names the precompiled header (for ccache, above).
if(TAVMIR_PCH AND CCACHE_PROGRAM)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
endif()

set(TAVMIR_PCH_LIBRARY_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque> <exception>
  <filesystem> <functional> <limits> <map> <memory> <mutex> <optional> <random> <set>
  <stdexcept> <string> <string_view> <system_error> <thread> <tuple> <type_traits>
  <unordered_map> <utility> <variant> <vector>
  <boost/asio/any_completion_handler.hpp> <boost/asio/any_io_executor.hpp>
  <boost/asio/associated_cancellation_slot.hpp> <boost/asio/associated_executor.hpp>
  <boost/asio/async_result.hpp> <boost/asio/awaitable.hpp> <boost/asio/cancellation_signal.hpp>
  <boost/asio/post.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <boost/system/system_error.hpp>
  <boost/describe/class.hpp> <boost/describe/enum.hpp> <boost/mp11/algorithm.hpp>
  <nlohmann/json.hpp>)
set(TAVMIR_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)
# Measured with GCC 12 (one compile at a time, user+system seconds): a GCC precompiled
# header costs seconds to load by itself (mapping 150 MB took 5 to 9 s), so it pays only
# where it replaces more parsing than that. A test source: 22.2 s with the test header
# against 23.4 s without; a light library source (tavmir-base utf8.cpp): 9.8 s with the
# library header against 4.6 s without; an Asio-heavy one (tavmir-async runtime.cpp): even.
# Libraries and programs therefore get none unless TAVMIR_PCH_LIBRARIES is set; tests get
# GoogleTest's, and the store model is precompiled where it is included everywhere.
option(TAVMIR_PCH_LIBRARIES "Precompiled header for libraries and programs too (measured slower)" OFF)

set(TAVMIR_PCH_DIR ${CMAKE_CURRENT_LIST_DIR}/pch)

# A host: one small source and the precompiled header, with the options of every target.
function(tavmir_pch_host name)
  cmake_parse_arguments(ARG "" "" "HEADERS;DEPS" ${ARGN})
  add_library(${name} OBJECT ${TAVMIR_PCH_DIR}/host.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  tavmir_target_flags(${name})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()

if(TAVMIR_PCH AND TAVMIR_PCH_LIBRARIES)
  tavmir_pch_host(tavmir-pch HEADERS ${TAVMIR_PCH_LIBRARY_HEADERS}
                  DEPS Boost::headers nlohmann_json::nlohmann_json Threads::Threads)
endif()
# What a clang host holds besides its own headers: with Asio where its targets link a store
# model (and so tavmir-async), without it elsewhere.
set(tavmir_pch_clang_with_asio)
set(tavmir_pch_clang_plain)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(tavmir_pch_clang_with_asio ${TAVMIR_PCH_LIBRARY_HEADERS})
  foreach(header ${TAVMIR_PCH_LIBRARY_HEADERS})
    if(NOT header MATCHES "asio")
      list(APPEND tavmir_pch_clang_plain ${header})
    endif()
  endforeach()
endif()
if(TAVMIR_PCH)
  if(TAVMIR_BUILD_TESTS)
    tavmir_pch_host(tavmir-pch-test HEADERS ${TAVMIR_PCH_TEST_HEADERS} ${tavmir_pch_clang_plain}
                    DEPS Boost::headers nlohmann_json::nlohmann_json Threads::Threads GTest::gtest GTest::gmock)
  endif()
endif()

# Marks `target` for a shared precompiled header. The header is chosen at the end of the
# configuration (tavmir_apply_pch), when everything the target links is known.
function(tavmir_use_pch target)
  if(TAVMIR_PCH)
    set_property(GLOBAL APPEND PROPERTY TAVMIR_PCH_TARGETS ${target})
  endif()
endfunction()

# For every marked target without a precompiled header of its own: the one it reuses, by
# what it links directly.
function(tavmir_apply_pch)
  get_property(targets GLOBAL PROPERTY TAVMIR_PCH_TARGETS)
  list(REMOVE_DUPLICATES targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    if(type STREQUAL "INTERFACE_LIBRARY" OR own)
      continue()
    endif()
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(NOT libs)
      set(libs)
    endif()
    set(clang_level -O0)
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      # Fuzzer coverage is a sanitizer to clang: such a target only takes a header of its own.
      if(TAVMIR_ASAN AND TAVMIR_FUZZ AND target IN_LIST TAVMIR_FUZZED)
        continue()
      endif()
      if((TAVMIR_ASAN OR TAVMIR_TSAN) AND target IN_LIST TAVMIR_TEST_BUILD_OPTIMIZED)
        set(clang_level -O1)
      endif()
    endif()
    set(host tavmir-pch)
    if(NOT "GTest::gtest" IN_LIST libs AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      # A library or program that links a library with a store model reuses that model,
      # precompiled at its own optimization level; any other the common headers at it.
      set(host "")
      foreach(lib ${libs})
        if(TARGET ${lib})
          get_target_property(model ${lib} TAVMIR_MODEL_PCH_HEADERS)
          if(model)
            set(host tavmir-pch-lib-${lib}${clang_level})
            if(NOT TARGET ${host})
              tavmir_pch_host(${host} HEADERS ${tavmir_pch_clang_with_asio} ${model}
                              DEPS ${lib} Boost::headers nlohmann_json::nlohmann_json Threads::Threads)
              target_compile_options(${host} PRIVATE ${clang_level})
            endif()
            break()
          endif()
        endif()
      endforeach()
      if(NOT host)
        set(host tavmir-pch-lib${clang_level})
        if(NOT TARGET ${host})
          tavmir_pch_host(${host} HEADERS ${tavmir_pch_clang_plain}
                          DEPS Boost::headers nlohmann_json::nlohmann_json Threads::Threads)
          target_compile_options(${host} PRIVATE ${clang_level})
        endif()
      endif()
      target_precompile_headers(${target} REUSE_FROM ${host})
      continue()
    endif()
    if(NOT "GTest::gtest" IN_LIST libs AND NOT TAVMIR_PCH_LIBRARIES)
      continue()
    endif()
    if(clang_level STREQUAL "-O1")
      continue()
    endif()
    if("GTest::gtest" IN_LIST libs AND TARGET tavmir-pch-test)
      set(host tavmir-pch-test)
      foreach(lib ${libs})
        if(TARGET ${lib})
          get_target_property(model ${lib} TAVMIR_MODEL_PCH_HEADERS)
          if(model)
            set(host tavmir-pch-test-${lib})
            if(NOT TARGET ${host})
              tavmir_pch_host(${host} HEADERS ${TAVMIR_PCH_TEST_HEADERS} ${tavmir_pch_clang_with_asio} ${model}
                              DEPS ${lib} Boost::headers nlohmann_json::nlohmann_json Threads::Threads
                                   GTest::gtest GTest::gmock)
            endif()
            break()
          endif()
        endif()
      endforeach()
    endif()
    target_precompile_headers(${target} REUSE_FROM ${host})
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Winvalid-pch>)
  endforeach()
endfunction()
if(TAVMIR_PCH)
  cmake_language(DEFER CALL tavmir_apply_pch)
endif()
