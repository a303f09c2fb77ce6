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

// Whether the corrected scaled value truncates to an integer the stream holds: within the
// signed 64-bit range, or for cumulative metrics the unsigned one. False for NaN and the
// infinities.
inline bool FitsStored(bool cumulative, double corrected) {
  if (cumulative) return corrected > -1 && corrected < two64;
  return corrected >= -two63 && corrected < two63;
}

// The value as a metric of this type and precision stores and lists it back, or nullopt when
// its integer falls outside what the stream holds (NaN and the infinities included).
inline std::optional<double> StoredValue(MetricType metricType, uint8_t fracDigits, double value) {
  const double coef = Coef(fracDigits);
  const bool cumulative = metricType == Cumulative;
  const double x = value * coef;
  const double y = Corrected(cumulative, x, x < 0 ? -x : x);
  if (!FitsStored(cumulative, y)) return std::nullopt;
  if (cumulative) return static_cast<double>(TruncToUint64(y)) / coef;
  return static_cast<double>(TruncToInt64(y)) / coef;
}

}  // namespace zolt::values
