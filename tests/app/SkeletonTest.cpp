/*
 * Checks only that the test program compiles, links and runs.
 */
#include <gtest/gtest.h>
TEST(Skeleton, Builds) { SUCCEED(); }
