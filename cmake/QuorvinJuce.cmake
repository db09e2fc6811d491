# Compiles a set of JUCE modules once into a static library that our executables,
# the plug-in and the test programs link, instead of every target compiling the
# modules' unity sources again.
#
#   qv_add_juce_library(<name> MODULES juce_core ... [BASE <library>] [DEFINITIONS ...] [NEEDS_CURL])
#
# Consumers get the modules' include folders, interface definitions and system
# libraries through the library's own interface, but never their sources: a JUCE
# module target carries its sources as interface sources, and so does every module it
# depends on, so those targets are not linked; the library compiles the listed modules'
# own sources. Every module the listed ones depend on must therefore be listed too, or
# be one of the BASE library's (the function stops with a message naming it).
#
# BASE builds on another such library: its modules are not compiled again, and its
# definitions (the curl setting among them) hold for the new modules as well. Two
# libraries that differ only in a module or two (the plug-in's and the test host's)
# share every other module's objects this way. The base's modules compile without the
# new modules' definitions, so only modules whose sources ignore those belong in a base.
function(qv_add_juce_library name)
    cmake_parse_arguments(QV "NEEDS_CURL" "BASE" "MODULES;DEFINITIONS" ${ARGN})
    add_library(${name} STATIC)
    set_target_properties(${name} PROPERTIES
        POSITION_INDEPENDENT_CODE ON
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
    set(available "")
    if(QV_BASE)
        if(QV_NEEDS_CURL)
            message(FATAL_ERROR "qv_add_juce_library(${name}): the curl setting comes from ${QV_BASE}")
        endif()
        get_target_property(available ${QV_BASE} QV_JUCE_MODULES)
        foreach(module IN LISTS QV_MODULES)
            if(module IN_LIST available)
                message(FATAL_ERROR "qv_add_juce_library(${name}): ${QV_BASE} already has ${module}")
            endif()
        endforeach()
        target_link_libraries(${name} PUBLIC ${QV_BASE})
    endif()
    list(APPEND available ${QV_MODULES})
    set_target_properties(${name} PROPERTIES QV_JUCE_MODULES "${available}")

    foreach(module IN LISTS QV_MODULES)
        get_target_property(sources juce::${module} INTERFACE_SOURCES)
        target_sources(${name} PRIVATE ${sources})
        target_include_directories(${name} SYSTEM PUBLIC
            $<TARGET_PROPERTY:juce::${module},INTERFACE_INCLUDE_DIRECTORIES>)
        target_compile_definitions(${name} PUBLIC
            $<TARGET_PROPERTY:juce::${module},INTERFACE_COMPILE_DEFINITIONS>)

        # Pass on what the module links (system libraries, header-only helper targets),
        # except other modules, whose sources would compile again in every consumer.
        get_target_property(links juce::${module} INTERFACE_LINK_LIBRARIES)
        if(NOT links)
            set(links "")
        endif()
        foreach(link IN LISTS links)
            set(carries_sources FALSE)
            if(TARGET ${link})
                get_target_property(link_sources ${link} INTERFACE_SOURCES)
                if(link_sources)
                    set(carries_sources TRUE)
                endif()
            endif()
            if(carries_sources)
                string(REGEX REPLACE "^juce::" "" dependency "${link}")
                if(NOT dependency IN_LIST available)
                    message(FATAL_ERROR "qv_add_juce_library(${name}): ${module} needs ${dependency}; list it in MODULES")
                endif()
            else()
                target_link_libraries(${name} PUBLIC ${link})
            endif()
        endforeach()
    endforeach()
    target_compile_definitions(${name} PUBLIC ${QV_DEFINITIONS})
    if(NOT QV_BASE)
        target_compile_definitions(${name} PUBLIC
            JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
            JUCE_DISPLAY_SPLASH_SCREEN=0
            JUCE_REPORT_APP_USAGE=0
            JUCE_WEB_BROWSER=0)
        if(QV_NEEDS_CURL)
            target_compile_definitions(${name} PUBLIC JUCE_USE_CURL=1 JUCE_LOAD_CURL_SYMBOLS_LAZILY=0)
            target_link_libraries(${name} PUBLIC juce::pkgconfig_JUCE_CURL_LINUX_DEPS)
        else()
            target_compile_definitions(${name} PUBLIC JUCE_USE_CURL=0)
        endif()
    endif()
    if("juce_graphics" IN_LIST QV_MODULES)
        target_link_libraries(${name} PUBLIC juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
    endif()
    if("juce_audio_formats" IN_LIST QV_MODULES)
        find_package(PkgConfig REQUIRED)
        pkg_check_modules(QV_SYSTEM_CODECS REQUIRED IMPORTED_TARGET flac vorbis vorbisfile vorbisenc ogg)
        target_link_libraries(${name} PUBLIC PkgConfig::QV_SYSTEM_CODECS)
    endif()
    # JUCE's own sources trip GCC 12 false positives; they never see -Werror.
    target_compile_options(${name} PRIVATE -w)
endfunction()
