// A small test program on the test program's main (tests/main.cpp): one test
// that passes and one that fails, each printing a line of its own on standard
// error. tests/main_test.cpp runs it to see what that main shows.
#include <gtest/gtest.h>

#include <cstdio>

TEST(MainSample, Passes) { std::fputs("printed by the passing test\n", stderr); }

TEST(MainSample, Fails) {
  std::fputs("printed by the failing test\n", stderr);
  ADD_FAILURE() << "failed on purpose";
}
