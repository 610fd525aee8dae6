// The formula reference in docs/ names exactly what the capabilities document
// publishes, so the two cannot drift apart.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "frameworks/technical_indicators/formula.h"

namespace halvane::frameworks::technical {
namespace {

// An unopened file gives an empty string instead of an exception, which the test turns into a
// clear "is missing" failure. Without the environment variable the path is taken relative to the
// working directory.
std::string reference_text() {
  const char* root = std::getenv("HALVANE_TEST_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/docs/formula-language.md");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first-column names of the tables: "| `name` |" and "| `name(args)` |".
std::set<std::string> documented_names(const std::string& text) {
  std::set<std::string> names;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Searching backwards from position 0 can match only there, so this is a prefix test.
    if (line.rfind("| `", 0) != 0) continue;
    std::size_t end = line.find('`', 3);
    if (end == std::string::npos) continue;
    std::string name = line.substr(3, end - 3);
    // With no parenthesis find gives npos and substr keeps the whole name, so `sma(period)`
    // becomes sma and `close` stays close.
    name = name.substr(0, name.find('('));
    bool plain = !name.empty();
    // A digit, capital, space or operator rules the cell out, so such a name would be skipped here
    // without a failure.
    for (char c : name) plain = plain && ((c >= 'a' && c <= 'z') || c == '_');
    if (plain) names.insert(name);
  }
  return names;
}

TEST(FormulaReference, DocumentsEveryVariableFunctionAndAliasAndNothingElse) {
  std::string text = reference_text();
  ASSERT_FALSE(text.empty()) << "docs/formula-language.md is missing";
  Json caps = formula_capabilities();
  std::set<std::string> published;
  for (const char* list : {"variables", "indicator_functions"})
    for (const auto& name : caps[list]) published.insert(name.get<std::string>());
  // These names are set aside before the comparison. Another documented first-column name that the
  // capabilities do not list as a variable or indicator function would have to be added here.
  std::set<std::string> metrics = {"initial_capital", "total_return_pct", "max_drawdown_pct", "sharpe",
                                   "trade_count",     "win_rate_pct",     "fees_paid"};
  std::set<std::string> documented;
  for (const auto& name : documented_names(text))
    if (!metrics.count(name)) documented.insert(name);
  EXPECT_EQ(documented, published);
  // Helpers are looked for anywhere in the text as an opening backtick, the name and a
  // parenthesis.
  for (const auto& helper : caps["helper_functions"])
    EXPECT_NE(text.find("`" + helper.get<std::string>() + "("), std::string::npos) << helper;
  for (const auto& alias : caps["fixed_aliases"])
    EXPECT_NE(text.find("`" + alias.get<std::string>() + "` ="), std::string::npos) << alias;
  EXPECT_NE(text.find(caps["language"].get<std::string>()), std::string::npos);
  EXPECT_NE(text.find(caps["indicator_set"].get<std::string>()), std::string::npos);
}

}  // namespace
}  // namespace halvane::frameworks::technical
