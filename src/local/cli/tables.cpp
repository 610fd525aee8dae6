/*
 * Turns JSON results into aligned terminal text and decides whether a table is shown at all.
 * Values are looked up with member, which yields a shared null instead of failing, and become text
 * through cell, so an absent value and an explicit null both print as "-". Widths are measured in
 * terminal columns by display_width, which padded, render_table and key_values rely on for
 * alignment. status_table and context_table put these pieces together and return the finished
 * string, while show_table makes its choice separately from the parsed options and the caller's
 * terminal flag.
 */
#include "local/cli/tables.h"

#include <unistd.h>

#include <algorithm>

#include "common/errors.h"

namespace halvane::local {

namespace {

// Counts terminal columns by stepping over UTF-8 characters, reading each length from the lead
// byte. "状态" is two three-byte characters, so its 6 bytes give a width of 4; "id" gives 2.
std::size_t display_width(const std::string& text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    width += len == 3 ? 2 : 1;  // the three-byte range holds the wide scripts and punctuation
    i += len;
  }
  return width;
}

// Returns a reference, not a copy: either into `object`, which must outlive it, or to the one
// static null. Because a non-object also gives null, lookups can be nested without checking each
// level.
const Json& member(const Json& object, const char* key) {
  static const Json none;
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

// "2024-01-01T10:00:00.123456+00:00" as "2024-01-01 10:00:00".
std::string short_time(const Json& value) {
  // A null or non-text time goes through cell, so a run that has not happened shows as "-".
  if (!value.is_string()) return cell(value);
  std::string text = value.get<std::string>();
  // The cut below reads bytes 11 to 18, so 19 bytes are the least it can work on; shorter text is
  // shown unchanged.
  if (text.size() < 19) return text;
  return text.substr(0, 10) + " " + text.substr(11, 8);
}

// At most `limit` bytes, cut at a character boundary, with "…" when cut.
std::string clipped(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte to be dropped. While it is a continuation byte the cut lies inside
  // a character and moves back: with limit 100 and a three-byte character at bytes 99 to 101, end
  // becomes 99 and that character is dropped whole.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "…";
}

// key: value lines of an object's plain members, aligned.
std::string key_values(const Json& object, const std::vector<std::string>& skip = {}) {
  std::vector<std::vector<std::string>> rows;
  if (object.is_object())
    for (const auto& [key, value] : object.items()) {
      if (std::find(skip.begin(), skip.end(), key) != skip.end()) continue;
      rows.push_back({key, cell(value)});
    }
  // The width is known only after all keys have been seen, hence the rows gathered first and a
  // second pass to print them.
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, display_width(r[0]));
  std::string out;
  for (const auto& r : rows) out += "  " + padded(r[0], width) + "  " + r[1] + "\n";
  return out;
}

// Tells three cases apart, and their order matters: `held` alone means running, then a null pid
// means no runner is recorded, and otherwise the pid belongs to an earlier run. `alive` only
// changes the wording of that last case; a living process that does not hold is still reported as
// not running.
std::string runner_line(const Json& runner) {
  if (!runner.is_object()) return "runner：没有 runner 在此目录上运行过";
  std::string pid = cell(member(runner, "pid"));
  if (member(runner, "held") == true) return "runner：pid " + pid + " 正在运行";
  if (member(runner, "pid").is_null()) return "runner：没有 runner 在运行";
  return "runner：没有 runner 在运行（上次为 pid " + pid + (member(runner, "alive") == true ? "，该进程仍存在）" : "，已退出）");
}

}  // namespace

// Never truncates: text already as wide as `columns` comes back whole. padded("状态", 6) adds two
// spaces, after the text or, with `right`, before it.
std::string padded(const std::string& text, std::size_t columns, bool right) {
  std::size_t width = display_width(text);
  // The widths are unsigned, so the comparison must come before the subtraction, or a wide text
  // would ask for a huge fill.
  std::string fill(width < columns ? columns - width : 0, ' ');
  return right ? fill + text : text + fill;
}

// The headers fix the number of columns. Cells beyond them are dropped, and a row with too few
// cells is completed with empty ones.
std::string render_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths(headers.size());
  for (std::size_t c = 0; c < headers.size(); ++c) widths[c] = display_width(headers[c]);
  for (const auto& row : rows)
    for (std::size_t c = 0; c < row.size() && c < widths.size(); ++c) widths[c] = std::max(widths[c], display_width(row[c]));
  auto line = [&](const std::vector<std::string>& cells) {
    // This space plus the one put before each cell makes the indent of two; later columns are one
    // space apart.
    std::string out = " ";
    for (std::size_t c = 0; c < widths.size(); ++c) {
      std::string text = c < cells.size() ? cells[c] : "";
      // The last column is left unpadded, and trailing blanks from empty cells are trimmed below,
      // so lines carry no invisible tail.
      out += " " + (c + 1 == widths.size() ? text : padded(text, widths[c]));
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "\n";
  };
  std::string out = line(headers);
  for (const auto& row : rows) out += line(row);
  return out;
}

std::string cell(const Json& value) {
  if (value.is_null()) return "-";
  if (value.is_string()) return value.get<std::string>();
  return dump_compact(value);
}

// Sets no default value, because show_table must be able to tell an absent --format from a chosen
// one.
OptionSpec format_option(const std::string& help) {
  return OptionSpec{.name = "--format", .kind = OptionKind::text, .help = help, .choices = {"json", "table"}};
}

bool show_table(const ParsedArgs& args, bool terminal, bool table_available, const std::string& why_not) {
  auto format = args.get("--format");
  // Only an explicit request for a table is refused. Without the option, a command that has no
  // table falls through to JSON even on a terminal.
  if (format == "table" && !table_available) throw ValueError("--format table: " + why_not);
  if (format) return *format == "table";
  return terminal && table_available;
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

namespace {

// A titled list: how many it holds, then its table when it holds any.
std::string counted_table(const std::string& title, const char* unit, const std::vector<std::string>& headers,
                          const std::vector<std::vector<std::string>>& rows) {
  std::string out = "\n" + title + " " + std::to_string(rows.size()) + " " + unit + "\n";
  if (!rows.empty()) out += render_table(headers, rows);
  return out;
}

// One row per item of a list, its cells the item's members as they are.
std::vector<std::vector<std::string>> member_rows(const Json& list, std::initializer_list<const char*> keys) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& item : list) {
    // The reference is used up before the next emplace_back, which may move the rows.
    std::vector<std::string>& row = rows.emplace_back();
    for (const char* key : keys) row.push_back(cell(member(item, key)));
  }
  return rows;
}

}  // namespace

std::string status_table(const Json& status) {
  // The skipped members are nested and get their own sections below; here they would be printed as
  // long compact JSON.
  std::string out = "本地 Runtime 状态\n" + key_values(status, {"bots", "accounts", "plugins", "runner"});
  out += "\n" + runner_line(member(status, "runner")) + "\n";
  std::vector<std::vector<std::string>> bots;
  for (const auto& bot : member(status, "bots")) {
    // `strategy` and `result` may be the shared null, in which case their cells all become "-".
    const Json& strategy = member(bot, "strategy");
    const Json& result = member(bot, "last_result");
    bots.push_back({cell(member(bot, "id")), cell(member(strategy, "name")), cell(member(bot, "status")),
                    cell(member(strategy, "symbol")) + " " + cell(member(strategy, "timeframe")),
                    cell(member(bot, "exchange")), short_time(member(bot, "last_run_at")),
                    cell(member(result, "action")), cell(member(result, "signal"))});
  }
  out += counted_table("机器人", "个", {"id", "名称", "状态", "市场", "执行", "上次运行 (UTC)", "动作", "信号"}, bots);
  out += counted_table("交易账户", "个", {"id", "交易所", "名称", "验证", "sandbox"},
                       member_rows(member(status, "accounts"), {"id", "exchange", "label", "validation_status", "sandbox"}));
  out += counted_table("插件", "个", {"id", "类型", "已安装", "可运行", "受信任"},
                       member_rows(member(status, "plugins"), {"id", "kind", "installed", "runtime_supported", "trusted"}));
  return out;
}

// Builds a title line and then the sections in fixed order. Explanations are marked with "! "
// directly under the last result, and event payloads are clipped to 100 bytes to keep their rows
// short.
std::string context_table(const Json& context) {
  const Json& strategy = member(context, "strategy");
  std::string out = cell(member(context, "bot_id")) + "  " + cell(member(strategy, "name")) + "  " +
                    cell(member(strategy, "symbol")) + " " + cell(member(strategy, "timeframe")) + "\n";
  out += "\n运行\n" + key_values(member(context, "runtime"));
  out += "\n上次结果\n" + key_values(member(context, "last_result"));
  for (const auto& sentence : member(context, "explanations")) out += "! " + cell(sentence) + "\n";
  std::vector<std::vector<std::string>> events;
  for (const auto& event : member(context, "recent_events"))
    events.push_back({short_time(member(event, "created_at")), cell(member(event, "event_type")),
                      clipped(cell(member(event, "payload")), 100)});
  out += counted_table("最近事件", "条", {"时间 (UTC)", "类型", "内容"}, events);
  out += "\n策略参数\n" + key_values(member(strategy, "parameters"));
  return out;
}

}  // namespace halvane::local
