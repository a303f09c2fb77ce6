#pragma once
// How a metric turns a value into the integer its value stream stores, shared by the server's
// compressors and the clients that check a value before they send it. A value becomes an
// integer at the metric's precision: scaled by coef = 10^fracDigits, corrected away from zero
// (by 1e-6, more for values above about 10^9 units) so that a value given at that precision
// keeps its last digit, and truncated. Cumulative metrics hold the integer unsigned, every
// other kind signed. Pure functions, for any task.

#include <cstdint>
#include <optional>

#include "zolt/zolt.h"

namespace zolt::values {

inline constexpr double two63 = 9223372036854775808.0;
inline constexpr double two64 = 18446744073709551616.0;

// 10^fracDigits.
inline double Coef(uint8_t fracDigits) {
  double coef = 1;
  for (int i = 0; i < fracDigits; ++i) coef *= 10;
  return coef;
}

// Truncation toward zero; NaN and numbers outside the signed range give INT64_MIN, which is
// what the processor's own conversion yields for them.
inline int64_t TruncToInt64(double x) {
  if (x >= -two63 && x < two63) return static_cast<int64_t>(x);
  return INT64_MIN;
}

inline uint64_t TruncToUint64(double x) {
  if (x < two63) return static_cast<uint64_t>(TruncToInt64(x));
  return static_cast<uint64_t>(TruncToInt64(x - two63)) | (uint64_t{1} << 63);
}

// The correction added before truncating: 1e-6, or four units in the last place of the
// scaled value where those are larger (above about 10^9), so that a value given at the
// metric's precision keeps its last digit however large it is. It stays below a quarter, so
// it never carries a whole number into the next one.
inline double Correction(double scaledMagnitude) {
  const double ulps = scaledMagnitude * 0x1p-50;
  return ulps > 1e-6 ? (ulps < 0.25 ? ulps : 0.25) : 1e-6;
}

// The scaled number that is truncated into the stored integer: `scaled` with the correction
// for a value of `scaledMagnitude` (the value's own, also when `scaled` is an offset), added
// for cumulative metrics, away from zero for the others.
inline double Corrected(bool cumulative, double scaled, double scaledMagnitude) {
  const double corr = Correction(scaledMagnitude);
  if (cumulative) return scaled + corr;
  return scaled > 0 ? scaled + corr : scaled - corr;
}

// From 2^48 units up the correction is at its cap and a double's own rounding reaches a
// quarter unit, so only a value that reads back as the same double is known to be the one sent.
inline constexpr double exactFrom = 281474976710656.0;  // 2^48

// The value as a metric stores and lists it back, given whether the metric is cumulative and
// its coef; nullopt when the metric cannot hold it: NaN and the infinities; a scaled value
// whose integer falls outside the signed 64-bit range, or for cumulative metrics the unsigned
// one (a counter holds no value of -1 unit or less); and, from 2^48 units (exactFrom) up, a
// value that would come back as another double.
inline std::optional<double> StoredValueAt(bool cumulative, double coef, double value) {
  const double x = value * coef;
  const double magnitude = x < 0 ? -x : x;
  const double y = Corrected(cumulative, x, magnitude);
  double stored;
  if (cumulative) {
    // x - (y - x): a value within the correction of -1 unit is -1 unit.
    if (!(x - (y - x) > -1 && y < two64)) return std::nullopt;
    stored = static_cast<double>(TruncToUint64(y)) / coef;
  } else {
    if (!(y >= -two63 && y < two63)) return std::nullopt;
    stored = static_cast<double>(TruncToInt64(y)) / coef;
  }
  if (magnitude >= exactFrom && stored != value) return std::nullopt;
  return stored;
}

// The same for a metric of this type and number of fractional digits.
inline std::optional<double> StoredValue(MetricType metricType, uint8_t fracDigits, double value) {
  return StoredValueAt(metricType == Cumulative, Coef(fracDigits), value);
}

}  // namespace zolt::values
