#pragma once
// Generated readings for the tests that fill pages: irregular steps and values, so that a
// page fills after a few thousand measures.

#include <cstdint>
#include <random>
#include <vector>

#include "proto/proto.h"

namespace testsupport {

// Returns n readings after (t, v), moving both on: steps of 1 to 900 seconds; a cumulative
// reading grows by up to 50, an instant one lies in [-50, 50).
std::vector<zolt::proto::Measure> Readings(std::mt19937& rng, uint32_t& t, double& v, size_t n,
                                           bool cumulative);

}  // namespace testsupport
