// Shared helpers of the emulator core tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tarn_mla/hw/hw.h"
#include "tarn_sim/runtime.h"

namespace tarn::sim_test {

// Every test starts on a fresh device: no sticky error, no kernel attributes.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::reset_device_for_tests(); }
  void TearDown() override { sim::reset_device_for_tests(); }
};

// The launch failed with `code` and its report contains every one of `parts`.
inline void expect_failure(cudaError_t got, cudaError_t code, std::initializer_list<const char*> parts) {
  EXPECT_EQ(got, code) << sim::rt::cudaGetErrorString(got);
  const std::string msg = sim::last_failure_message();
  for (const char* p : parts) EXPECT_NE(msg.find(p), std::string::npos) << "missing \"" << p << "\" in: " << msg;
}

}  // namespace tarn::sim_test
