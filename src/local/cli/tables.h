// Results as a person reads them on a terminal: aligned columns (CJK
// characters take two), and the tables of the commands whose JSON is too long
// to read there (status, context). Whether a table is shown at all is decided
// once, by show_table, for every command that has one.
#pragma once
#include <string>
#include <vector>

#include "common/json.h"
#include "local/cli/cli.h"

namespace halvane::local {

// Pads to `columns` terminal columns.
std::string padded(const std::string& text, std::size_t columns, bool right = false);

// Rows under a header line, each column as wide as its widest cell, indented by two.
std::string render_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows);

// A JSON value as a cell: text as it is, null as "-", anything else compact.
std::string cell(const Json& value);

// The --format option of a command with a table: {json,table}.
OptionSpec format_option(const std::string& help);
// --format table, --format json, or without it a table on a terminal.
// `table_available` false: a table was asked for where the command has none,
// refused with `why_not` (never silently ignored).
bool show_table(const ParsedArgs& args, bool terminal, bool table_available = true, const std::string& why_not = "");
// Standard output is a terminal.
bool stdout_is_terminal();

// status and context as tables.
std::string status_table(const Json& status);
std::string context_table(const Json& context);

}  // namespace halvane::local
