# tavmir_model(<target> SCHEMAS a.tvs b.tvs ... [PREFIX <include prefix>]
#              [EMIT cpp debug store interface service host task effects resource])
#
# Runs tools/modelgen at build time over the schemas and adds the generated sources to
# <target>. Generated headers are included as "<PREFIX>/<stem>.hpp" (PREFIX defaults to the
# target name with '-' turned into '_'). A schema may include schemas of an earlier
# tavmir_model() call; the generated headers of both are then found through their prefixes.
# EMIT names the emitters (default: cpp, the records and enums with their readers and
# writers): debug adds the debug forms, store the patch machinery of store entities,
# interface the requests, handles and dispatchers of actors, service the kinds of service
# process, host the service host's table of them (in a call of the host's library over the
# kinds' schema, without cpp), task the task kinds with their table, effects the table and
# visitors of the commands' effects, resource the tag lookups and parameters of the scheme's
# resources (tools/modelgen/SCHEMA.md).
# The generated sources are those that the generator lists when the build is configured
# (modelgen.py --list-outputs): none for a schema with nothing to define, several parts for
# a large one. Changing a schema configures the build again.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# In the test builds (sanitizers, fuzzing) the generated patch machinery (*_store*.cpp)
# builds at -O1: 15 to 20 % less compile time (model_store.cpp 20.0 s -> 17.5 s,
# app_store_part2.cpp 11.8 s -> 9.4 s). The shipped build keeps the build's own level: the
# store-model benchmark built both ways (bench/store_model_bench.cpp, same machine, alternating
# runs) is slower at -O1, by 6 to 12 % applying patches and 15 to 35 % copying the root.
if(TAVMIR_ASAN OR TAVMIR_TSAN OR TAVMIR_FUZZ)
  set(tavmir_model_store_opt_default "-O1")
else()
  set(tavmir_model_store_opt_default "")
endif()
set(TAVMIR_MODEL_STORE_OPT "${tavmir_model_store_opt_default}" CACHE STRING
    "Optimization option of the generated *_store sources; empty: the build's")
set(TAVMIR_MODELGEN_DIR ${CMAKE_CURRENT_LIST_DIR}/../tools/modelgen)
file(GLOB TAVMIR_MODELGEN_SOURCES ${TAVMIR_MODELGEN_DIR}/modelgen.py ${TAVMIR_MODELGEN_DIR}/tvs/*.py)

# The generator's listing (--list-outputs) for a set of arguments, through a cache that
# every configure of this machine shares (any clone, any build folder): it takes a third of
# a second a model, a third of a configure. An entry names the inputs the generator read,
# each with its SHA-256, and is used only while every one is unchanged. Paths are stored
# relative to the build and source folders. CCACHE_DISABLE turns it off with the compiler's.
function(tavmir_model_listing out_var target)
  set(args ${ARGN})
  set(bin "${PROJECT_BINARY_DIR}/")
  set(src "${PROJECT_SOURCE_DIR}/")
  set(use_cache ON)
  if(NOT TAVMIR_GENERATED_CACHE OR "$ENV{CCACHE_DISABLE}" MATCHES "^(1|[Tt][Rr][Uu][Ee]|[Yy][Ee][Ss])$")
    set(use_cache OFF)
  endif()
  if(use_cache)
    string(REPLACE "${bin}" "<bin>/" relative "${args}")
    string(REPLACE "${src}" "<src>/" relative "${relative}")
    string(SHA256 key "${relative}")
    set(entry "${TAVMIR_GENERATED_CACHE}/modelgen-lists/${key}")
    if(EXISTS "${entry}" AND NOT IS_DIRECTORY "${entry}")
      file(STRINGS "${entry}" lines LIMIT_INPUT 1048576)
      set(listed)
      set(valid ON)
      foreach(line IN LISTS lines)
        if(line MATCHES "^input ([0-9a-f]+) (.*)$")
          string(REPLACE "<src>/" "${src}" path "${CMAKE_MATCH_2}")
          set(want "${CMAKE_MATCH_1}")
          if(NOT EXISTS "${path}")
            set(valid OFF)
            break()
          endif()
          file(SHA256 "${path}" have)
          if(NOT have STREQUAL want)
            set(valid OFF)
            break()
          endif()
          list(APPEND listed "input ${path}")
        elseif(line MATCHES "^output (.*)$")
          string(REPLACE "<bin>/" "${bin}" path "${CMAKE_MATCH_1}")
          list(APPEND listed "output ${path}")
        else()
          set(valid OFF)
          break()
        endif()
      endforeach()
      if(valid AND listed)
        set(${out_var} "${listed}" PARENT_SCOPE)
        return()
      endif()
    endif()
  endif()
  execute_process(
    COMMAND ${Python3_EXECUTABLE} -B ${TAVMIR_MODELGEN_DIR}/modelgen.py --list-outputs ${args}
    OUTPUT_VARIABLE listed
    ERROR_VARIABLE listed_error
    RESULT_VARIABLE listed_result)
  if(NOT listed_result EQUAL 0)
    message(FATAL_ERROR "tavmir_model(${target}): ${listed_error}")
  endif()
  string(STRIP "${listed}" listed)
  string(REPLACE "\n" ";" listed "${listed}")
  if(use_cache)
    set(text "")
    set(storable ON)
    foreach(line IN LISTS listed)
      set(at -1)
      if(line MATCHES "^(input|output) (.*)$")
        set(kind "${CMAKE_MATCH_1}")
        set(path "${CMAKE_MATCH_2}")
        if(kind STREQUAL "input")
          string(FIND "${path}" "${src}" at)
        else()
          string(FIND "${path}" "${bin}" at)
        endif()
      endif()
      if(at EQUAL 0 AND kind STREQUAL "input")
        file(SHA256 "${path}" hash)
        string(REPLACE "${src}" "<src>/" path "${path}")
        string(APPEND text "input ${hash} ${path}\n")
      elseif(at EQUAL 0)
        string(REPLACE "${bin}" "<bin>/" path "${path}")
        string(APPEND text "output ${path}\n")
      else()
        set(storable OFF)  # a path outside both folders: not the same in another clone
      endif()
    endforeach()
    if(storable)
      # Written in the build folder, then copied and renamed into place: a cache that cannot
      # be written costs the next configure a run, never this one.
      string(RANDOM LENGTH 12 suffix)
      set(part "${CMAKE_CURRENT_BINARY_DIR}/modelgen-list.part")
      file(WRITE "${part}" "${text}")
      execute_process(COMMAND ${CMAKE_COMMAND} -E make_directory "${TAVMIR_GENERATED_CACHE}/modelgen-lists"
                      OUTPUT_QUIET ERROR_QUIET)
      execute_process(COMMAND ${CMAKE_COMMAND} -E copy "${part}" "${entry}.${suffix}"
                      RESULT_VARIABLE copied OUTPUT_QUIET ERROR_QUIET)
      if(copied EQUAL 0)
        execute_process(COMMAND ${CMAKE_COMMAND} -E rename "${entry}.${suffix}" "${entry}"
                        RESULT_VARIABLE renamed OUTPUT_QUIET ERROR_QUIET)
        if(NOT renamed EQUAL 0)
          file(REMOVE "${entry}.${suffix}")
        endif()
      endif()
      file(REMOVE "${part}")
    endif()
  endif()
  set(${out_var} "${listed}" PARENT_SCOPE)
endfunction()

function(tavmir_model target)
  cmake_parse_arguments(ARG "" "PREFIX" "SCHEMAS;EMIT" ${ARGN})
  if(NOT ARG_EMIT)
    set(ARG_EMIT cpp)
  endif()
  set(emit_args)
  foreach(emitter ${ARG_EMIT})
    list(APPEND emit_args --emit ${emitter})
  endforeach()
  if(NOT ARG_SCHEMAS)
    message(FATAL_ERROR "tavmir_model(${target}) needs SCHEMAS")
  endif()
  if(NOT ARG_PREFIX)
    string(REPLACE "-" "_" ARG_PREFIX "${target}")
  endif()
  set(root ${CMAKE_CURRENT_BINARY_DIR}/tavmir_model)
  set(out_dir ${root}/${ARG_PREFIX})
  set(schemas)
  foreach(schema ${ARG_SCHEMAS})
    get_filename_component(abs ${schema} ABSOLUTE)
    list(APPEND schemas ${abs})
  endforeach()
  get_property(known GLOBAL PROPERTY TAVMIR_MODEL_KNOWN)
  set(known_args)
  foreach(k ${known})
    list(APPEND known_args --known ${k})
  endforeach()
  # A call without the cpp emitter adds files beside another call's model of the same
  # schemas (the service host's table beside the kinds): its schemas stay known by that one.
  if("cpp" IN_LIST ARG_EMIT)
    foreach(schema ${schemas})
      get_filename_component(stem ${schema} NAME_WE)
      set_property(GLOBAL APPEND PROPERTY TAVMIR_MODEL_KNOWN "${schema}=${ARG_PREFIX}/${stem}.hpp")
    endforeach()
  endif()

  # Which files the generator writes depends on the schemas (no source for a schema with
  # nothing to define, large sources in parts): ask it, and configure again when a schema or
  # the generator changes.
  set(modelgen_args --out-dir ${out_dir} --prefix ${ARG_PREFIX} ${emit_args} ${known_args} ${schemas})
  tavmir_model_listing(listed ${target} ${modelgen_args})
  set(outputs)
  set(sources)
  foreach(line ${listed})
    if(line MATCHES "^output (.*)$")
      set(file ${CMAKE_MATCH_1})
      list(APPEND outputs ${file})
      if(file MATCHES "\\.cpp$")
        list(APPEND sources ${file})
      endif()
    elseif(line MATCHES "^input (.*)$")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_MATCH_1})
    endif()
  endforeach()

  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${Python3_EXECUTABLE} -B ${TAVMIR_MODELGEN_DIR}/modelgen.py
            --depfile ${out_dir}/modelgen.d ${modelgen_args}
    DEPENDS ${schemas} ${TAVMIR_MODELGEN_SOURCES}
    DEPFILE ${out_dir}/modelgen.d
    COMMENT "Generating the model of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${sources})
  if(NOT sources)
    # Headers only (the service host's table): the target makes them before its sources.
    target_sources(${target} PRIVATE ${outputs})
  endif()
  # The program's code that a schema declares (the handles of interfaces, the kinds of
  # service, the task kinds' payload registration, the commands' effect table) is compiled
  # as the target's own sources: in their unity unit (cmake/TavmirUnity.cmake), with their
  # options. Its coroutines cost several times as much at -O1, and a unit of its own would
  # parse the asynchronous runtime once more.
  set(program_sources ${sources})
  list(FILTER program_sources INCLUDE REGEX "_(interface|services|tasks|effects)\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "_(interface|services|tasks|effects)\\.cpp$")
  if(program_sources)
    set_source_files_properties(${program_sources} TARGET_DIRECTORY ${target} PROPERTIES TAVMIR_UNITY_OWN ON)
  endif()
  # Line tables only: full debug information of a large model's types costs about a third of
  # the compile time of every generated source and is of little use in generated code.
  if(sources AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    # Only where the build has debug information at all: elsewhere the target's precompiled
    # header, made without it, would not fit these sources.
    set_source_files_properties(${sources} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS
                                "$<$<CONFIG:Debug,RelWithDebInfo>:-g1>")
    # The optimization level of the generated patch machinery (*_store*.cpp), when set. In
    # the unoptimized sanitizer builds a library's whole model stays at -O1: the tests spend
    # much of their time reading, writing and patching it.
    get_target_property(links ${target} LINK_LIBRARIES)
    foreach(source ${sources})
      if((TAVMIR_ASAN OR TAVMIR_TSAN) AND NOT "GTest::gtest" IN_LIST links)
        set_property(SOURCE ${source} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS -O1)
        set(level_of_its_own ON)
      elseif(TAVMIR_MODEL_STORE_OPT AND source MATCHES "_store(_part[0-9]+)?\\.cpp$")
        set_property(SOURCE ${source} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS ${TAVMIR_MODEL_STORE_OPT})
        set(level_of_its_own ON)
      else()
        set(level_of_its_own OFF)
      endif()
      # clang refuses a precompiled header made at another optimization level than the
      # source's (cmake/TavmirBuildSpeed.cmake).
      if(level_of_its_own AND CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND NOT target IN_LIST TAVMIR_TEST_BUILD_OPTIMIZED)
        set_property(SOURCE ${source} TARGET_DIRECTORY ${target} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endif()
  # A store model is included by most files of its library and of the library's tests: the
  # library precompiles it in a header of its own, and the tests that link the library
  # reuse one with it (tavmir_use_pch() in cmake/TavmirBuildSpeed.cmake). The headers are
  # named as includes (<prefix/x_store.hpp>): CMake writes a path as it is into the header it
  # precompiles, and an absolute one would miss the compiler cache in every other clone.
  if(TAVMIR_PCH AND "store" IN_LIST ARG_EMIT)
    set(model_headers)
    foreach(schema ${schemas})
      get_filename_component(stem ${schema} NAME_WE)
      list(APPEND model_headers <${ARG_PREFIX}/${stem}_store.hpp>)
    endforeach()
    target_precompile_headers(${target} PRIVATE ${model_headers})
    set_property(TARGET ${target} PROPERTY TAVMIR_MODEL_PCH_HEADERS ${model_headers})
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_include_directories(${target} PRIVATE ${root})
    target_link_libraries(${target} PRIVATE tavmir-serde)
  else()
    target_include_directories(${target} PUBLIC ${root})
    target_link_libraries(${target} PUBLIC tavmir-serde)
  endif()
endfunction()
