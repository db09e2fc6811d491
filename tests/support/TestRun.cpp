/*
 * Runs the gtest suite and derives the exit code from gtest's own result, the number of tests
 * selected and the number skipped.
 */
#include "TestRun.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qvtest
{
bool everyTestMustRun()
{
    // An empty CI, "0" and "false" count as not set; the comparison is exact, so "False" still
    // counts as set.
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0' && std::strcmp(ci, "0") != 0 && std::strcmp(ci, "false") != 0;
}

int runTests()
{
    const int result = RUN_ALL_TESTS();
    if (GTEST_FLAG_GET(list_tests))
        return result;
    const testing::UnitTest& run = *testing::UnitTest::GetInstance();
    if (run.test_to_run_count() == 0)
    {
        std::printf("QVTEST: FAILED: no test ran (the filter selects none)\n");
        std::fflush(stdout);
        return 1;
    }
    if (result != 0)
        return result;
    // Only a run with result 0 gets here, so a failing one never prints kSkippedMark, which ctest
    // would take for "skipped".
    if (const int skipped = run.skipped_test_count(); skipped > 0)
    {
        if (everyTestMustRun())
        {
            std::printf("QVTEST: FAILED: %d of %d tests skipped, and under CI every test must run\n", skipped,
                        run.test_to_run_count());
            std::fflush(stdout);
            return 1;
        }
        std::printf("%s %d of %d tests skipped (under CI they fail)\n", kSkippedMark, skipped, run.test_to_run_count());
    }
    std::fflush(stdout);
    return 0;
}
} // namespace qvtest
