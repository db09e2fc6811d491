# Our own sources build with strict warnings; JUCE's module sources, which compile
# inside some of our targets, are exempt.
set(QV_WARNING_FLAGS -Wall -Wextra -Werror)

function(qv_strict_sources)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "${QV_WARNING_FLAGS}")
endfunction()

# Applies the strict flags to every C/C++ source of a target that lies inside the repository:
# to the whole target when all its sources are ours (so a unity build can still merge them,
# which it never does for sources with options of their own), else source by source.
function(qv_strict_target target)
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(own "")
    set(foreign FALSE)
    foreach(src IN LISTS sources)
        if(src MATCHES "\\.(c|cc|cpp|cxx)$")
            if(NOT IS_ABSOLUTE "${src}")
                set(src "${source_dir}/${src}")
            endif()
            string(FIND "${src}" "${PROJECT_SOURCE_DIR}/" pos)
            if(pos EQUAL 0)
                list(APPEND own "${src}")
            else()
                set(foreign TRUE)
            endif()
        endif()
    endforeach()
    if(NOT foreign)
        target_compile_options(${target} PRIVATE ${QV_WARNING_FLAGS})
    elseif(own)
        set_source_files_properties(${own} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS "${QV_WARNING_FLAGS}")
    endif()
endfunction()
