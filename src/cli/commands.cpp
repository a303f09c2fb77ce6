#include "cli/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <set>

#include "cli/measures_csv.h"
#include "client/client.h"
#include "log/log.h"
#include "proto/proto.h"
#include "textfmt/periods.h"
#include "version/version.h"
#include "zolt/values.h"
#include "zolt/zolt.h"

namespace zolt::cli {

namespace {

// An exit status whose message has been printed already.
using Status = int;
constexpr Status kOK = 0;
constexpr Status kFailed = 1;
constexpr Status kUsage = 2;

template <class T>
using Or = std::expected<T, Status>;

class Session;

struct CommandSpec {
  std::string_view name;
  std::string_view synopsis;  // arguments and options after the name
  std::string_view summary;   // one line for the program's help
  std::string_view details;   // the rest of the command's help
  size_t minArgs;
  size_t maxArgs;
  std::vector<std::string_view> valueOptions;
  Status (*run)(Session&);
};

const std::vector<CommandSpec>& Commands();

const CommandSpec* FindCommand(std::string_view name) {
  for (const CommandSpec& c : Commands())
    if (c.name == name) return &c;
  return nullptr;
}

constexpr std::string_view kCommonOptions =
    "Options of every command:\n"
    "  -a host:port  server address (default $MARVEK_ADDR, else \":12345\", port 12345 on\n"
    "                this machine)\n"
    "  --timeout S   seconds to wait for the server to accept and for each part of a reply\n"
    "                (default 10 to accept, 60 for a reply; 0 waits for ever)\n"
    "  --csv         comma-separated output with a header line\n"
    "  --json        output as a JSON array of objects\n"
    "  --utc         read and show times in UTC instead of local time\n"
    "  --unix        show times as Unix seconds\n"
    "  -h, --help    show this help\n"
    "  --version     show the version and the source revision, and exit\n";

constexpr std::string_view kTimeForms =
    "T is Unix seconds (1709292605) or an ISO date or date and time: 2024-03-01,\n"
    "2024-03-01T12:30, \"2024-03-01 12:30:05\", optionally ending in Z or an offset such as\n"
    "+01:00. Without one it is read in local time (in UTC with --utc).\n";

// ---- the running command ------------------------------------------------------------------

class Session {
 public:
  Session(const Invocation& inv, std::FILE* in, std::FILE* out, std::FILE* err)
      : inv(inv), in(in), out(out), err(err) {
    prefix = "marvek: " + inv.Command;
    if (!inv.Args.empty() && inv.Command != "current") prefix += " " + inv.Args[0];
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const Invocation& inv;
  std::FILE* const in;
  std::FILE* const out;

  // Prints the failure line and returns status 1.
  Status Fail(std::string_view message) const {
    log::Line(log::Level::Error, fmt::format("{}: {}", prefix, message), err);
    return kFailed;
  }
  // Prints the usage line and returns status 2.
  Status Usage(std::string_view message) const {
    log::Line(
        log::Level::Error,
        fmt::format("marvek: {}: {} (see \"marvek {} --help\")", inv.Command, message, inv.Command),
        err);
    return kUsage;
  }
  // Prints a warning line; the command goes on.
  void Warn(std::string_view message) const {
    log::Line(log::Level::Info, fmt::format("{}: {}", prefix, message), err);
  }
  // Prints a failed call: the server's error name, or the local error's text.
  Status FailCall(const client::CallError& e) const { return Fail(CallText(e)); }

  static std::string CallText(const client::CallError& e) {
    if (const client::Error* s = e.ServerError())
      return s->Message.empty() ? fmt::format("error code {}", s->Code) : s->Message;
    return e.Text();
  }

  // Returns the connection to the server, dialled on first use.
  Or<client::Connection*> Conn() {
    if (!conn) {
      auto c = client::Connect(inv.Address, inv.Timeouts);
      if (!c) return std::unexpected(Fail(c.error().Text()));
      conn = std::move(*c);
    }
    return conn.get();
  }

  // Returns the metric's description; prints NoMetric when it does not exist.
  Or<proto::Metric> Metric(uint32_t id) {
    auto c = Conn();
    if (!c) return std::unexpected(c.error());
    auto m = (*c)->GetMetric(id);
    if (!m) return std::unexpected(FailCall(m.error()));
    if (!m->has_value())
      return std::unexpected(FailCall(client::Error::FromCode(proto::ErrNoMetric)));
    return **m;
  }

  TimeStyle Style() const {
    if (inv.UnixTimes) return TimeStyle::Unix;
    return inv.Format == OutputFormat::Table ? TimeStyle::Plain : TimeStyle::ISO;
  }
  Cell Time(uint32_t ts) const {
    const std::string t = FormatTime(ts, inv.TimeZone, Style());
    return inv.UnixTimes ? Cell::Num(t) : Cell::Str(t);
  }
  Cell Period(uint32_t key, GroupBy g) const {
    const std::string t = FormatPeriod(key, g, inv.TimeZone, Style());
    return inv.UnixTimes ? Cell::Num(t) : Cell::Str(t);
  }

  Status Print(const Table& t) const {
    const std::string s = t.Render(inv.Format);
    std::fwrite(s.data(), 1, s.size(), out);
    return kOK;
  }
  void Line(std::string_view s) const { fmt::print(out, "{}\n", s); }

 private:
  std::string prefix;
  std::FILE* const err;
  std::unique_ptr<client::Connection> conn;
};

std::optional<uint64_t> ParseUnsigned(std::string_view s, uint64_t max) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

Or<uint32_t> MetricID(const Session& s, std::string_view text) {
  auto v = ParseUnsigned(text, UINT32_MAX);
  if (!v)
    return std::unexpected(
        s.Usage(fmt::format("bad metric ID \"{}\": want a number from 0 to 4294967295", text)));
  return static_cast<uint32_t>(*v);
}

std::string_view TypeName(uint8_t t) {
  return textfmt::MetricTypeName(t);
}

// ---- commands -----------------------------------------------------------------------------

Status RunAdd(Session& s) {
  auto id = MetricID(s, s.inv.Args[0]);
  if (!id) return id.error();
  uint8_t type;
  if (s.inv.Args[1] == "cumulative")
    type = Cumulative;
  else if (s.inv.Args[1] == "instant")
    type = Instant;
  else
    return s.Usage(
        fmt::format("bad metric type \"{}\": want cumulative or instant", s.inv.Args[1]));
  auto digits = ParseUnsigned(s.inv.Args[2], 255);
  if (!digits)
    return s.Usage(fmt::format("bad DIGITS \"{}\": want a number of fractional digits, 0 to {}",
                               s.inv.Args[2], MaxFracDigits));
  auto c = s.Conn();
  if (!c) return c.error();
  if (auto r = (*c)->AddMetric({*id, type, static_cast<uint8_t>(*digits)}); !r)
    return s.FailCall(r.error());
  s.Line(fmt::format("metric {} added: {}, {} fractional digits", *id, TypeName(type), *digits));
  return kOK;
}

Status RunGet(Session& s) {
  auto id = MetricID(s, s.inv.Args[0]);
  if (!id) return id.error();
  auto m = s.Metric(*id);
  if (!m) return m.error();
  Table t({"metric", "type", "digits"});
  t.AddRow({Integer(m->MetricID), Cell::Str(std::string(TypeName(m->MetricType))),
            Integer(static_cast<uint64_t>(m->FracDigits))});
  return s.Print(t);
}

Status RunDelete(Session& s) {
  auto id = MetricID(s, s.inv.Args[0]);
  if (!id) return id.error();
  auto c = s.Conn();
  if (!c) return c.error();
  if (auto r = (*c)->DeleteMetric(*id); !r) return s.FailCall(r.error());
  s.Line(fmt::format("metric {} deleted", *id));
  return kOK;
}

Status RunDeleteMeasures(Session& s) {
  auto id = MetricID(s, s.inv.Args[0]);
  if (!id) return id.error();
  auto c = s.Conn();
  if (!c) return c.error();
  if (auto r = (*c)->DeleteMeasures(*id, 0); !r) return s.FailCall(r.error());
  s.Line(fmt::format("measures of metric {} deleted", *id));
  return kOK;
}

std::string_view AppendErrorName(uint8_t code) {
  const std::string_view name = proto::ErrorCodeToText(code);
  return name.empty() ? std::string_view("unknown refusal") : name;
}

// How many values with more fractional digits than the metric keeps are named one by one.
constexpr size_t kNamedRoundings = 5;

// Refuses, before anything is sent, the first value the metric cannot hold at any place of a
// page (NaN and the infinities are refused by the CSV reader already), naming its line; rounds
// each value with more fractional digits than the metric keeps as the server stores it, with
// a warning line for the first few and a count of the rest.
std::optional<Status> CheckValues(const Session& s, const proto::Metric& m, CsvMeasures& read) {
  const int digits = m.FracDigits;
  size_t rounded = 0;
  for (size_t i = 0; i < read.Measures.size(); ++i) {
    proto::Measure& ms = read.Measures[i];
    const std::optional<double> stored =
        values::StoredValue(static_cast<MetricType>(m.MetricType), m.FracDigits, ms.Value);
    if (!stored)
      return s.Fail(fmt::format(
          "line {} (time {}) refused before sending: InvalidValue: {} does not fit the metric "
          "({}, {} fractional digits)",
          read.Lines[i],
          FormatTime(ms.Timestamp, s.inv.TimeZone,
                     s.inv.UnixTimes ? TimeStyle::Unix : TimeStyle::Plain),
          ms.Value, TypeName(m.MetricType), digits));
    const std::string atDigits = fmt::format("{:.{}f}", ms.Value, digits);
    if (std::strtod(atDigits.c_str(), nullptr) == ms.Value) continue;
    if (rounded++ < kNamedRoundings)
      s.Warn(fmt::format("line {}: {} has more than {} fractional digits; {:.{}f} is stored",
                         read.Lines[i], ms.Value, digits, *stored, digits));
    ms.Value = *stored;
  }
  if (rounded > kNamedRoundings)
    s.Warn(fmt::format("{} more values with more than {} fractional digits were rounded",
                       rounded - kNamedRoundings, digits));
  return std::nullopt;
}

Status RunAppend(Session& s) {
  auto id = MetricID(s, s.inv.Args[0]);
  if (!id) return id.error();
  std::FILE* in = s.in;
  std::string source;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, std::fclose);
  if (s.inv.Args.size() > 1 && s.inv.Args[1] != "-") {
    source = s.inv.Args[1];
    file.reset(std::fopen(source.c_str(), "r"));
    if (!file) return s.Fail(fmt::format("open {}: {}", source, std::strerror(errno)));
    in = file.get();
  }
  auto read = ReadMeasures(in, s.inv.TimeZone);
  if (!read)
    return s.Fail(source.empty() ? read.error().Text()
                                 : fmt::format("{}: {}", source, read.error().Text()));
  std::vector<proto::Measure>& all = read->Measures;

  // Asked first, so that a missing metric is reported whatever the input holds.
  auto m = s.Metric(*id);
  if (!m) return m.error();
  if (auto bad = CheckValues(s, *m, *read)) return *bad;
  auto c = s.Conn();
  if (!c) return c.error();

  size_t stored = 0;
  auto report = [&] { s.Line(fmt::format("stored {} of {} measures", stored, all.size())); };
  while (stored < all.size()) {
    const size_t n = std::min(all.size() - stored, client::MaxRequestItems);
    proto::AppendMeasuresReq req{*id, {all.begin() + stored, all.begin() + stored + n}};
    auto r = (*c)->AppendMeasures(req);
    if (!r) {
      report();
      return s.FailCall(r.error());
    }
    const size_t written = std::min(static_cast<size_t>(std::max(r->WrittenCount, 0)), n);
    stored += written;
    if (written < n) {
      report();
      const size_t at = stored;
      if (r->ErrorCode == 0)
        return s.Fail(
            fmt::format("the server stored {} of {} measures and gave no reason", written, n));
      return s.Fail(fmt::format("line {} (time {}) refused: {}", read->Lines[at],
                                FormatTime(all[at].Timestamp, s.inv.TimeZone,
                                           s.inv.UnixTimes ? TimeStyle::Unix : TimeStyle::Plain),
                                AppendErrorName(r->ErrorCode)));
    }
  }
  report();
  return kOK;
}

Or<uint32_t> TimeOption(const Session& s, std::string_view name, uint32_t fallback) {
  auto it = s.inv.Values.find(std::string(name));
  if (it == s.inv.Values.end()) return fallback;
  auto t = ParseTime(it->second, s.inv.TimeZone);
  if (!t) return std::unexpected(s.Usage(fmt::format("--{}: {}", name, t.error().Text())));
  return *t;
}

Status RunList(Session& s) {
  auto id = MetricID(s, s.inv.Args[0]);
  if (!id) return id.error();
  auto since = TimeOption(s, "since", 0);
  if (!since) return since.error();
  auto until = TimeOption(s, "until", UINT32_MAX);
  if (!until) return until.error();
  const bool ranged = s.inv.Values.contains("since") || s.inv.Values.contains("until");

  auto m = s.Metric(*id);
  if (!m) return m.error();
  auto c = s.Conn();
  if (!c) return c.error();
  const int digits = m->FracDigits;
  if (m->MetricType == Instant) {
    auto list = ranged ? (*c)->ListInstantMeasures({*id, *since, *until})
                       : (*c)->ListAllInstantMeasures(*id);
    if (!list) return s.FailCall(list.error());
    Table t({"time", "value"});
    for (auto it = list->rbegin(); it != list->rend(); ++it)
      t.AddRow({s.Time(it->Timestamp), FixedNumber(it->Value, digits)});
    return s.Print(t);
  }
  if (m->MetricType == Cumulative) {
    auto list = ranged ? (*c)->ListCumulativeMeasures({*id, *since, *until})
                       : (*c)->ListAllCumulativeMeasures(*id);
    if (!list) return s.FailCall(list.error());
    Table t({"time", "value", "total"});
    for (auto it = list->rbegin(); it != list->rend(); ++it)
      t.AddRow(
          {s.Time(it->Timestamp), FixedNumber(it->Value, digits), FixedNumber(it->Total, digits)});
    return s.Print(t);
  }
  return s.Fail(fmt::format("metric of unknown type {}", static_cast<int>(m->MetricType)));
}

Or<proto::TimeBound> DateOption(const Session& s, std::string_view name) {
  auto it = s.inv.Values.find(std::string(name));
  if (it == s.inv.Values.end())
    return std::unexpected(s.Usage(fmt::format("--{} YYYY-MM-DD is required", name)));
  auto d = ParseDate(it->second);
  if (!d) return std::unexpected(s.Usage(fmt::format("--{}: {}", name, d.error().Text())));
  return *d;
}

Or<uint8_t> Aggregates(const Session& s) {
  auto it = s.inv.Values.find("agg");
  if (it == s.inv.Values.end()) return AggregateMin | AggregateMax | AggregateAvg;
  auto funcs = textfmt::ParseAggregates(it->second);
  if (!funcs)
    return std::unexpected(
        s.Usage(fmt::format("--agg: bad aggregate \"{}\": want min, max or avg", funcs.error())));
  return *funcs;
}

Status RunPeriods(Session& s) {
  auto id = MetricID(s, s.inv.Args[0]);
  if (!id) return id.error();
  const std::string& g = s.inv.Args[1];
  const std::optional<GroupBy> grouping = textfmt::ParseGroupBy(g);
  if (!grouping) return s.Usage(fmt::format("bad grouping \"{}\": want hour, day or month", g));
  const GroupBy groupBy = *grouping;
  auto from = DateOption(s, "from");
  if (!from) return from.error();
  auto to = DateOption(s, "to");
  if (!to) return to.error();
  int firstHour = 0;
  if (auto it = s.inv.Values.find("first-hour"); it != s.inv.Values.end()) {
    auto h = ParseUnsigned(it->second, 23);
    if (!h) return s.Usage(fmt::format("--first-hour: bad hour \"{}\": want 0 to 23", it->second));
    firstHour = static_cast<int>(*h);
  }
  auto funcs = Aggregates(s);
  if (!funcs) return funcs.error();

  auto m = s.Metric(*id);
  if (!m) return m.error();
  auto c = s.Conn();
  if (!c) return c.error();
  const int digits = m->FracDigits;
  if (m->MetricType == Instant) {
    auto list = (*c)->ListInstantPeriods({*id, *from, *to, groupBy, *funcs, firstHour});
    if (!list) return s.FailCall(list.error());
    std::vector<std::string> columns = {"period", "start", "end"};
    if (*funcs & AggregateMin) columns.push_back("min");
    if (*funcs & AggregateMax) columns.push_back("max");
    if (*funcs & AggregateAvg) columns.push_back("avg");
    Table t(columns);
    for (auto it = list->rbegin(); it != list->rend(); ++it) {
      std::vector<Cell> row = {s.Period(it->Period, groupBy)};
      const bool blank = it->Start == 0 && it->End == 0;
      row.push_back(blank ? Cell::None() : s.Time(it->Start));
      row.push_back(blank ? Cell::None() : s.Time(it->End));
      auto aggregate = [&](const std::optional<double>& v, int decimals) {
        if (v) row.push_back(blank ? Cell::None() : FixedNumber(*v, decimals));
      };
      aggregate(it->Min, digits);
      aggregate(it->Max, digits);
      // Averages get two decimals more than the metric keeps.
      aggregate(it->Avg, digits + 2);
      t.AddRow(std::move(row));
    }
    return s.Print(t);
  }
  if (m->MetricType == Cumulative) {
    if (s.inv.Values.contains("agg"))
      return s.Usage(fmt::format("--agg applies to instant metrics; metric {} is cumulative", *id));
    auto list = (*c)->ListCumulativePeriods({*id, *from, *to, groupBy, firstHour});
    if (!list) return s.FailCall(list.error());
    Table t({"period", "start", "end", "start_value", "end_value", "increase"});
    for (auto it = list->rbegin(); it != list->rend(); ++it) {
      if (it->Start == 0 && it->End == 0) {
        t.AddRow({s.Period(it->Period, groupBy), Cell::None(), Cell::None(), Cell::None(),
                  Cell::None(), Cell::None()});
        continue;
      }
      t.AddRow({s.Period(it->Period, groupBy), s.Time(it->Start), s.Time(it->End),
                FixedNumber(it->StartValue, digits), FixedNumber(it->EndValue, digits),
                FixedNumber(it->EndValue - it->StartValue, digits)});
    }
    return s.Print(t);
  }
  return s.Fail(fmt::format("metric of unknown type {}", static_cast<int>(m->MetricType)));
}

Status RunCurrent(Session& s) {
  std::vector<uint32_t> ids;
  for (const std::string& a : s.inv.Args) {
    auto id = MetricID(s, a);
    if (!id) return id.error();
    ids.push_back(*id);
  }
  if (ids.size() > client::MaxRequestItems)
    return s.Usage(fmt::format("at most {} metric IDs", client::MaxRequestItems));
  auto c = s.Conn();
  if (!c) return c.error();
  auto list = (*c)->ListCurrentValues(ids);
  if (!list) return s.FailCall(list.error());
  // Values are shown at their metric's precision, as the lists show them.
  std::map<uint32_t, std::optional<int>> digits;
  for (const client::CurrentValue& v : *list) {
    if (digits.contains(v.MetricID)) continue;
    auto m = (*c)->GetMetric(v.MetricID);
    if (!m) return s.FailCall(m.error());
    digits[v.MetricID] = *m ? std::optional<int>((*m)->FracDigits) : std::nullopt;
  }
  Table t({"metric", "time", "value"});
  for (const client::CurrentValue& v : *list) {
    const std::optional<int> d = digits[v.MetricID];
    // A metric without measures is reported at time 0.
    if (v.Timestamp == 0)
      t.AddRow({Integer(v.MetricID), Cell::None(), Cell::None()});
    else
      t.AddRow({Integer(v.MetricID), s.Time(v.Timestamp),
                d ? FixedNumber(v.Value, *d) : FreeNumber(v.Value)});
  }
  s.Print(t);
  std::string missing;
  std::set<uint32_t> named;
  for (uint32_t id : ids)
    if (!digits.contains(id) && named.insert(id).second) missing += fmt::format(" {}", id);
  if (!missing.empty()) return s.Fail(fmt::format("NoMetric:{}", missing));
  return kOK;
}

const std::vector<CommandSpec>& Commands() {
  static const std::vector<CommandSpec> commands = {
      {"add",
       "ID cumulative|instant DIGITS",
       "add a metric",
       "Adds metric ID, a cumulative counter (a running total that never decreases) or an\n"
       "instant reading, whose values are kept with DIGITS fractional digits (0 to 7).\n",
       3,
       3,
       {},
       RunAdd},
      {"get",
       "ID",
       "show a metric's type and fractional digits",
       "Shows the type and the fractional digits of metric ID.\n",
       1,
       1,
       {},
       RunGet},
      {"delete",
       "ID",
       "delete a metric and all its measures",
       "Deletes metric ID and all its measures.\n",
       1,
       1,
       {},
       RunDelete},
      {"delete-measures",
       "ID",
       "delete all measures of a metric",
       "Deletes every measure of metric ID; the metric stays, empty.\n",
       1,
       1,
       {},
       RunDeleteMeasures},
      {"append",
       "ID [FILE]",
       "append measures read as CSV",
       "Appends the measures of FILE (or of standard input when FILE is missing or \"-\") to\n"
       "metric ID. Each line is \"T,value\", for example \"2024-03-01T12:00,21.5\" or\n"
       "\"1709294400,21.5\"; blank lines and lines starting with # are skipped. A first line\n"
       "that names its columns is a header, and then the columns named time (or timestamp)\n"
       "and value are read, so the output of \"marvek list --csv\" can be appended as it is.\n"
       "The whole input is checked before anything is sent; a malformed line stops the\n"
       "command with its line number. Measures must be newer than the metric's newest one and\n"
       "in increasing time (cumulative values must not decrease): the server stores them up\n"
       "to the first it refuses, which is reported with its line and the reason.\n"
       "Prints how many measures were stored.\n",
       1,
       2,
       {},
       RunAppend},
      {"list",
       "ID [--since T] [--until T]",
       "list a metric's measures",
       "Lists the measures of metric ID, oldest first: time and value, and for a cumulative\n"
       "metric the total, its increase over the measure before it (0 for the first listed).\n"
       "--since keeps measures at or after T, --until those before T.\n",
       1,
       1,
       {"since", "until"},
       RunList},
      {"periods",
       "ID hour|day|month --from YYYY-MM-DD --to YYYY-MM-DD [--first-hour H] [--agg min,max,avg]",
       "hourly, daily or monthly aggregates",
       "Lists metric ID's measures folded into hours, days or months of the server's local\n"
       "time, oldest first, from the start of the --from date up to the start of the --to\n"
       "date (not included). Each period shows its key; start, the time of the reading it is\n"
       "measured from (the newest reading before the period, or for the oldest period listed\n"
       "its own first); end, the time of its last reading; and for an instant metric the\n"
       "aggregates chosen with --agg (all three by default; averages get two digits more\n"
       "than the metric keeps), for a cumulative metric the start and end readings and the\n"
       "increase between them. Periods without measures between two with measures are shown\n"
       "blank. With --first-hour H (0 to 23) days and months begin at hour H.\n",
       2,
       2,
       {"from", "to", "first-hour", "agg"},
       RunPeriods},
      {"current",
       "ID...",
       "the newest measure of each metric",
       "Shows the newest measure of each metric named, in the order named. A metric without\n"
       "measures is shown without time and value; metrics that do not exist are reported in\n"
       "one line after the others, and the status is then 1.\n",
       1,
       SIZE_MAX,
       {},
       RunCurrent},
  };
  return commands;
}

}  // namespace

std::string HelpText(std::string_view command) {
  if (const CommandSpec* c = FindCommand(command)) {
    return fmt::format("Usage: marvek [options] {} {}\n\n{}\n{}\n{}", c->name, c->synopsis,
                       c->details, kCommonOptions, kTimeForms);
  }
  std::string h =
      "marvek: the command-line client of the Marvek time-series database.\n\n"
      "Usage: marvek [options] COMMAND [arguments]\n\nCommands:\n";
  for (const CommandSpec& c : Commands()) h += fmt::format("  {:<17}{}\n", c.name, c.summary);
  h += fmt::format(
      "\nRun \"marvek COMMAND --help\" for a command's arguments.\n\n{}\n{}\n"
      "Exit status: 0 on success, 1 when a request fails or the server refuses it, 2 for a\n"
      "command line that cannot be run.\n",
      kCommonOptions, kTimeForms);
  return h;
}

std::expected<Invocation, UsageError> ParseCommandLine(std::span<const std::string_view> args) {
  Invocation inv;
  const CommandSpec* chosen = nullptr;
  bool csv = false, json = false, optionsEnded = false;
  auto bad = [&](std::string message) {
    return std::unexpected(UsageError{std::move(message), inv.Command});
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      if (!chosen && inv.Command.empty()) {
        if (arg == "help") {
          inv.Help = true;
          if (i + 1 < args.size()) inv.Command = std::string(args[i + 1]);
          if (!inv.Command.empty() && !FindCommand(inv.Command))
            return bad(fmt::format("unknown command \"{}\"", inv.Command));
          return inv;
        }
        chosen = FindCommand(arg);
        if (!chosen) return bad(fmt::format("unknown command \"{}\"", arg));
        inv.Command = std::string(arg);
        continue;
      }
      inv.Args.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string_view> value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto takeValue = [&]() -> std::optional<std::string> {
      if (value) return std::string(*value);
      if (i + 1 >= args.size()) return std::nullopt;
      return std::string(args[++i]);
    };
    auto flag = [&](bool& f) -> bool {
      if (value) return false;
      f = true;
      return true;
    };
    if (name == "h" || name == "help") {
      inv.Help = true;
      continue;
    }
    if (name == "version" && !value) {
      inv.Version = true;
      continue;
    }
    if (name == "a" || name == "addr" || name == "address") {
      auto v = takeValue();
      if (!v || v->empty()) return bad(fmt::format("{} needs host:port", arg));
      if (auto ok = client::CheckAddress(*v); !ok) return bad(ok.error().Text());
      inv.Address = *v;
      inv.AddressGiven = true;
      continue;
    }
    if (name == "timeout") {
      auto v = takeValue();
      int seconds = -1;
      if (v) {
        auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), seconds);
        if (ec != std::errc() || end != v->data() + v->size()) seconds = -1;
      }
      if (seconds < 0)
        return bad(fmt::format("{} needs a number of seconds (0 waits for ever)", arg));
      inv.Timeouts.Connect = inv.Timeouts.Reply = std::chrono::seconds(seconds);
      continue;
    }
    bool ok = true;
    if (name == "csv") {
      ok = flag(csv);
    } else if (name == "json") {
      ok = flag(json);
    } else if (name == "utc") {
      bool utc = false;
      ok = flag(utc);
      inv.TimeZone = Zone::UTC;
    } else if (name == "unix") {
      ok = flag(inv.UnixTimes);
    } else if (chosen && std::find(chosen->valueOptions.begin(), chosen->valueOptions.end(),
                                   name) != chosen->valueOptions.end()) {
      auto v = takeValue();
      if (!v) return bad(fmt::format("--{} needs a value", name));
      inv.Values[std::string(name)] = *v;
      continue;
    } else {
      return bad(fmt::format("unknown option {}", arg));
    }
    if (!ok) return bad(fmt::format("--{} takes no value", name));
  }
  if (csv && json) return bad("--csv and --json exclude each other");
  if (csv) inv.Format = OutputFormat::CSV;
  if (json) inv.Format = OutputFormat::JSON;
  if (inv.Help || inv.Version) return inv;
  if (!chosen) return bad("no command given");
  if (inv.Args.size() < chosen->minArgs || inv.Args.size() > chosen->maxArgs) {
    const std::string_view want = inv.Args.size() < chosen->minArgs ? "missing" : "too many";
    return bad(fmt::format("{} arguments; want {} {}", want, chosen->name, chosen->synopsis));
  }
  return inv;
}

int Main(std::span<const std::string_view> args, std::FILE* in, std::FILE* out, std::FILE* err) {
  auto inv = ParseCommandLine(args);
  if (!inv) {
    if (inv.error().Command.empty())
      log::Line(log::Level::Error,
                fmt::format("marvek: {} (see \"marvek --help\")", inv.error().Message), err);
    else
      log::Line(log::Level::Error,
                fmt::format("marvek: {}: {} (see \"marvek {} --help\")", inv.error().Command,
                            inv.error().Message, inv.error().Command),
                err);
    return kUsage;
  }
  if (inv->Help) {
    fmt::print(out, "{}", HelpText(inv->Command));
    return kOK;
  }
  if (inv->Version) {
    fmt::print(out, "{}\n", version::Line("marvek"));
    return kOK;
  }
  if (const char* env = std::getenv("MARVEK_ADDR"); env && *env && !inv->AddressGiven) {
    if (auto ok = client::CheckAddress(env); !ok) {
      log::Line(log::Level::Error,
                fmt::format("marvek: MARVEK_ADDR: {} (see \"marvek --help\")", ok.error().Text()),
                err);
      return kUsage;
    }
    inv->Address = env;
  }
  Session s(*inv, in, out, err);
  const Status status = FindCommand(inv->Command)->run(s);
  std::fflush(out);
  return status;
}

}  // namespace zolt::cli
