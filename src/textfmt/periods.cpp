/*
 * Translates between enumerators and fixed lowercase words; parsing compares whole words exactly,
 * without trimming spaces or folding case.
 */
#include "textfmt/periods.h"

namespace zolt::textfmt {

std::string_view MetricTypeName(uint8_t type) {
  switch (type) {
    case Cumulative:
      return "cumulative";
    case Instant:
      return "instant";
  }
  return "unknown";
}

std::optional<GroupBy> ParseGroupBy(std::string_view name) {
  if (name == "hour") return GroupByHour;
  if (name == "day") return GroupByDay;
  if (name == "month") return GroupByMonth;
  return std::nullopt;
}

std::expected<uint8_t, std::string_view> ParseAggregates(std::string_view list) {
  uint8_t funcs = 0;
  for (;;) {
    const size_t comma = list.find(',');
    // An empty list or a trailing comma gives an empty word here, which fails. The word returned
    // is a view into the caller's text, so that text must outlive it.
    const std::string_view f = list.substr(0, comma);
    if (f == "min")
      funcs |= AggregateMin;
    else if (f == "max")
      funcs |= AggregateMax;
    else if (f == "avg")
      funcs |= AggregateAvg;
    else
      return std::unexpected(f);
    if (comma == std::string_view::npos) return funcs;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace zolt::textfmt
