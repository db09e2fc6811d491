# Generates the plug-in's resource table: one C++ source and header holding the
# bytes of each embedded file and the two name lookups.
#
#   qv_add_resource_table(<target> NAMESPACE <ns> HEADER <name.h> FILES <file> ...)
#
# The lookups are exported with default visibility, so they are part of the
# module's public symbols even when the rest of it is hidden.
function(qv_add_resource_table target)
    cmake_parse_arguments(QV "" "NAMESPACE;HEADER" "FILES" ${ARGN})
    set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_generated")
    set(out_cpp "${out_dir}/${QV_NAMESPACE}.cpp")
    set(out_h "${out_dir}/${QV_HEADER}")
    set(inputs "")
    foreach(f IN LISTS QV_FILES)
        get_filename_component(abs "${f}" ABSOLUTE)
        list(APPEND inputs "${abs}")
    endforeach()
    string(REPLACE ";" "|" joined "${inputs}")
    add_custom_command(
        OUTPUT "${out_cpp}" "${out_h}"
        COMMAND ${CMAKE_COMMAND}
            "-DQV_NAMESPACE=${QV_NAMESPACE}"
            "-DQV_HEADER=${QV_HEADER}"
            "-DQV_OUT_DIR=${out_dir}"
            "-DQV_INPUTS=${joined}"
            -P "${PROJECT_SOURCE_DIR}/cmake/QuorvinEmbedScript.cmake"
        DEPENDS ${inputs} "${PROJECT_SOURCE_DIR}/cmake/QuorvinEmbedScript.cmake"
        COMMENT "Embedding resources into ${QV_NAMESPACE}"
        VERBATIM)
    add_library(${target} STATIC "${out_cpp}" "${out_h}")
    target_include_directories(${target} PUBLIC "${out_dir}")
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()
