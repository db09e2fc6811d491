# Our own sources build with strict warnings; JUCE's module sources, which compile
# inside some of our targets, are exempt.
set(QV_WARNING_FLAGS -Wall -Wextra -Werror)

function(qv_strict_sources)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "${QV_WARNING_FLAGS}")
endfunction()

# Applies the strict flags to every C/C++ source of a target that lies inside the repository.
function(qv_strict_target target)
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(own "")
    foreach(src IN LISTS sources)
        if(src MATCHES "\\.(c|cc|cpp|cxx)$")
            if(NOT IS_ABSOLUTE "${src}")
                set(src "${source_dir}/${src}")
            endif()
            string(FIND "${src}" "${PROJECT_SOURCE_DIR}/" pos)
            if(pos EQUAL 0)
                list(APPEND own "${src}")
            endif()
        endif()
    endforeach()
    if(own)
        set_source_files_properties(${own} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS "${QV_WARNING_FLAGS}")
    endif()
endfunction()
