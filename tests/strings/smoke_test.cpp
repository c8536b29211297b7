/*
 * Passes once the strings header compiles and the test program runs.
 */
#include <gtest/gtest.h>
#include "strings/strings.hpp"
TEST(Smoke, Builds) { SUCCEED(); }
