# tavmir_model(<target> SCHEMAS a.tvs b.tvs ... [PREFIX <include prefix>] [EMIT cpp debug store])
#
# Runs tools/modelgen at build time over the schemas and adds the generated sources to
# <target>. Generated headers are included as "<PREFIX>/<stem>.hpp" (PREFIX defaults to the
# target name with '-' turned into '_'). A schema may include schemas of an earlier
# tavmir_model() call; the generated headers of both are then found through their prefixes.
# EMIT names the emitters (default: cpp, the records and enums with their readers and
# writers): debug adds the debug forms, store the patch machinery of store entities.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(TAVMIR_MODELGEN_DIR ${CMAKE_CURRENT_LIST_DIR}/../tools/modelgen)
file(GLOB TAVMIR_MODELGEN_SOURCES ${TAVMIR_MODELGEN_DIR}/modelgen.py ${TAVMIR_MODELGEN_DIR}/tvs/*.py)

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
  set(outputs)
  set(sources)
  foreach(schema ${ARG_SCHEMAS})
    get_filename_component(abs ${schema} ABSOLUTE)
    get_filename_component(stem ${schema} NAME_WE)
    list(APPEND schemas ${abs})
    if("cpp" IN_LIST ARG_EMIT)
      list(APPEND outputs ${out_dir}/${stem}.hpp ${out_dir}/${stem}_variants.hpp ${out_dir}/${stem}.cpp)
      list(APPEND sources ${out_dir}/${stem}.cpp)
    endif()
    if("debug" IN_LIST ARG_EMIT)
      list(APPEND outputs ${out_dir}/${stem}_debug.cpp)
      list(APPEND sources ${out_dir}/${stem}_debug.cpp)
    endif()
    if("store" IN_LIST ARG_EMIT)
      list(APPEND outputs ${out_dir}/${stem}_store.hpp ${out_dir}/${stem}_store.cpp)
      list(APPEND sources ${out_dir}/${stem}_store.cpp)
    endif()
  endforeach()
  get_property(known GLOBAL PROPERTY TAVMIR_MODEL_KNOWN)
  set(known_args)
  foreach(k ${known})
    list(APPEND known_args --known ${k})
  endforeach()
  foreach(schema ${schemas})
    get_filename_component(stem ${schema} NAME_WE)
    set_property(GLOBAL APPEND PROPERTY TAVMIR_MODEL_KNOWN "${schema}=${ARG_PREFIX}/${stem}.hpp")
  endforeach()

  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${Python3_EXECUTABLE} -B ${TAVMIR_MODELGEN_DIR}/modelgen.py
            --out-dir ${out_dir} --prefix ${ARG_PREFIX} --depfile ${out_dir}/modelgen.d
            ${emit_args} ${known_args} ${schemas}
    DEPENDS ${schemas} ${TAVMIR_MODELGEN_SOURCES}
    DEPFILE ${out_dir}/modelgen.d
    COMMENT "Generating the model of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${sources})
  # Line tables only: full debug information of a large model's types costs about a third of
  # the compile time of every generated source and is of little use in generated code.
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    set_source_files_properties(${sources} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS -g1)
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
