/*
 * Sets up broken-pipe handling before GoogleTest parses arguments and runs tests.
 */
#include <gtest/gtest.h>

#include "platform/process.h"

int main(int argc, char** argv) {
  kiv::platform::ignore_broken_pipe();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
