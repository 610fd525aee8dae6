// `sweep-merge FILE...`: the parts of a sweep run with --shard K/N, joined
// into what the whole sweep prints: every result line in grid order, then the
// ranked summary. A part is its result lines followed by its summary, which
// names the part, the grid and the digest of the sweep; the parts must all
// carry one digest, each part exactly once, every combination exactly once.
#include <fstream>
#include <map>
#include <set>

#include "common/errors.h"
#include "common/output_buffer.h"
#include "local/cli/commands.h"
#include "local/research/sweep_grid.h"

namespace halvane::local {

namespace {

struct ResultLine {
  std::string text;
  Json document;
};

struct Part {
  std::string file;
  std::size_t part = 0, parts = 0;
  std::string digest;
  Json grid, options;
  std::vector<ResultLine> lines;
};

std::string part_name(std::size_t part, std::size_t parts) {
  return std::to_string(part) + "/" + std::to_string(parts);
}

std::size_t size_field(const Json& object, const char* key, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) throw ValueError(where + ": the part's summary has no " + key);
  return it->get<std::size_t>();
}

Part part_of(const std::string& file, std::size_t line_number, const Json& summary, std::vector<ResultLine> lines) {
  std::string where = file + ":" + std::to_string(line_number);
  auto shard = summary.find("shard");
  if (shard == summary.end() || !shard->is_object())
    throw ValueError(where + " is the summary of a sweep run without --shard");
  Part p{file, size_field(*shard, "part", where), size_field(*shard, "parts", where), {}, {}, {}, std::move(lines)};
  if (auto d = summary.find("digest"); d != summary.end() && d->is_string()) p.digest = d->get<std::string>();
  else throw ValueError(where + ": the part's summary has no digest");
  p.grid = shard->value("grid", Json());
  p.options = shard->value("options", Json());
  if (size_field(summary, "combinations", where) != p.lines.size())
    throw ValueError(file + ": part " + part_name(p.part, p.parts) + " has " + std::to_string(p.lines.size()) +
                     " result lines where its summary counts " +
                     std::to_string(size_field(summary, "combinations", where)));
  return p;
}

void read_parts(const std::string& file, std::vector<Part>& parts) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw OsError("cannot read " + file);
  std::vector<ResultLine> pending;
  std::size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.empty()) continue;
    Json doc;
    try {
      doc = parse_json(line);
    } catch (const std::exception&) {
      throw ValueError(file + ":" + std::to_string(number) + " is not a JSON line");
    }
    if (doc.is_object() && doc.contains("summary")) {
      parts.push_back(part_of(file, number, doc["summary"], std::move(pending)));
      pending.clear();
    } else if (doc.is_object() && doc.contains("parameters")) {
      pending.push_back({std::move(line), std::move(doc)});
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
    if (p.digest != first.digest || p.parts != first.parts)
      faults.push_back(p.file + " holds part " + part_name(p.part, p.parts) + " of another sweep (digest " + p.digest +
                       ", not " + first.digest + ")");
    else if (p.part < 1 || p.part > p.parts)
      faults.push_back(p.file + " holds a part numbered " + part_name(p.part, p.parts));
    else
      seen[p.part].push_back(p.file);
  }
  std::string missing;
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

void sweep_merge_command(const ParsedArgs& args) {
  std::vector<Part> parts;
  for (const auto& file : args.get_all("FILE")) read_parts(file, parts);
  check_parts(parts);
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
      auto index = grid.index_of(l.document["parameters"]);
      if (!index || !shard.holds(*index) || filled[*index])
        throw ValueError(p.file + ": a result line of part " + part_name(p.part, p.parts) +
                         " is not one of that part's combinations, or is there twice");
      filled[*index] = 1;
      if (l.document.contains("metrics"))
        succeeded.push_back({*index, core::from_json<core::BacktestMetrics>(l.document["metrics"])});
      lines[*index] = std::move(l.text);
    }
  }
  for (std::size_t i = 0; i < grid.size(); ++i)
    if (!filled[i]) throw ValueError("no result line for " + dump_compact(grid.combination(i)));

  OutputBuffer out(stdout);
  for (const auto& line : lines) {
    out.append(line);
    out.append('\n');
  }
  rank(succeeded, key);
  Json summary = ranked_summary(grid, key, top, succeeded, grid.size());
  summary["digest"] = parts.front().digest;
  out.append(dump_compact(Json{{"summary", std::move(summary)}}));
  out.append('\n');
  out.flush();
}

}  // namespace

std::vector<CommandSpec> sweep_merge_commands() {
  return {CommandSpec{"sweep-merge",
                      "合并 sweep --shard K/N 各份的输出，检查它们属于同一次扫描，输出整次扫描的结果行与排名",
                      {OptionSpec{.name = "FILE",
                                  .kind = OptionKind::path,
                                  .help = "各份的输出文件（JSON 行）",
                                  .required = true,
                                  .repeatable = true}},
                      sweep_merge_command}};
}

}  // namespace halvane::local
