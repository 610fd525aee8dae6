// `sweep-merge FILE...`: the parts of a sweep run with --shard K/N, joined
// into what the whole sweep prints: every result line in grid order, then the
// ranked summary. A part is its result lines followed by its summary, which
// names the part, the grid and the digest of the sweep; the parts must all
// carry one digest, each part exactly once, every combination exactly once.
// Parts of a sweep with --stats carry each combination's return summaries
// (sweep_summary.h), so the merge computes the statistics the whole sweep
// would; --report writes the whole sweep's report.
#include <fstream>
#include <map>
#include <set>

#include "common/errors.h"
#include "common/output_buffer.h"
#include "local/cli/commands.h"
#include "local/cli/sweep_report.h"
#include "local/cli/sweep_summary.h"
#include "local/cli/tables.h"
#include "local/research/sweep_grid.h"

namespace halvane::local {

namespace {

// A result line in both forms: text stays as read, so the merge prints back the same bytes, while
// document serves to find its combination and read its metrics.
struct ResultLine {
  std::string text;
  Json document;
};

// A summary together with the lines that came before it. One file can yield several of these, so
// file serves for messages and not as a key. That part lies in 1 to parts is checked later, in
// check_parts.
struct Part {
  std::string file;
  std::size_t part = 0, parts = 0;
  std::string digest;
  Json grid, options, source, statistics;
  std::vector<ResultLine> lines;
  std::vector<Json> returns;  // with --stats: the "returns" lines
};

std::string part_name(std::size_t part, std::size_t parts) {
  return std::to_string(part) + "/" + std::to_string(parts);
}

// A negative number or a fraction, such as -1 or 2.0, is refused just like a missing key, so
// callers need no check of their own. where is FILE:LINE.
std::size_t size_field(const Json& object, const char* key, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) throw ValueError(where + ": the part's summary has no " + key);
  return it->get<std::size_t>();
}

// Closes a part: takes over the lines read_parts has collected and ties them to the summary that
// follows them. A summary without a shard object is refused, as it has no part number to check.
Part part_of(const std::string& file, std::size_t line_number, const Json& summary, std::vector<ResultLine> lines,
             std::vector<Json> returns) {
  std::string where = file + ":" + std::to_string(line_number);
  auto shard = summary.find("shard");
  if (shard == summary.end() || !shard->is_object())
    throw ValueError(where + " is the summary of a sweep run without --shard");
  // The values follow the order of Part's fields; the five empty braces are digest, grid, options,
  // source and statistics, filled below. A field added to Part in between shifts them.
  Part p{file, size_field(*shard, "part", where), size_field(*shard, "parts", where), {}, {}, {}, {}, {},
         std::move(lines), std::move(returns)};
  if (auto d = summary.find("digest"); d != summary.end() && d->is_string()) p.digest = d->get<std::string>();
  else throw ValueError(where + ": the part's summary has no digest");
  // An absent key becomes null and not an error. Null statistics make the merge skip them; options
  // and source are checked where the merge needs them.
  p.grid = shard->value("grid", Json());
  p.options = shard->value("options", Json());
  p.source = shard->value("source", Json());
  p.statistics = shard->value("statistics", Json());
  // Catches a part that lost or gained lines: 11 result lines before a summary that counts 12 is
  // an error.
  if (size_field(summary, "combinations", where) != p.lines.size())
    throw ValueError(file + ": part " + part_name(p.part, p.parts) + " has " + std::to_string(p.lines.size()) +
                     " result lines where its summary counts " +
                     std::to_string(size_field(summary, "combinations", where)));
  return p;
}

// Appends to parts, so calls for several files build one list. Lines collect in pending and
// returns until a summary closes them into a Part, which is why one file may hold several parts in
// a row.
void read_parts(const std::string& file, std::vector<Part>& parts) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw OsError("cannot read " + file);
  std::vector<ResultLine> pending;
  std::vector<Json> returns;
  std::size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    // Counted before blank lines are skipped, so the number in a message is the line's place in
    // the file.
    ++number;
    if (line.empty()) continue;
    Json doc;
    try {
      doc = parse_json(line);
    } catch (const std::exception&) {
      throw ValueError(file + ":" + std::to_string(number) + " is not a JSON line");
    }
    if (doc.is_object() && doc.contains("summary")) {
      parts.push_back(part_of(file, number, doc["summary"], std::move(pending), std::move(returns)));
      // A moved-from vector has unspecified contents; clearing makes both empty for the next part
      // in the file.
      pending.clear();
      returns.clear();
    } else if (doc.is_object() && doc.contains("parameters")) {
      // std::getline empties its string before it reads, so line can be given away here and used
      // again by the loop.
      pending.push_back({std::move(line), std::move(doc)});
    } else if (doc.is_object() && doc.contains("returns")) {
      returns.push_back(std::move(doc));
    } else {
      throw ValueError(file + ":" + std::to_string(number) + " is neither a result line nor a part's summary");
    }
  }
  if (!pending.empty())
    throw ValueError(file + ": " + std::to_string(pending.size()) +
                     " result lines after the last part's summary (a part that did not finish?)");
}

// One sweep, each part once: every fault found is named in one message.
void check_parts(const std::vector<Part>& parts) {
  if (parts.empty()) throw ValueError("no parts in the files given");
  const Part& first = parts.front();
  std::vector<std::string> faults;
  std::map<std::size_t, std::vector<std::string>> seen;
  for (const auto& p : parts) {
    // The first part is the measure for the others. A part of another sweep is not entered in
    // seen, so its number can also turn up as missing: 1/3 and 2/3 of one sweep with 3/3 of
    // another report both the foreign part and a missing 3/3.
    if (p.digest != first.digest || p.parts != first.parts)
      faults.push_back(p.file + " holds part " + part_name(p.part, p.parts) + " of another sweep (digest " + p.digest +
                       ", not " + first.digest + ")");
    else if (p.part < 1 || p.part > p.parts)
      faults.push_back(p.file + " holds a part numbered " + part_name(p.part, p.parts));
    else
      seen[p.part].push_back(p.file);
  }
  std::string missing;
  // Runs over the numbers expected, not those found. Files holding 1/3, 1/3 and 2/3 give "part 1/3
  // given 2 times" and "missing parts: 3/3". When parts is 0 the loop does nothing, but the range
  // test above has already recorded a fault.
  for (std::size_t k = 1; k <= first.parts; ++k) {
    auto it = seen.find(k);
    if (it == seen.end()) {
      missing += (missing.empty() ? "" : ", ") + part_name(k, first.parts);
    } else if (it->second.size() > 1) {
      std::string files;
      for (const auto& f : it->second) files += (files.empty() ? "" : ", ") + f;
      faults.push_back("part " + part_name(k, first.parts) + " given " + std::to_string(it->second.size()) +
                       " times (" + files + ")");
    }
  }
  if (!missing.empty()) faults.push_back("missing parts: " + missing);
  if (faults.empty()) return;
  std::string message;
  for (const auto& f : faults) message += (message.empty() ? "" : "; ") + f;
  throw ValueError(message);
}

// The statistics from every succeeded combination's return summaries, each
// given once, by the part that ran it.
Json merged_statistics(const std::vector<Part>& parts, const SweepGrid& grid, const std::vector<RankedMetrics>& ranked) {
  const Json& shape = parts.front().statistics;
  if (!shape.is_object() || !shape.contains("bars") || !shape["bars"].is_number_unsigned() ||
      !shape.contains("blocks") || !shape["blocks"].is_number_unsigned())
    throw ValueError(parts.front().file + ": the part's summary has no statistics' bars and blocks");
  auto blocks = shape["blocks"].get<std::size_t>();
  // Sized once and not resized afterwards, because returns holds pointers into it. A null pointer
  // there marks a combination without a returns line.
  std::vector<CombinationReturns> held(grid.size());
  std::vector<const CombinationReturns*> returns(grid.size(), nullptr);
  for (const auto& p : parts) {
    Shard shard{p.part, p.parts};
    for (const auto& line : p.returns) {
      auto [index, r] = read_returns_line(line, blocks);
      // The range test has to come first: the index is read from the file, and returns[index]
      // could otherwise reach past the end.
      if (index >= grid.size() || !shard.holds(index) || returns[index])
        throw ValueError(p.file + ": a returns line of part " + part_name(p.part, p.parts) +
                         " is not one of that part's combinations, or is there twice");
      held[index] = std::move(r);
      returns[index] = &held[index];
    }
  }
  // Only ranked combinations need returns; a failed one may stay null.
  for (const auto& r : ranked)
    if (!returns[r.index]) throw ValueError("no returns line for " + dump_compact(grid.combination(r.index)));
  return sweep_statistics(grid, ranked, returns, shape["bars"].get<std::size_t>(), blocks);
}

void sweep_merge_command(const ParsedArgs& args) {
  if (args.get("--heatmap") && !args.get("--report")) throw ValueError("--heatmap applies to --report only");
  std::vector<Part> parts;
  for (const auto& file : args.get_all("FILE")) read_parts(file, parts);
  check_parts(parts);
  // The parts are known to share one digest by now, so the first one's grid and options speak for
  // the whole sweep. options and source are references into parts, which must therefore keep its
  // elements until the end.
  SweepGrid grid = SweepGrid::from_json(parts.front().grid);
  const Json& options = parts.front().options;
  if (!options.is_object() || !options.contains("rank") || !options["rank"].is_string() ||
      !options.contains("top") || !options["top"].is_number_unsigned())
    throw ValueError(parts.front().file + ": the part's summary has no ranking options");
  const RankKey& key = rank_key(options["rank"].get<std::string>());
  auto top = options["top"].get<std::size_t>();

  std::vector<std::string> lines(grid.size());
  std::vector<char> filled(grid.size(), 0);
  std::vector<RankedMetrics> succeeded;
  for (auto& p : parts) {
    Shard shard{p.part, p.parts};
    for (auto& l : p.lines) {
      // A line is placed by its parameters and not by its position, so files and parts may come in
      // any order. The shard test refuses a combination that belongs to another part, filled one
      // that was already placed.
      auto index = grid.index_of(l.document["parameters"]);
      if (!index || !shard.holds(*index) || filled[*index])
        throw ValueError(p.file + ": a result line of part " + part_name(p.part, p.parts) +
                         " is not one of that part's combinations, or is there twice");
      filled[*index] = 1;
      // Without metrics the combination counts as failed: its line is still printed, but it is not
      // ranked.
      if (l.document.contains("metrics"))
        succeeded.push_back({*index, core::from_json<core::BacktestMetrics>(l.document["metrics"])});
      lines[*index] = std::move(l.text);
    }
  }
  // With repeats refused above, this leaves exactly one line for each grid index.
  for (std::size_t i = 0; i < grid.size(); ++i)
    if (!filled[i]) throw ValueError("no result line for " + dump_compact(grid.combination(i)));

  rank(succeeded, key);
  const Json& source = parts.front().source;
  // whole only points at grid and key, so grid has to outlive it.
  PlainSweep whole{.grid = &grid,
                   .key = &key,
                   .top = top,
                   .ranked = std::move(succeeded),
                   .combinations = grid.size(),
                   .digest = parts.front().digest};
  // Every fault is found before the first line is written.
  if (!parts.front().statistics.is_null()) whole.statistics = merged_statistics(parts, grid, whole.ranked);
  auto report = args.get("--report");
  std::optional<std::pair<std::size_t, std::size_t>> heatmap;
  if (report) {
    if (!source.is_object()) throw ValueError(parts.front().file + ": the part's summary does not name its source");
    // value() returns a copy; binding it to a const reference keeps that copy alive to the end of
    // the block.
    const Json& strategy = source.value("strategy", Json::object());
    whole.strategy.name = strategy.value("name", "");
    whole.strategy.symbol = strategy.value("symbol", "");
    whole.strategy.timeframe = strategy.value("timeframe", "");
    whole.data_source = source.value("data_source", "");
    whole.candles = source.value("candles", std::size_t{0});
    heatmap = heatmap_axes(grid, args.get("--heatmap"));
  }
  OutputBuffer out(stdout);
  for (const auto& line : lines) {
    out.append(line);
    out.append('\n');
  }
  print_summary(args, out, plain_summary(whole));
  if (report) write_plain_report(*report, whole, heatmap);
}

}  // namespace

// The option names have to match the strings sweep_merge_command passes to args.get and get_all.
// FILE is repeatable, as each part may lie in its own file.
std::vector<CommandSpec> sweep_merge_commands() {
  return {CommandSpec{"sweep-merge",
                      "合并 sweep --shard K/N 各份的输出，检查它们属于同一次扫描，输出整次扫描的结果行与排名",
                      {OptionSpec{.name = "FILE",
                                  .kind = OptionKind::path,
                                  .help = "各份的输出文件（JSON 行）",
                                  .required = true,
                                  .repeatable = true},
                       format_option("排名汇总的形式：终端上默认 table，否则 json（每个组合一行 JSON 不变）"),
                       OptionSpec{.name = "--report",
                                  .kind = OptionKind::path,
                                  .help = "另外写一份整次扫描的独立 HTML 报告（排名表、热力图）"},
                       OptionSpec{.name = "--heatmap",
                                  .kind = OptionKind::text,
                                  .help = "报告热力图的两个参数 P1,P2，默认前两个取多个值的参数"}},
                      sweep_merge_command}};
}

}  // namespace halvane::local
