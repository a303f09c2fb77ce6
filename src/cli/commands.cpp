/*
 * Turns a command line into one run of a client command and an exit status. Main parses the words
 * into an Invocation, fills gaps from the environment, opens a cluster's map when one is named,
 * and calls the function that the command table holds for the command. That function gets a
 * Session, which carries the invocation, the streams, the progress line and a connection dialled
 * on first use. Failures are printed where they are found and travel on as bare statuses, so
 * callers pass them up without printing again.
 */
#include "cli/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <set>

#include "cli/cluster.h"
#include "cli/input.h"
#include "cli/measures_csv.h"
#include "cli/measures_json.h"
#include "cli/pieces.h"
#include "cli/progress.h"
#include "client/client.h"
#include "client/cluster.h"
#include "cluster/map.h"
#include "log/log.h"
#include "membership/source.h"
#include "proto/proto.h"
#include "textfmt/periods.h"
#include "version/version.h"
#include "zolt/values.h"
#include "zolt/zolt.h"

namespace zolt::cli {

namespace {

// An exit status whose message has been printed already.
using Status = int;
// These are the process's exit statuses. The general help text states their meaning, so a change
// here needs the same change there.
constexpr Status kOK = 0;
constexpr Status kFailed = 1;
constexpr Status kUsage = 2;

// A value, or the status to return when there is none. The function that made the error has
// printed its message, so a caller returns error() and adds no line of its own.
template <class T>
using Or = std::expected<T, Status>;

// Declared ahead because CommandSpec::run takes a Session, while Session is defined further down.
class Session;

// One entry of the command table, used three ways: ParseCommandLine takes the permitted options
// and argument counts from it, HelpText its texts, and Main its run function. Since the counts are
// checked before run is called, a command may read Args up to minArgs without testing the size;
// anything beyond that it must test itself.
struct CommandSpec {
  std::string_view name;
  std::string_view synopsis;  // arguments and options after the name
  std::string_view summary;   // one line for the program's help
  std::string_view details;   // the rest of the command's help
  size_t minArgs;
  size_t maxArgs;
  std::vector<std::string_view> valueOptions;
  Status (*run)(Session&);
  std::vector<std::string_view> flags{};  // its options without a value
};

// Declared ahead because the table names the run functions, which stand below the code that looks
// commands up.
const std::vector<CommandSpec>& Commands();

// The pointer leads into the static table, so it stays valid until the program ends. It is nullptr
// for an unknown name, and also for an empty one, which HelpText uses to choose the general help.
const CommandSpec* FindCommand(std::string_view name) {
  for (const CommandSpec& c : Commands())
    if (c.name == name) return &c;
  return nullptr;
}

// Plain text that nothing ties to the parser: an option added to or changed in ParseCommandLine
// has to be written here by hand. It closes both the general help and that of a single command.
constexpr std::string_view kCommonOptions =
    "Options of every command:\n"
    "  -a host:port  server address (default $MARVEK_ADDR, else \":12345\", port 12345 on\n"
    "                this machine)\n"
    "  --shards host:port,...\n"
    "                a cluster given as its shards' addresses, in shard order: each request\n"
    "                goes to the shard of its metric\n"
    "  --etcd host:port,...\n"
    "                a cluster whose map is kept in etcd at these endpoints (default\n"
    "                $MARVEK_ETCD), followed while the command runs\n"
    "  --cluster NAME  the cluster's name in etcd (default $MARVEK_CLUSTER, else \"default\")\n"
    "  --timeout S   seconds to wait for the server to accept and for each part of a reply\n"
    "                (default 10 to accept, 60 for a reply; 0 waits for ever)\n"
    "  --csv         comma-separated output with a header line\n"
    "  --json        output as a JSON array of objects\n"
    "  --utc         read and show times in UTC instead of local time\n"
    "  --unix        show times as Unix seconds\n"
    "  -q, --quiet   no progress line on a terminal\n"
    "  -h, --help    show this help\n"
    "  --version     show the version and the source revision, and exit\n";

constexpr std::string_view kTimeForms =
    "T is Unix seconds (1709292605) or an ISO date or date and time: 2024-03-01,\n"
    "2024-03-01T12:30, \"2024-03-01 12:30:05\", optionally ending in Z or an offset such as\n"
    "+01:00. Without one it is read in local time (in UTC with --utc).\n";

// ---- the running command ------------------------------------------------------------------

// Where a walk over one metric of a cluster gets its connections: its shard's.
class ShardDialer final : public Dialer {
 public:
  ShardDialer(client::Cluster& cluster, uint32_t id) : cluster(cluster), id(id) {}
  // Holds no connection itself: a call asks the cluster again with the metric's ID, so the cluster
  // decides which connection serves the walk, both at first and after a dropped one.
  client::Result<client::Connection*> Current() override { return cluster.ConnectionFor(id); }
  client::Result<client::Connection*> Again() override { return cluster.RedialFor(id); }

 private:
  client::Cluster& cluster;
  const uint32_t id;
};

// What a command function works with. It is itself the Dialer for walks against one server, and
// lends out a ShardDialer when there is a cluster. Its printing methods clear the progress line
// first, so a command should print through them and not write to the streams while a progress line
// may be up.
class Session final : public Dialer {
 public:
  // With a cluster, every request goes through it; without, to the server at inv.Address.
  Session(const Invocation& inv, std::FILE* in, std::FILE* out, std::FILE* err,
          const Console& console, client::Cluster* cluster)
      : inv(inv), in(in), out(out), console(console), cluster(cluster), err(err) {
    prefix = "marvek: " + inv.Command;
    // Failure lines name the first argument as well, so a failed append to metric 7 starts with
    // "marvek: append 7". The current command is left out because it takes many IDs and the first
    // one need not be the one that failed.
    if (!inv.Args.empty() && inv.Command != "current") prefix += " " + inv.Args[0];
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A reference, not a copy: the invocation must outlive the session, as it does in Main.
  const Invocation& inv;
  std::FILE* const in;
  std::FILE* const out;
  const Console& console;
  client::Cluster* const cluster;  // nullptr for one server

  // Returns whether a long command draws its progress line.
  bool DrawsProgress() const { return Progress::ShouldDraw(console, err, inv.Quiet); }
  // The progress line on the screen, cleared before any other line is printed; nullptr when
  // none.
  Progress* progress = nullptr;
  std::FILE* Err() const { return err; }

  // Prints the failure line and returns status 1.
  Status Fail(std::string_view message) const {
    // The progress line goes before the message is written, or the message would land on the same
    // terminal row.
    clearProgress();
    log::Line(log::Level::Error, fmt::format("{}: {}", prefix, message), err);
    return kFailed;
  }
  // Prints the usage line and returns status 2.
  Status Usage(std::string_view message) const {
    clearProgress();
    log::Line(
        log::Level::Error,
        fmt::format("marvek: {}: {} (see \"marvek {} --help\")", inv.Command, message, inv.Command),
        err);
    return kUsage;
  }
  // Prints a warning line; the command goes on.
  void Warn(std::string_view message) const {
    clearProgress();
    log::Line(log::Level::Info, fmt::format("{}: {}", prefix, message), err);
  }
  // Prints a failed call: the server's error name, or the local error's text.
  Status FailCall(const client::CallError& e) const { return Fail(CallText(e)); }

  static std::string CallText(const client::CallError& e) {
    if (const client::Error* s = e.ServerError())
      return s->Message.empty() ? fmt::format("error code {}", s->Code) : s->Message;
    return e.Text();
  }

  // Returns the cluster, or the connection to the server, dialled on first use.
  Or<client::Client*> Conn() {
    // Both a cluster and a single connection serve as a client::Client, so commands that make
    // plain calls need not know which one they have. The session or Main keeps ownership; the
    // pointer is good while the session lives and no Again() has replaced the connection.
    if (cluster) return cluster;
    auto c = Current();
    // Current() prints nothing, as walks use it too and report through EndList; here the failure
    // is printed and turned into a status.
    if (!c) return std::unexpected(FailCall(c.error()));
    return *c;
  }
  // Returns where a walk over metric id gets its connections: this session's one, or the
  // connection of the metric's shard.
  Dialer& Walker(uint32_t id) {
    if (!cluster) return *this;
    // The session keeps one ShardDialer, and a second call replaces it. The reference from an
    // earlier call must not be used after that.
    shardDialer.emplace(*cluster, id);
    return *shardDialer;
  }
  client::Result<client::Connection*> Current() override {
    // A failed dial leaves conn empty, so the next call tries again instead of handing out a dead
    // connection.
    if (!conn) {
      auto c = client::Connect(inv.Address, inv.Timeouts);
      if (!c) return std::unexpected(client::CallError(c.error()));
      conn = std::move(*c);
    }
    return conn.get();
  }
  // A list that drops a connection may drop more: each new one comes with a spare, dialled
  // at once, so that the server has taken it up by the time it is needed.
  client::Result<client::Connection*> Again() override {
    // Moving the spare in drops the old connection. On the first drop there is no spare, so conn
    // becomes empty and Current() dials; on later drops Current() finds the former spare and
    // returns it at once.
    conn = std::move(spare);
    auto c = Current();
    if (c) {
      auto s = client::Connect(inv.Address, inv.Timeouts);
      // A spare that cannot be dialled is no failure: the walk has its connection, and the next
      // Again() dials for itself.
      if (s) spare = std::move(*s);
    }
    return c;
  }

  // Told of each batch of records a list has printed. A list written to a file or a pipe
  // shows its progress line on a terminal; one printed on the terminal itself shows none, as
  // its rows already show how far it has come.
  void Counted(size_t records) {
    // Adds up over batches, as Update wants the total so far and not the size of one batch.
    listed += records;
    if (!listProgress) {
      // Decided once, at the first batch. IsTerminal may be empty, so it is tested before it is
      // called; without it the output is taken not to be a terminal.
      const bool draw = DrawsProgress() && !(console.IsTerminal && console.IsTerminal(out));
      listProgress = std::make_unique<Progress>(err, draw, console, "records");
      // Registers the line with the session so that Fail, Warn and Line clear it. Both pointers
      // belong to the session, so this one needs no reset afterwards.
      progress = listProgress.get();
    }
    listProgress->Update(listed);
  }

  // Ends a printed list: the whole answer, or the rows printed before a failure, which is
  // then reported with their count.
  Status EndList(RowPrinter& p, const client::Result<void>& walked) const {
    // The progress line is ended before the printer writes its last part and before a failure line
    // is printed.
    if (listProgress) listProgress->Finish();
    if (walked) {
      p.Finish();
      return kOK;
    }
    // Cut, not Finish, ends the printer after a failure, so that the output does not pass for a
    // complete answer.
    p.Cut();
    // With no row printed there is nothing to warn about, and a server's error is reported in its
    // own words. Only a local failure after some rows, such as a lost connection, gets the count
    // that tells the reader the output is partial.
    if (p.Rows() == 0 || walked.error().ServerError()) return FailCall(walked.error());
    return Fail(
        fmt::format("answer cut short after {} rows: {}", p.Rows(), CallText(walked.error())));
  }

  // Returns the metric's description; prints NoMetric when it does not exist.
  Or<proto::Metric> Metric(uint32_t id) {
    auto c = Conn();
    // Conn() has printed this failure already, so its status is passed on as it is, unlike the
    // call failure below.
    if (!c) return std::unexpected(c.error());
    auto m = (*c)->GetMetric(id);
    if (!m) return std::unexpected(FailCall(m.error()));
    // A missing metric comes back as a successful call with an empty value. It is turned into the
    // server's own NoMetric error here, so that the commands can use the returned metric without
    // testing it.
    if (!m->has_value())
      return std::unexpected(FailCall(client::Error::FromCode(proto::ErrNoMetric)));
    return **m;
  }

  // Unix times, when asked for, win over the output format. Otherwise tables get the plain form,
  // and CSV and JSON the ISO one.
  TimeStyle Style() const {
    if (inv.UnixTimes) return TimeStyle::Unix;
    return inv.Format == OutputFormat::Table ? TimeStyle::Plain : TimeStyle::ISO;
  }
  // Unix seconds go in as a number cell and formatted times as a text cell. Period below makes the
  // same choice.
  Cell Time(uint32_t ts) const {
    const std::string t = FormatTime(ts, inv.TimeZone, Style());
    return inv.UnixTimes ? Cell::Num(t) : Cell::Str(t);
  }
  // The key's meaning depends on the grouping, so g must be the grouping the key was requested
  // with.
  Cell Period(uint32_t key, GroupBy g) const {
    const std::string t = FormatPeriod(key, g, inv.TimeZone, Style());
    return inv.UnixTimes ? Cell::Num(t) : Cell::Str(t);
  }

  Status Print(const Table& t) const {
    const std::string s = t.Render(inv.Format);
    std::fwrite(s.data(), 1, s.size(), out);
    return kOK;
  }
  // Goes to the output stream, unlike Fail, Usage and Warn, which write to the error stream.
  void Line(std::string_view s) const {
    clearProgress();
    fmt::print(out, "{}\n", s);
  }

 private:
  // Relies on progress being nullptr or pointing to a living object. Whoever points it at a local
  // must reset it before that local goes away, as RunAppend does.
  void clearProgress() const {
    if (progress) progress->Clear();
  }

  std::string prefix;
  std::FILE* const err;
  std::unique_ptr<client::Connection> conn;
  std::unique_ptr<client::Connection> spare;  // dialled after a dropped one, not yet used
  std::optional<ShardDialer> shardDialer;     // a cluster's walk's
  uint64_t listed = 0;                        // records printed by a list
  std::unique_ptr<Progress> listProgress;     // a list's progress line, from its first batch
};

// Reads decimal digits alone: a sign, a blank or an empty text gives nothing, while leading zeros
// pass, so "007" is 7. The length limit bounds such zeros.
std::optional<uint64_t> ParseUnsigned(std::string_view s, uint64_t max) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps v at or below max before the next multiplication. With max at
    // 4294967295 the largest intermediate value is 42949672959, far inside uint64_t; a max close
    // to the top of uint64_t would lose that margin.
    if (v > max) return std::nullopt;
  }
  return v;
}

// Prints the usage line itself for a bad ID, so commands just return the error. Calling it before
// Conn() means that a mistyped ID costs no connection.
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
  // The limit of 255 is what the uint8_t in the request can hold, so the cast below loses nothing.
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

// The table may have no name for a code, for instance one from a newer server; the message then
// still reads as a sentence.
std::string_view AppendErrorName(uint8_t code) {
  const std::string_view name = proto::ErrorCodeToText(code);
  return name.empty() ? std::string_view("unknown refusal") : name;
}

// How many values with more fractional digits than the metric keeps are named one by one.
constexpr size_t kNamedRoundings = 5;

// Makes a word safe to paste into a POSIX shell, for the command that lost() suggests. Words made
// of harmless characters stay bare; others, and the empty word, which would otherwise vanish, are
// put in single quotes.
std::string ShellWord(std::string_view w) {
  const bool plain =
      !w.empty() && w.find_first_not_of(
                        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN"
                        "OPQRSTUVWXYZ0123456789_-+=.,/:@%") == std::string_view::npos;
  if (plain) return std::string(w);
  std::string q = "'";
  // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
  // quote added, and the quoting opened again: it's becomes 'it'\''s'.
  for (char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The measures of one append on their way: taken from the input's reader one by one,
// gathered into requests of up to MaxRequestItems, each checked whole before it is sent (the
// measures at or before the resume point passed over), and counted as the server answers.
// The server is first asked for the metric (and the resume point) when the first request is
// complete, so that a short input is read and checked whole before anything is asked.
class Appender {
 public:
  Appender(Session& s, uint32_t id, Input& input, Progress& progress, bool resume)
      : s(s), input(input), progress(progress), resume(resume) {
    req.MetricID = id;
    // Both vectors are reserved to a full request and later cleared, not replaced, so that a long
    // input reuses the same memory.
    req.Measures.reserve(client::MaxRequestItems);
    lines.reserve(client::MaxRequestItems);
  }
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;

  // The readers' sink: returns false once the append has stopped.
  bool Take(const proto::Measure& ms, size_t line) {
    // Counts measures as they are read, before any are passed over or refused. The progress line
    // is touched once in 1024 measures to keep its cost out of the loop.
    if (++read % 1024 == 0) progress.Update(read, input.Consumed());
    req.Measures.push_back(ms);
    lines.push_back(line);
    // A request goes out the moment it is full, so it cannot exceed the limit. The answer of
    // Send() is handed straight to the reader, which stops on false.
    if (req.Measures.size() < client::MaxRequestItems) return true;
    return Send();
  }

  // Sends what was gathered (at the end of the input, once even when that is nothing, so the
  // metric is checked); returns false when the append stopped (Stopped() says how).
  bool Send() {
    // Once stopped, nothing more is sent, even if a caller asks again; the first status stands.
    if (stop) return false;
    // An empty m marks that the server has not been asked yet. begin() runs once, before the first
    // request, and sets both m and c, which the lines below use without testing.
    if (!m) {
      if (auto failed = begin()) return Stop(*failed);
    }
    // Done for each request, since the measures to skip may fill several of them.
    if (resumeAfter) passOver(*resumeAfter);
    // Everything gathered may have been passed over. passOver has then emptied both vectors, so
    // gathering can start again without a call to the server.
    if (req.Measures.empty()) return true;
    // The values are checked after the skipping, so a value that does not fit does no harm when it
    // lies at or before the resume point.
    if (auto bad = checkValues()) return Stop(*bad);
    const size_t n = req.Measures.size();
    // Set before the call: even a request without an answer counts as sent, and Report uses this
    // to decide whether a count is worth printing.
    sent = true;
    auto r = c->AppendMeasures(req);
    if (!r) {
      // A server error is an answer and is printed as one. Any other failure leaves open whether
      // the request was stored, which lost() has to explain.
      if (r.error().ServerError()) return Stop(s.FailCall(r.error()));
      return Stop(lost(r.error(), n));
    }
    // The count comes from the network, so it is forced into 0 to n before it is used as an index
    // below.
    const size_t written = std::min(static_cast<size_t>(std::max(r->WrittenCount, 0)), n);
    stored += written;
    progress.Update(read, input.Consumed());
    // The server stores a request up to the first measure it refuses, so the count stored is also
    // the index of the refused one: with 400 of 1000 written, lines[400] is the line to name.
    if (written < n) {
      if (r->ErrorCode == 0)
        return Stop(s.Fail(
            fmt::format("the server stored {} of {} measures and gave no reason", written, n)));
      std::string hint;
      // The hint is given only while nothing has been stored and no resume was asked for. After a
      // stored request the refusal may as well come from the input's own order, which --resume
      // would not cure.
      if (r->ErrorCode == proto::ErrExpiredMeasure && stored == 0 && !resumeAfter)
        hint = "; the metric holds measures as new or newer, which --resume passes over";
      return Stop(s.Fail(fmt::format("line {} (time {}) refused: {}{}", lines[written],
                                     timeText(req.Measures[written].Timestamp),
                                     AppendErrorName(r->ErrorCode), hint)));
    }
    // Reached only when the whole request was stored. Both vectors must be cleared together, as
    // they are matched by index.
    req.Measures.clear();
    lines.clear();
    return true;
  }

  // Ends the append with status; returns false for the reader.
  bool Stop(Status status) {
    // The status belongs to a message that has been printed already. Setting it makes later calls
    // of Send() return at once.
    stop = status;
    return false;
  }

  // Prints what was skipped and stored; inputEnded says whether the whole input was read
  // (the count of its measures is then known).
  void Report(bool inputEnded) const {
    // Without the metric nothing was sent or skipped, and the failure line has said all there is.
    if (!m) return;
    // The first five rounded values had a warning each, so eight rounded values give five lines
    // and then "3 more".
    if (rounded > kNamedRoundings)
      s.Warn(fmt::format("{} more values with more than {} fractional digits were rounded",
                         rounded - kNamedRoundings, m->FracDigits));
    // Comparing the optional with 0 is false when it is empty, so this branch means that a resume
    // was asked for and the metric had no measures, and not that no resume was asked for.
    if (resumeAfter == 0u)
      s.Line("skipped no measures: the metric had none");
    else if (resumeAfter)
      s.Line(fmt::format("skipped {} measures at or before {}, the metric's newest", skipped,
                         timeText(*resumeAfter)));
    // The total is printed when the whole input was read, even if its last request was refused. An
    // append that stopped before sending its first request prints no count, and one that broke off
    // in mid-input prints just what was stored.
    if (inputEnded && (sent || !stop))
      s.Line(fmt::format("stored {} of {} measures", stored, read - skipped));
    else if (stored > 0)
      s.Line(fmt::format("stored {} measures, each acknowledged by the server, before the stop",
                         stored));
  }

  const std::optional<Status>& Stopped() const { return stop; }
  size_t Stored() const { return stored; }

 private:
  // Asks for the metric and, to resume, its newest measure.
  std::optional<Status> begin() {
    auto metric = s.Metric(req.MetricID);
    // Metric() has printed the reason, so its status is enough.
    if (!metric) return metric.error();
    // Set as soon as the metric is known, before the other calls; Report takes a filled m as the
    // sign that there is something to tell.
    m = *metric;
    auto conn = s.Conn();
    if (!conn) return conn.error();
    c = *conn;
    if (resume) {
      // The newest measure is read once and kept for the whole append, so the measures this run
      // adds do not move the resume point.
      const uint32_t ids[] = {req.MetricID};
      auto current = c->ListCurrentValues(ids);
      if (!current) return s.FailCall(current.error());
      // A metric without measures answers time 0: nothing is passed over.
      resumeAfter = current->empty() ? 0 : current->front().Timestamp;
    }
    return std::nullopt;
  }

  // Drops the gathered measures at or before newest, counting them.
  void passOver(uint32_t newest) {
    // Closes the gaps in place and keeps the order. With newest at 100 and times 90, 100 and 110,
    // two are counted as skipped and 110 moves to index 0, its line number with it.
    size_t kept = 0;
    for (size_t i = 0; i < req.Measures.size(); ++i) {
      if (req.Measures[i].Timestamp <= newest) {
        ++skipped;
        continue;
      }
      req.Measures[kept] = req.Measures[i];
      lines[kept++] = lines[i];
    }
    // The tail still holds old entries after the moves. Both vectors are cut to the same length so
    // that an index means the same measure in each.
    req.Measures.resize(kept);
    lines.resize(kept);
  }

  // Uses the plain form whatever the output format is, because these times stand in messages and
  // not in the rows of a list.
  std::string timeText(uint32_t ts) const {
    return FormatTime(ts, s.inv.TimeZone, s.inv.UnixTimes ? TimeStyle::Unix : TimeStyle::Plain);
  }

  // Refuses the first value the metric cannot hold at any place of a page (NaN and the
  // infinities are refused by the readers already), naming its line; rounds each value with
  // more fractional digits than the metric keeps as the server stores it, with a warning
  // line for the first few and a count of the rest at the end.
  std::optional<Status> checkValues() {
    // Works on the whole request before anything of it is sent, so a value refused here keeps the
    // measures before it in the same request from being stored too. Requests sent earlier stay
    // stored.
    const int digits = m->FracDigits;
    for (size_t i = 0; i < req.Measures.size(); ++i) {
      proto::Measure& ms = req.Measures[i];
      // The value as the metric would store it, or nothing when it cannot be stored. It depends on
      // the metric's type as well as its digits.
      const std::optional<double> kept =
          values::StoredValue(static_cast<MetricType>(m->MetricType), m->FracDigits, ms.Value);
      if (!kept)
        return s.Fail(fmt::format(
            "line {} (time {}) refused before sending: InvalidValue: {} does not fit the metric "
            "({}, {} fractional digits)",
            lines[i], timeText(ms.Timestamp), ms.Value, TypeName(m->MetricType), digits));
      // Finds out whether the value has more digits than the metric keeps by printing it at that
      // precision and reading it back. With 2 digits 21.5 becomes "21.50" and reads back equal, so
      // it passes silently; 21.123 becomes "21.12", differs, and counts as rounded.
      const std::string atDigits = fmt::format("{:.{}f}", ms.Value, digits);
      if (std::strtod(atDigits.c_str(), nullptr) == ms.Value) continue;
      // The counter rises for each rounded value, also when no line is printed, because Report
      // takes the number of unnamed ones from it.
      if (rounded++ < kNamedRoundings)
        s.Warn(fmt::format("line {}: {} has more than {} fractional digits; {:.{}f} is stored",
                           lines[i], ms.Value, digits, *kept, digits));
      // The request carries the rounded value, so what is sent is what the warning said would be
      // stored.
      ms.Value = *kept;
    }
    return std::nullopt;
  }

  // The failure of a request that went out and got no answer.
  Status lost(const client::CallError& e, size_t inFlight) const {
    std::string again = "marvek";
    // Built from the words as they were typed, so options given before the command word are
    // repeated too, each quoted where a shell needs it.
    for (const std::string& w : s.inv.Words) again += " " + ShellWord(w);
    // With --resume the repeated command asks the server where the metric stands, which settles
    // whether the unanswered request was stored.
    if (!s.inv.Flags.contains("resume")) again += " --resume";
    // Args[0] is the metric, so the file is Args[1]. Input from a pipe is not part of the command
    // line, and the reader has to be told to supply it again.
    const bool fromStdin = s.inv.Args.size() < 2 || s.inv.Args[1] == "-";
    return s.Fail(fmt::format(
        "{}: the connection was lost with {} measures acknowledged (stored for sure); the {} "
        "sent last got no answer and may be stored or not. To go on from the metric's newest "
        "measure, run: {}{}",
        Session::CallText(e), stored, inFlight, again, fromStdin ? " (with the same input)" : ""));
  }

  Session& s;
  Input& input;
  Progress& progress;
  const bool resume;
  std::optional<proto::Metric> m;       // once asked for
  client::Client* c = nullptr;          // once asked for
  std::optional<uint32_t> resumeAfter;  // the metric's newest time, when resuming
  proto::AppendMeasuresReq req;         // the request being gathered
  // Runs parallel to req.Measures: the two grow, shrink and are cleared together.
  std::vector<size_t> lines;            // the line of each of its measures
  // Measures taken from the reader, skipped ones included; Report subtracts skipped to get the
  // number that should have been stored.
  size_t read = 0;
  size_t skipped = 0;
  // Counts what the server has acknowledged, not what was sent.
  size_t stored = 0;
  size_t rounded = 0;
  bool sent = false;  // a request went out
  // Empty while the append goes on; once filled it holds the exit status of the command.
  std::optional<Status> stop;
};

// Joins a reader, which calls the sink for each measure, to an Appender, which sends full requests
// while the reading goes on. A long input is therefore never held in memory as a whole, and its
// first part may be stored before a later line turns out to be malformed.
Status RunAppend(Session& s) {
  auto id = MetricID(s, s.inv.Args[0]);
  if (!id) return id.error();
  std::optional<InputFormat> format;
  if (auto it = s.inv.Values.find("format"); it != s.inv.Values.end()) {
    if (it->second == "csv")
      format = InputFormat::CSV;
    else if (it->second == "json")
      format = InputFormat::JSON;
    else
      return s.Usage(fmt::format("--format: bad format \"{}\": want csv or json", it->second));
  }
  std::FILE* in = s.in;
  std::string source;
  // Closes the file on each way out. It stays empty for standard input, which belongs to the
  // caller and is not closed here.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, std::fclose);
  if (s.inv.Args.size() > 1 && s.inv.Args[1] != "-") {
    source = s.inv.Args[1];
    file.reset(std::fopen(source.c_str(), "r"));
    if (!file) return s.Fail(fmt::format("open {}: {}", source, std::strerror(errno)));
    in = file.get();
  }

  Input input(in);
  const std::optional<uint64_t> size = InputSize(in);
  // Detection runs even when --format is given; the choice below then ignores its answer.
  const InputFormat detected = input.SkipBlanksAndDetect();
  Progress progress(s.Err(), s.DrawsProgress(), s.console, "measures", size);
  // Lets the session's printing methods clear this line. It points at a local variable, so it is
  // reset below before the function returns.
  s.progress = &progress;
  Appender appender(s, *id, input, progress, s.inv.Flags.contains("resume"));
  const MeasureSink sink = [&](const proto::Measure& ms, size_t line) {
    return appender.Take(ms, line);
  };
  auto r = format.value_or(detected) == InputFormat::JSON
               ? ReadJsonMeasures(input, s.inv.TimeZone, sink)
               : ReadCsvMeasures(input, s.inv.TimeZone, sink);
  // Whether the whole input was read: the count of its measures is then known.
  const bool ended = r && !appender.Stopped();
  // The last request is seldom full, so the reader has not sent it. After a malformed line it is
  // left unsent: with a bad line after 70000 good ones, the first request of 65535 is stored and
  // the other 4465 are not. ended keeps its value if this call fails, since the input was still
  // read to its end.
  if (ended) appender.Send();
  // The progress line is finished before the report, so that the counts are printed below it.
  progress.Finish();
  s.progress = nullptr;
  appender.Report(ended);
  // Comes before the reader's error: a stopped append has printed its own message, and a second
  // one would only confuse.
  if (appender.Stopped()) return *appender.Stopped();
  if (!r) {
    // An error in a named file starts with the file's name; one from standard input stands alone.
    std::string text =
        source.empty() ? r.error().Text() : fmt::format("{}: {}", source, r.error().Text());
    // Once something is stored, running the command again unchanged would be refused at the first
    // line, so the message points to --resume. With nothing stored a plain second run will do.
    if (appender.Stored() > 0)
      text += "; once it is fixed, --resume goes on after the metric's newest measure";
    return s.Fail(text);
  }
  return kOK;
}

// A missing option gives the fallback without a message. The time is read in the zone of the
// invocation, so --utc changes what a time without an offset means.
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
  // Both times are parsed before the metric is looked up, so a mistyped one is a usage error even
  // when no server answers.
  auto since = TimeOption(s, "since", 0);
  if (!since) return since.error();
  auto until = TimeOption(s, "until", UINT32_MAX);
  if (!until) return until.error();
  const bool ranged = s.inv.Values.contains("since") || s.inv.Values.contains("until");

  auto m = s.Metric(*id);
  if (!m) return m.error();
  auto c = s.Conn();
  if (!c) return c.error();
  // A range that ends before it starts is not walked. One plain request is made so that the
  // refusal comes from the server in its own words.
  if (*until < *since) {
    // The server's refusal is the answer.
    auto refused = [&](const auto& r) { return r ? kOK : s.FailCall(r.error()); };
    if (m->MetricType == Cumulative)
      return refused((*c)->ListCumulativeMeasures({*id, *since, *until}));
    return refused((*c)->ListInstantMeasures({*id, *since, *until}));
  }
  const int digits = m->FracDigits;
  // Without --until the list takes in the last second too.
  const uint64_t end = ranged ? uint64_t{*until} : uint64_t{UINT32_MAX} + 1;
  if (m->MetricType == Instant) {
    RowPrinter p({"time", "value"}, s.inv.Format, s.out);
    // One row is filled again for each measure, which spares an allocation per line in lists that
    // can be very long.
    std::array<Cell, 2> row;
    // The walk asks in pieces and gets its connections from Walker, so a dropped connection can be
    // replaced while rows already printed stand.
    auto walked = WalkInstantMeasures(s.Walker(*id), *id, *since, end, PieceOptions{},
                                      [&](std::span<const client::InstantMeasure> b) {
                                        for (const client::InstantMeasure& x : b) {
                                          row = {s.Time(x.Timestamp), FixedNumber(x.Value, digits)};
                                          p.Add(row);
                                        }
                                        // Counted after the rows of the batch are handed to the
                                        // printer, so the progress line does not run ahead of
                                        // them.
                                        s.Counted(b.size());
                                      });
    return s.EndList(p, walked);
  }
  if (m->MetricType == Cumulative) {
    RowPrinter p({"time", "value", "total"}, s.inv.Format, s.out);
    std::array<Cell, 3> row;
    auto walked = WalkCumulativeMeasures(
        s.Walker(*id), *id, *since, end, PieceOptions{},
        [&](std::span<const client::CumulativeMeasure> b) {
          for (const client::CumulativeMeasure& x : b) {
            row = {s.Time(x.Timestamp), FixedNumber(x.Value, digits), FixedNumber(x.Total, digits)};
            p.Add(row);
          }
          s.Counted(b.size());
        });
    return s.EndList(p, walked);
  }
  // Reached when the server names a type this client does not know. Guessing a layout would print
  // wrong columns, so the command fails.
  return s.Fail(fmt::format("metric of unknown type {}", static_cast<int>(m->MetricType)));
}

// Unlike TimeOption it has no fallback: a period list needs both its ends. The result is a
// calendar date without a zone, because periods are folded in the server's local time.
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
  // Without --agg the three bits are set together; otherwise just those named.
  if (it == s.inv.Values.end()) return AggregateMin | AggregateMax | AggregateAvg;
  auto funcs = textfmt::ParseAggregates(it->second);
  if (!funcs)
    return std::unexpected(
        s.Usage(fmt::format("--agg: bad aggregate \"{}\": want min, max or avg", funcs.error())));
  return *funcs;
}

// Reads its options first, then the metric, whose type decides the columns and which walk is made.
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
    // The hour is passed on as it is; a day then runs from that hour to the same hour of the next
    // date.
    auto h = ParseUnsigned(it->second, 23);
    if (!h) return s.Usage(fmt::format("--first-hour: bad hour \"{}\": want 0 to 23", it->second));
    firstHour = static_cast<int>(*h);
  }
  auto funcs = Aggregates(s);
  if (!funcs) return funcs.error();

  auto m = s.Metric(*id);
  if (!m) return m.error();
  const int digits = m->FracDigits;
  if (m->MetricType == Instant) {
    // The columns follow the chosen aggregates in the fixed order min, max, avg, whatever order
    // --agg named them in. The cells below are pushed in the same order.
    std::vector<std::string> columns = {"period", "start", "end"};
    if (*funcs & AggregateMin) columns.push_back("min");
    if (*funcs & AggregateMax) columns.push_back("max");
    if (*funcs & AggregateAvg) columns.push_back("avg");
    RowPrinter p(columns, s.inv.Format, s.out);
    std::vector<Cell> row;
    auto walked =
        WalkInstantPeriods(s.Walker(*id), {*id, *from, *to, groupBy, *funcs, firstHour},
                           PieceOptions{}, [&](std::span<const client::InstantPeriod> b) {
                             for (const client::InstantPeriod& x : b) {
                               row.clear();
                               row.push_back(s.Period(x.Period, groupBy));
                               // A period without measures comes with start and end both 0. Its
                               // key is still shown, and the other cells are left blank so that a
                               // gap is not taken for readings of 0.
                               const bool blank = x.Start == 0 && x.End == 0;
                               row.push_back(blank ? Cell::None() : s.Time(x.Start));
                               row.push_back(blank ? Cell::None() : s.Time(x.End));
                               // Pushes a cell only when the aggregate is present, so the row
                               // matches the header as long as the answer fills exactly the
                               // aggregates that were asked for, in blank periods too.
                               auto aggregate = [&](const std::optional<double>& v, int decimals) {
                                 if (v)
                                   row.push_back(blank ? Cell::None() : FixedNumber(*v, decimals));
                               };
                               aggregate(x.Min, digits);
                               aggregate(x.Max, digits);
                               // Averages get two decimals more than the metric keeps.
                               aggregate(x.Avg, digits + 2);
                               p.Add(row);
                             }
                             s.Counted(b.size());
                           });
    return s.EndList(p, walked);
  }
  if (m->MetricType == Cumulative) {
    // Can be refused only now, because the type is not known until the server has described the
    // metric. It is still a usage error and gives status 2.
    if (s.inv.Values.contains("agg"))
      return s.Usage(fmt::format("--agg applies to instant metrics; metric {} is cumulative", *id));
    RowPrinter p({"period", "start", "end", "start_value", "end_value", "increase"}, s.inv.Format,
                 s.out);
    std::array<Cell, 6> row;
    auto walked =
        WalkCumulativePeriods(s.Walker(*id), {*id, *from, *to, groupBy, firstHour}, PieceOptions{},
                              [&](std::span<const client::CumulativePeriod> b) {
                                for (const client::CumulativePeriod& x : b) {
                                  // The same test for a gap as for instant metrics, but with a
                                  // fixed set of six columns, so a blank row is written out whole.
                                  if (x.Start == 0 && x.End == 0)
                                    row = {s.Period(x.Period, groupBy),
                                           Cell::None(),
                                           Cell::None(),
                                           Cell::None(),
                                           Cell::None(),
                                           Cell::None()};
                                  else
                                    row = {s.Period(x.Period, groupBy),
                                           s.Time(x.Start),
                                           s.Time(x.End),
                                           FixedNumber(x.StartValue, digits),
                                           FixedNumber(x.EndValue, digits),
                                           FixedNumber(x.EndValue - x.StartValue, digits)};
                                  p.Add(row);
                                }
                                s.Counted(b.size());
                              });
    return s.EndList(p, walked);
  }
  return s.Fail(fmt::format("metric of unknown type {}", static_cast<int>(m->MetricType)));
}

// Makes one request for the values and then one per distinct metric for its digits. The table
// comes first and the IDs without a metric are reported after it, so the good rows are shown even
// when the status is 1.
Status RunCurrent(Session& s) {
  std::vector<uint32_t> ids;
  for (const std::string& a : s.inv.Args) {
    auto id = MetricID(s, a);
    if (!id) return id.error();
    ids.push_back(*id);
  }
  // The IDs travel in one request, which has a limit on its items; this list is not split into
  // several.
  if (ids.size() > client::MaxRequestItems)
    return s.Usage(fmt::format("at most {} metric IDs", client::MaxRequestItems));
  auto c = s.Conn();
  if (!c) return c.error();
  auto list = (*c)->ListCurrentValues(ids);
  if (!list) return s.FailCall(list.error());
  // Values are shown at their metric's precision, as the lists show them.
  std::map<uint32_t, std::optional<int>> digits;
  for (const client::CurrentValue& v : *list) {
    // An ID may be named twice and then has two rows; its digits are fetched once.
    if (digits.contains(v.MetricID)) continue;
    auto m = (*c)->GetMetric(v.MetricID);
    if (!m) return s.FailCall(m.error());
    // The metric can be deleted between the two requests. It is entered without digits, so its
    // value is printed unrounded and the ID does not count as missing below.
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
  // The status Print returns is dropped, since the missing metrics decide the outcome.
  s.Print(t);
  std::string missing;
  // Keeps an ID that was named several times from being reported more than once. The loop goes
  // through ids and not the set, so the message keeps the order of the command line.
  std::set<uint32_t> named;
  for (uint32_t id : ids)
    if (!digits.contains(id) && named.insert(id).second) missing += fmt::format(" {}", id);
  if (!missing.empty()) return s.Fail(fmt::format("NoMetric:{}", missing));
  return kOK;
}

// Metrics are asked for this many at a time, and each page printed as it comes.
constexpr uint16_t kMetricsPage = 4096;

Status RunMetrics(Session& s) {
  // Stays 0 when --type is missing, which asks for both types.
  uint8_t type = 0;
  if (auto it = s.inv.Values.find("type"); it != s.inv.Values.end()) {
    if (it->second == "cumulative")
      type = Cumulative;
    else if (it->second == "instant")
      type = Instant;
    else
      return s.Usage(
          fmt::format("--type: bad metric type \"{}\": want cumulative or instant", it->second));
  }
  uint32_t from = 0;
  if (auto it = s.inv.Values.find("from"); it != s.inv.Values.end()) {
    auto id = MetricID(s, it->second);
    if (!id) return id.error();
    from = *id;
  }
  auto c = s.Conn();
  if (!c) return c.error();
  RowPrinter rows({"metric", "type", "digits", "time", "value"}, s.inv.Format, s.out);
  // Rows are printed from the callback as they arrive, so memory does not grow with the number of
  // metrics. The time and digits come with each entry, and no further request per metric is
  // needed.
  auto walked = (*c)->ForEachMetric(from, type, kMetricsPage, [&](const client::MetricInfo& m) {
    const Cell typeCell = Cell::Str(std::string(TypeName(m.MetricType)));
    const Cell digits = Integer(m.FracDigits);
    // A metric without measures gets blank cells, as a time and value of 0 would look like a
    // reading.
    const std::array<Cell, 5> row =
        m.HasMeasures ? std::array<Cell, 5>{Integer(m.MetricID), typeCell, digits,
                                            s.Time(m.Timestamp), FixedNumber(m.Value, m.FracDigits)}
                      : std::array<Cell, 5>{Integer(m.MetricID), typeCell, digits, Cell::None(),
                                            Cell::None()};
    rows.Add(row);
    // Tells the walk to go on; this command has no reason to end it early.
    return true;
  });
  // What came before a failure stays printed, but a JSON array is left open: a cut list never
  // reads as a whole one.
  return s.EndList(rows, walked ? client::Result<void>{}
                                : client::Result<void>(std::unexpected(walked.error())));
}

// A cluster's status: one row per shard, asked of all at once; a shard that cannot answer
// keeps its row blank and is reported after the table.
Status RunClusterStatus(Session& s) {
  Table t({"shard", "address", "version", "uptime", "metrics", "log", "log_bytes", "snapshot",
           "connections"});
  std::vector<std::string> failures;
  // Each shard has its own result, so one that is down does not hide the figures of the others.
  for (const client::Cluster::ShardStatus& sh : s.cluster->ShardStatuses()) {
    const Cell address = sh.Address.empty() ? Cell::None() : Cell::Str(sh.Address);
    if (!sh.Status) {
      failures.push_back(Session::CallText(sh.Status.error()));
      // The row is kept, with its shard number and address, so that the table has a line for each
      // shard in the answer; the seven other columns are blank.
      t.AddRow({Integer(static_cast<uint64_t>(sh.Shard)), address, Cell::None(), Cell::None(),
                Cell::None(), Cell::None(), Cell::None(), Cell::None(), Cell::None()});
      continue;
    }
    const client::ServerStatus& st = *sh.Status;
    t.AddRow({Integer(static_cast<uint64_t>(sh.Shard)), address, Cell::Str(st.Version),
              Integer(st.UptimeSeconds), Integer(st.Metrics), Integer(st.LogNumber),
              Integer(st.LogBytes),
              st.SnapshotNumber == 0 ? Cell::None() : Integer(st.SnapshotNumber),
              Integer(st.Connections)});
  }
  s.Print(t);
  // Printed after the table, so that messages do not stand between its rows. The status Fail
  // returns is dropped and settled once below: a single failure is enough for status 1.
  for (const std::string& f : failures) s.Fail(f);
  return failures.empty() ? kOK : kFailed;
}

Status RunStatus(Session& s) {
  // A cluster has no single server to ask, so its status has a different table with one row per
  // shard.
  if (s.cluster) return RunClusterStatus(s);
  auto c = s.Conn();
  if (!c) return c.error();
  auto st = (*c)->GetStatus();
  if (!st) return s.FailCall(st.error());
  Table t({"version", "uptime", "metrics", "log", "log_bytes", "snapshot", "connections"});
  // Snapshot number 0 means that none has been made yet and is shown as a blank, here as in the
  // cluster's table.
  t.AddRow({Cell::Str(st->Version), Integer(st->UptimeSeconds), Integer(st->Metrics),
            Integer(st->LogNumber), Integer(st->LogBytes),
            st->SnapshotNumber == 0 ? Cell::None() : Integer(st->SnapshotNumber),
            Integer(st->Connections)});
  return s.Print(t);
}

Status RunCluster(Session& s) {
  // --etcd and --cluster before the command word were read as the options of every command.
  std::map<std::string, std::string> values = s.inv.Values;
  // try_emplace leaves an existing entry alone, so an option after the command word wins over the
  // same option before it.
  if (!s.inv.Etcd.empty()) values.try_emplace("etcd", s.inv.Etcd);
  if (s.inv.ClusterGiven) values.try_emplace("cluster", s.inv.Cluster);
  auto r = RunClusterCommand(s.inv.Args, values, s.inv.Format);
  // The failure says which kind it is, and that decides between status 2 with a pointer to the
  // help and status 1.
  if (!r) return r.error().Usage ? s.Usage(r.error().Message) : s.Fail(r.error().Message);
  // The text ends its own lines, so no newline is added, and it may be a table of many lines.
  fmt::print(s.out, "{}", *r);
  return kOK;
}

// Built on first use and then kept for the whole run, so pointers and references into it stay
// valid. The order of the entries is the order in the general help. The fields are given by
// position, so a new field belongs at the end of CommandSpec with a default, as flags is.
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
       "ID [FILE] [--resume] [--format csv|json]",
       "append measures read as CSV or JSON",
       "Appends the measures of FILE (or of standard input when FILE is missing or \"-\") to\n"
       "metric ID. CSV lines are \"T,value\", for example \"2024-03-01T12:00,21.5\" or\n"
       "\"1709294400,21.5\"; blank lines and lines starting with # are skipped. A first line\n"
       "that names its columns is a header, and then the columns named time (or timestamp)\n"
       "and value are read, so the output of \"marvek list --csv\" can be appended as it is.\n"
       "JSON is what \"marvek list --json\" prints: an array of objects, or objects one after\n"
       "another, each with a \"time\" (a text T or Unix seconds) and a \"value\" (other members\n"
       "are passed over). An input whose first character that is not blank is [ or { is read\n"
       "as JSON, any other as CSV; --format csv or --format json says which.\n"
       "The input is read as it is sent, in requests of up to 65535 measures, each checked\n"
       "before it is sent; a malformed line stops the command with its line number. Measures\n"
       "must be newer than the metric's newest one and in increasing time (cumulative values\n"
       "must not decrease): the server stores them up to the first it refuses, which is\n"
       "reported with its line and the reason.\n"
       "--resume first asks for the metric's newest measure and passes over the input's\n"
       "measures at or before it, so an import that was cut can be run again as it was.\n"
       "Prints how many measures were stored (and passed over). When the connection is lost,\n"
       "the message says how many measures the server acknowledged and how to go on. On a\n"
       "terminal a progress line shows the measures read, their rate and, for a file, the\n"
       "part done and the time left; --quiet turns it off.\n",
       1,
       2,
       {"format"},
       RunAppend,
       {"resume"}},
      {"list",
       "ID [--since T] [--until T]",
       "list a metric's measures",
       "Lists the measures of metric ID, oldest first: time and value, and for a cumulative\n"
       "metric the total, its increase over the measure before it (0 for the first listed).\n"
       "--since keeps measures at or after T, --until those before T. Rows are printed as\n"
       "they arrive; the list ends at the metric's newest measure when it starts.\n",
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
      {"metrics",
       "[--type cumulative|instant] [--from ID]",
       "list the database's metrics",
       "Lists every metric of the database in increasing ID order: its ID, type and\n"
       "fractional digits, and the time and value of its newest measure (blank for a metric\n"
       "without measures). --type keeps the metrics of one type, --from those with an ID of\n"
       "ID or more. The metrics are asked for a page at a time and printed as they come, so\n"
       "a database of millions lists in little memory.\n",
       0,
       0,
       {"type", "from"},
       RunMetrics},
      {"status",
       "",
       "the server's version, uptime and figures",
       "Shows the server's version, its uptime in seconds, the metrics it holds, the number\n"
       "and size in bytes of the log it writes, the number of its newest snapshot (blank\n"
       "before the first) and the connections open to it, this one included. For a cluster\n"
       "(--shards, --etcd) it shows one row per shard, with its number and address, and\n"
       "reports each shard that does not answer after the table (the status is then 1).\n",
       0,
       0,
       {},
       RunStatus},
      {"cluster",
       "init --shards S | status | assign SHARD ADDR [--etcd host:port[,..]] [--cluster NAME]",
       "create a cluster, show its map, assign a shard",
       "Manages the map of a cluster of servers kept in etcd (--etcd, default $MARVEK_ETCD,\n"
       "else 127.0.0.1:2379; several endpoints are tried in turn) under the cluster's name\n"
       "(--cluster, default $MARVEK_CLUSTER, else \"default\"). -a is not used.\n"
       "  init --shards S     creates the cluster with S shards (1 to 4096), once: a cluster\n"
       "                      that exists keeps its shard count, and init fails naming it\n"
       "  status              shows each shard: its address, its state (up: its server is\n"
       "                      registered and alive; down: its server's lease lapsed or none\n"
       "                      registered; gone: its server stopped cleanly; unassigned) and\n"
       "                      the version of the server registered at its address\n"
       "  assign SHARD ADDR   gives shard SHARD (0 to S-1) to the server at ADDR (host:port)\n"
       "A server joins with the INI keys etcd, cluster and shard (see the README): it claims\n"
       "an unassigned shard itself, and refuses to start for a shard assigned elsewhere.\n",
       1,
       3,
       {"shards", "etcd", "cluster"},
       RunCluster},
  };
  return commands;
}

// Checks etcd endpoints: "host:port" addresses separated by commas.
bin::Result<void> CheckEndpoints(std::string_view endpoints) {
  // The position of the next comma, or the end of the text, closes each piece: "a:1,b:2" gives
  // "a:1" from 0 to 3, then "b:2" from 4 to 7, where the loop ends. An empty piece, as after a
  // trailing comma, is handed to the check like the others. The first failure ends the loop.
  for (size_t from = 0;;) {
    const size_t comma = std::min(endpoints.find(',', from), endpoints.size());
    if (auto ok = client::CheckAddress(endpoints.substr(from, comma - from)); !ok) return ok;
    if (comma == endpoints.size()) return {};
    from = comma + 1;
  }
}

// Returns the source of the cluster's map that inv names.
bin::Result<std::unique_ptr<cluster::MapSource>> OpenMapSource(const Invocation& inv) {
  // Addresses given on the command line make a fixed map; otherwise the map comes from etcd. The
  // caller must have one of the two, as Main makes sure before it calls.
  if (!inv.Shards.empty())
    return std::make_unique<cluster::StaticMapSource>(
        cluster::StaticMapSource::FromAddresses(inv.Shards));
  return membership::OpenMapSource(inv.Etcd, inv.Cluster);
}

}  // namespace

std::string HelpText(std::string_view command) {
  // An empty or unknown name falls through to the general help, so the result is never empty.
  if (const CommandSpec* c = FindCommand(command)) {
    return fmt::format("Usage: marvek [options] {}{}{}\n\n{}\n{}\n{}", c->name,
                       c->synopsis.empty() ? "" : " ", c->synopsis, c->details, kCommonOptions,
                       kTimeForms);
  }
  std::string h =
      "marvek: the command-line client of the Marvek time-series database.\n\n"
      "Usage: marvek [options] COMMAND [arguments]\n\nCommands:\n";
  // The column of 17 leaves two blanks after the longest name, the 15 characters of
  // delete-measures. A longer command name needs a wider column.
  for (const CommandSpec& c : Commands()) h += fmt::format("  {:<17}{}\n", c.name, c.summary);
  h += fmt::format(
      "\nRun \"marvek COMMAND --help\" for a command's arguments.\n\n{}\n{}\n"
      "Exit status: 0 on success, 1 when a request fails or the server refuses it, 2 for a\n"
      "command line that cannot be run.\n",
      kCommonOptions, kTimeForms);
  return h;
}

// Goes through the words once, from left to right. The first word that is not an option is the
// command, and its own options are known only from then on: "list 7 --since T" works, while
// "--since T list 7" fails with an unknown option. The common options may stand on either side.
// Nothing is read from the environment here; Main does that.
std::expected<Invocation, UsageError> ParseCommandLine(std::span<const std::string_view> args) {
  Invocation inv;
  // The words are copied before parsing changes anything, as a lost append repeats them in its
  // message.
  for (std::string_view a : args) inv.Words.emplace_back(a);
  const CommandSpec* chosen = nullptr;
  bool csv = false, json = false, optionsEnded = false;
  // Takes inv.Command at the moment of the error, so the message can point to the command's own
  // help once the command is known and to the general help before that.
  auto bad = [&](std::string message) {
    return std::unexpected(UsageError{std::move(message), inv.Command});
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A lone "-" is an argument, which append takes as standard input. After "--" each word is an
    // argument, even one that starts with a dash.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      if (!chosen && inv.Command.empty()) {
        if (arg == "help") {
          inv.Help = true;
          if (i + 1 < args.size()) inv.Command = std::string(args[i + 1]);
          if (!inv.Command.empty() && !FindCommand(inv.Command))
            return bad(fmt::format("unknown command \"{}\"", inv.Command));
          // Returns at once: words after the command name that help was asked for are not looked
          // at.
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
    // One dash and two are treated alike, so -csv is the same as --csv.
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string_view> value;
    // Splits at the first equals sign, so a value may contain further ones. An option written as
    // --name= has a value that is empty, which differs from having none.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto takeValue = [&]() -> std::optional<std::string> {
      if (value) return std::string(*value);
      if (i + 1 >= args.size()) return std::nullopt;
      // Takes the next word whatever it looks like, even one with a dash in front, and moves the
      // outer loop past it so that it is not read as an argument.
      return std::string(args[++i]);
    };
    // An option without a value refuses "--csv=x" by returning false; the common error below the
    // chain then names it.
    auto flag = [&](bool& f) -> bool {
      if (value) return false;
      f = true;
      return true;
    };
    if (name == "h" || name == "help") {
      inv.Help = true;
      continue;
    }
    // Written with a value it is not matched here and goes on to the tests below.
    if (name == "version" && !value) {
      inv.Version = true;
      continue;
    }
    if (name == "a" || name == "addr" || name == "address") {
      auto v = takeValue();
      if (!v || v->empty()) return bad(fmt::format("{} needs host:port", arg));
      if (auto ok = client::CheckAddress(*v); !ok) return bad(ok.error().Text());
      inv.Address = *v;
      // Recorded apart from the address itself, which has a default: the checks for clashing
      // options and the environment variables depend on whether the user gave one.
      inv.AddressGiven = true;
      continue;
    }
    // The cluster options of every command, unless the command has options of these names.
    const bool own = chosen && std::find(chosen->valueOptions.begin(), chosen->valueOptions.end(),
                                         name) != chosen->valueOptions.end();
    // own is true when the command has an option of this name itself. For the cluster command,
    // --shards is then a count and not a list of addresses, and is stored with the command's
    // values further down.
    if (name == "shards" && !own) {
      auto v = takeValue();
      if (!v || v->empty()) return bad(fmt::format("{} needs host:port,...", arg));
      // A repeated --shards replaces the earlier list and does not add to it.
      inv.Shards.clear();
      for (size_t from = 0;;) {
        const size_t comma = std::min(v->find(',', from), v->size());
        std::string address = v->substr(from, comma - from);
        if (auto ok = client::CheckAddress(address); !ok)
          return bad(fmt::format("--shards: {}", ok.error().Text()));
        // The order matters: the place of an address in the list is its shard's number, so the
        // list must not be sorted or freed of duplicates.
        inv.Shards.push_back(std::move(address));
        if (comma == v->size()) break;
        from = comma + 1;
      }
      if (inv.Shards.size() > static_cast<size_t>(cluster::kMaxShards))
        return bad(fmt::format("--shards: more than {} shards", cluster::kMaxShards));
      continue;
    }
    if (name == "etcd" && !own) {
      auto v = takeValue();
      if (!v || v->empty()) return bad(fmt::format("{} needs host:port[,host:port...]", arg));
      if (auto ok = CheckEndpoints(*v); !ok)
        return bad(fmt::format("--etcd: {}", ok.error().Text()));
      inv.Etcd = *v;
      continue;
    }
    if (name == "cluster" && !own) {
      auto v = takeValue();
      if (!v || !cluster::ValidClusterName(*v))
        return bad(fmt::format("{} needs a cluster name: 1 to 64 of A-Z a-z 0-9 _ - .", arg));
      inv.Cluster = *v;
      // Needed because the name has a default; without this mark MARVEK_CLUSTER would replace a
      // name typed on the command line.
      inv.ClusterGiven = true;
      continue;
    }
    if (name == "timeout") {
      auto v = takeValue();
      // -1 stands for a missing or unreadable value, so that the single test below also catches
      // negative numbers.
      int seconds = -1;
      if (v) {
        auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), seconds);
        // A number followed by other text, such as "5s", has been read as 5 by now and must be
        // thrown away.
        if (ec != std::errc() || end != v->data() + v->size()) seconds = -1;
      }
      if (seconds < 0)
        return bad(fmt::format("{} needs a number of seconds (0 waits for ever)", arg));
      // One option sets both timeouts. Without it the two keep their separate defaults.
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
      // The local variable exists just to reject "--utc=x"; the effect is the zone set below. The
      // command's flags further down do the same with set.
      ok = flag(utc);
      inv.TimeZone = Zone::UTC;
    } else if (name == "unix") {
      ok = flag(inv.UnixTimes);
    } else if (name == "q" || name == "quiet") {
      ok = flag(inv.Quiet);
    } else if (chosen &&
               std::find(chosen->flags.begin(), chosen->flags.end(), name) != chosen->flags.end()) {
      bool set = false;
      ok = flag(set);
      inv.Flags.emplace(name);
    } else if (chosen && std::find(chosen->valueOptions.begin(), chosen->valueOptions.end(),
                                   name) != chosen->valueOptions.end()) {
      auto v = takeValue();
      if (!v) return bad(fmt::format("--{} needs a value", name));
      // A repeated option keeps its last value. The text is not examined here, so an empty one
      // reaches the command, which has to judge it.
      inv.Values[std::string(name)] = *v;
      continue;
    } else {
      return bad(fmt::format("unknown option {}", arg));
    }
    if (!ok) return bad(fmt::format("--{} takes no value", name));
  }
  // Tested after the loop, so that the order of the two options makes no difference.
  if (csv && json) return bad("--csv and --json exclude each other");
  // Counts how many ways of naming a server were used. Options that belong to the cluster command
  // itself are not in these fields and do not count.
  if (static_cast<int>(inv.AddressGiven) + static_cast<int>(!inv.Shards.empty()) +
          static_cast<int>(!inv.Etcd.empty()) >
      1)
    return bad("-a, --shards and --etcd exclude each other");
  if (csv) inv.Format = OutputFormat::CSV;
  if (json) inv.Format = OutputFormat::JSON;
  // Help and version are answered before the command and its arguments are demanded, so "marvek
  // append --help" works without an ID. Malformed options have been refused by then all the same.
  if (inv.Help || inv.Version) return inv;
  if (!chosen) return bad("no command given");
  // This check is what lets the run functions index Args without testing its size.
  if (inv.Args.size() < chosen->minArgs || inv.Args.size() > chosen->maxArgs) {
    const std::string_view want = inv.Args.size() < chosen->minArgs ? "missing" : "too many";
    return bad(fmt::format("{} arguments; want {} {}", want, chosen->name, chosen->synopsis));
  }
  return inv;
}

// The streams and the console are passed in, so that nothing here depends on the process's own.
// Steps come in a fixed order: parse, answer help or version, fill in from the environment, open
// the cluster, run. The environment is read after help and version, so a bad variable does not
// block them.
int Main(std::span<const std::string_view> args, std::FILE* in, std::FILE* out, std::FILE* err,
         const Console& console) {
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
  // An empty variable counts as unset. AddressGiven stays false here, which lets MARVEK_ETCD take
  // precedence when both variables are set.
  if (const char* env = std::getenv("MARVEK_ADDR"); env && *env && !inv->AddressGiven) {
    if (auto ok = client::CheckAddress(env); !ok) {
      log::Line(log::Level::Error,
                fmt::format("marvek: MARVEK_ADDR: {} (see \"marvek --help\")", ok.error().Text()),
                err);
      return kUsage;
    }
    inv->Address = env;
  }
  // `marvek cluster` manages the map itself; every other command may go through a cluster.
  const bool routed = inv->Command != "cluster";
  // MARVEK_ETCD counts only when the command line names no server in any way, so -a reaches a
  // single server even where the variable is set for the whole shell. The cluster command reads
  // the variable by itself.
  if (routed && !inv->AddressGiven && inv->Shards.empty() && inv->Etcd.empty()) {
    if (const char* env = std::getenv("MARVEK_ETCD"); env && *env) {
      if (auto ok = CheckEndpoints(env); !ok) {
        log::Line(log::Level::Error,
                  fmt::format("marvek: MARVEK_ETCD: {} (see \"marvek --help\")", ok.error().Text()),
                  err);
        return kUsage;
      }
      inv->Etcd = env;
    }
  }
  if (const char* env = std::getenv("MARVEK_CLUSTER");
      routed && env && *env && !inv->ClusterGiven) {
    // A variable is checked like the option it replaces, but the message names the variable, as
    // the user may not remember having set it.
    if (!cluster::ValidClusterName(env)) {
      log::Line(log::Level::Error,
                fmt::format(
                    "marvek: MARVEK_CLUSTER: bad cluster name \"{}\" (see \"marvek --help\")", env),
                err);
      return kUsage;
    }
    inv->Cluster = env;
  }
  // A cluster's map is read before the command runs, and followed while it runs.
  std::unique_ptr<cluster::MapSource> source;
  // Declared after source, so it is destroyed before the source it was opened on. The session
  // comes later still and goes first.
  std::unique_ptr<client::Cluster> cluster;
  if (routed && (!inv->Shards.empty() || !inv->Etcd.empty())) {
    auto opened = OpenMapSource(*inv);
    if (opened) {
      // Moved out of opened before the cluster is tried, so opened can take over the cluster's
      // error below without losing the source.
      source = std::move(*opened);
      auto c = client::Cluster::Open(*source, {.Timeouts = inv->Timeouts});
      if (c)
        cluster = std::move(*c);
      else
        opened = std::unexpected(c.error());
    }
    if (!opened) {
      log::Line(log::Level::Error,
                fmt::format("marvek: {}: {}", inv->Command, opened.error().Text()), err);
      // A map that cannot be read is a failure of the request and not of the command line, hence
      // status 1.
      return kFailed;
    }
  }
  // Gets nullptr when no cluster is named, and then talks to the one server at inv->Address.
  Session s(*inv, in, out, err, console, cluster.get());
  // FindCommand cannot return nullptr here: parsing succeeds without a known command only for help
  // and version, and both have returned above.
  const Status status = FindCommand(inv->Command)->run(s);
  // The output is pushed out before the status is returned, so that the caller does not depend on
  // a later flush for the last rows.
  std::fflush(out);
  return status;
}

}  // namespace zolt::cli
