#pragma once
// Names as people type and read them: a metric's type ("instant", "cumulative"), and the
// period requests' choices, a grouping ("hour", "day", "month") and a list of aggregates
// ("min,max,avg"). Plain functions; any task may call them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "zolt/zolt.h"

namespace zolt::textfmt {

// Returns the name of a metric type: "instant", "cumulative", or "unknown".
std::string_view MetricTypeName(uint8_t type);

// Returns the grouping that name names, or nullopt.
std::optional<GroupBy> ParseGroupBy(std::string_view name);

// Returns the aggregate flags of a comma-separated list of min, max and avg, or the first
// word that names none of them.
std::expected<uint8_t, std::string_view> ParseAggregates(std::string_view list);

}  // namespace zolt::textfmt
