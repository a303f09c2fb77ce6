#pragma once
// Measures compared as the tests that restart the server compare them: the same timestamps
// in the same order, values equal up to the rounding of their decimal digits.

#include <algorithm>
#include <cmath>
#include <vector>

#include "proto/proto.h"

namespace testsupport {

inline bool SameMeasures(const std::vector<zolt::proto::Measure>& a,
                         const std::vector<zolt::proto::Measure>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Timestamp != b[i].Timestamp) return false;
    if (std::fabs(a[i].Value - b[i].Value) > 1e-9 * std::max(1.0, std::fabs(b[i].Value)))
      return false;
  }
  return true;
}

}  // namespace testsupport
