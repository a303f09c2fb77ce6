#pragma once
// The command line reads and shows times with the shared time texts (textfmt/times.h).

#include "textfmt/times.h"

namespace zolt::cli {

using textfmt::FormatPeriod;
using textfmt::FormatTime;
using textfmt::ParseDate;
using textfmt::ParseTime;
using textfmt::TimeStyle;
using textfmt::Zone;

}  // namespace zolt::cli
