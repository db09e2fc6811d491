# One way to declare a gtest program of ours.
#
#   qv_gtest(<name> SOURCES ... [LIBS ...] [INCLUDES ...] [DEFINITIONS ...] [DEPENDS ...]
#            [OWN_MAIN] [SANDBOXED] [PRIVATE_WORLD] [PRE_TEST] [SINGLE] [NOT_REGISTERED] [UNITY]
#            [DISCOVERY_TIMEOUT s] [TIMEOUT s])
#
# OWN_MAIN        the program brings its own main() (JUCE set-up, an X server, a peer); it ends
#                 through qvtest::runTests() (tests/support/TestRun.h) as the shared one does.
# SANDBOXED       runs in a private network namespace with only loopback up, for code that
#                 lists or probes the machine's interfaces.
# PRIVATE_WORLD   runs in private network and mount namespaces (tests/support/private-world):
#                 loopback only, fresh /tmp, /var/tmp and HOME. For programs that reach the
#                 plug-in's engine lifecycle manager, which probes port 8080 and launches
#                 the engine.
# PRE_TEST        lists the program's tests when ctest runs rather than at build time.
# SINGLE          one ctest entry for the whole program (one shared X server or peer).
# NOT_REGISTERED  built only: a black-box driver runs it inside its sandbox.
# UNITY           compiles the program's sources as one translation unit (a unity build), so
#                 the headers they share are read once; for programs whose sources declare
#                 no two helpers of one name.
#
# Every program fails when no test ran; a skipped test fails it under CI (the CI variable
# set) and elsewhere makes its ctest entry "skipped", never "passed" (tests/support/TestRun.h).
function(qv_gtest name)
    cmake_parse_arguments(QV "OWN_MAIN;SANDBOXED;PRIVATE_WORLD;PRE_TEST;SINGLE;NOT_REGISTERED;UNITY"
        "DISCOVERY_TIMEOUT;TIMEOUT" "SOURCES;LIBS;INCLUDES;DEFINITIONS;DEPENDS" ${ARGN})
    if(QV_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "qv_gtest(${name}): unknown arguments ${QV_UNPARSED_ARGUMENTS}")
    endif()
    add_executable(${name} ${QV_SOURCES})
    if(QV_UNITY)
        set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
        # Each source is included into the unity file like a header, and GCC takes a fixture
        # in an anonymous namespace there for one that several translation units could see.
        # (clang has no such warning and refuses an unknown one under -Werror.)
        if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
            target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
        endif()
    endif()
    if(QV_OWN_MAIN)
        target_link_libraries(${name} PRIVATE ${QV_LIBS} qv_test_run GTest::gtest)
    else()
        target_link_libraries(${name} PRIVATE ${QV_LIBS} qv_test_main GTest::gtest)
    endif()
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support ${QV_INCLUDES})
    if(QV_DEFINITIONS)
        target_compile_definitions(${name} PRIVATE ${QV_DEFINITIONS})
    endif()
    if(QV_DEPENDS)
        add_dependencies(${name} ${QV_DEPENDS})
    endif()
    qv_strict_target(${name})
    if(QV_NOT_REGISTERED)
        return()
    endif()
    if(NOT QV_TIMEOUT)
        set(QV_TIMEOUT 120)
    endif()
    if(QV_SANDBOXED)
        set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
            "unshare;--net;--;sh;-c;ip link set lo up && exec \"$0\" \"$@\"")
    endif()
    if(QV_PRIVATE_WORLD)
        set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
            "${PROJECT_SOURCE_DIR}/tests/support/private-world;${PROJECT_SOURCE_DIR};${PROJECT_BINARY_DIR};--")
    endif()
    # What runTests() prints when tests skipped outside CI (the program itself passes).
    set(skipped_mark "QVTEST_SKIPPED:")
    if(QV_SINGLE)
        add_test(NAME ${name} COMMAND ${name})
        set_tests_properties(${name} PROPERTIES TIMEOUT ${QV_TIMEOUT} SKIP_REGULAR_EXPRESSION ${skipped_mark})
        return()
    endif()
    if(NOT QV_DISCOVERY_TIMEOUT)
        set(QV_DISCOVERY_TIMEOUT 60)
    endif()
    set(mode POST_BUILD)
    if(QV_PRE_TEST)
        set(mode PRE_TEST)
    endif()
    # gtest_discover_tests takes gtest's own "[  SKIPPED ]" for a skipped entry; ours replaces
    # it, so that under CI a skip is the failure runTests() makes it.
    gtest_discover_tests(${name} DISCOVERY_MODE ${mode} DISCOVERY_TIMEOUT ${QV_DISCOVERY_TIMEOUT}
        PROPERTIES TIMEOUT ${QV_TIMEOUT} SKIP_REGULAR_EXPRESSION ${skipped_mark})
endfunction()
