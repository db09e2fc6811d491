#pragma once

// How our gtest programs end. gtest's own exit code is 0 when a filter selects nothing and
// when tests skip, and ctest counts both as passes; runTests() judges the run instead:
//
// - no test selected (outside --gtest_list_tests): the run fails;
// - a test skipped: under CI (the CI variable set) the run fails, since a world that cannot be
//   set up there is a fault of the harness; elsewhere the program passes and prints a line
//   starting with kSkippedMark, which every ctest entry of ours takes for "skipped" (see
//   cmake/QuorvinTests.cmake).

namespace qvtest
{
/** How the line starts that a program prints when it passed with skipped tests outside CI. */
inline constexpr const char* kSkippedMark = "QVTEST_SKIPPED:";

/** True when every selected test must run and pass: the CI variable is set (and not 0 or
    false). Fixtures that cannot make their world fail rather than skip then. */
bool everyTestMustRun();

/** RUN_ALL_TESTS() and the verdict above; the program's exit code. Call after
    testing::InitGoogleTest. */
int runTests();
} // namespace qvtest
