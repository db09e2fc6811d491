// main() of the gtest programs that need no set-up of their own.

#include "TestRun.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    return qvtest::runTests();
}
