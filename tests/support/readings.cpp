/*
 * Walks a timestamp and a value forward through the caller's references, so a later call continues
 * the series where this one stopped.
 */
#include "support/readings.h"

#include <cmath>

namespace testsupport {

std::vector<zolt::proto::Measure> Readings(std::mt19937& rng, uint32_t& t, double& v, size_t n,
                                           bool cumulative) {
  std::vector<zolt::proto::Measure> out;
  std::uniform_int_distribution<uint32_t> step(1, 900);
  std::uniform_real_distribution<double> change(-50, 50);
  for (size_t i = 0; i < n; ++i) {
    t += step(rng);
    // The absolute change keeps a cumulative series from ever falling.
    v = cumulative ? v + std::abs(change(rng)) : change(rng);
    out.push_back({t, v});
  }
  return out;
}

}  // namespace testsupport
