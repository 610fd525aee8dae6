// The README's offline examples, run top to bottom as a newcomer would run
// them from the repository's top directory: every block fenced as "```sh
// offline" in order, in one shell that stops at the first failing command,
// with every proxy pointed at a closed loopback port so that an example which
// needs the network fails here instead of passing on a connected machine.
// A comment line "# {...}" in such a block is the output the command above it
// prints.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/harness.h"

namespace halvane::testing {
namespace {

struct Examples {
  std::string script;
  std::vector<std::string> outputs;  // the "# {...}" lines, without the "# "
};

Examples offline_examples(const std::string& readme) {
  Examples out;
  std::istringstream in(readme);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!inside) {
      inside = line == "```sh offline";
      continue;
    }
    if (line == "```") {
      inside = false;
      continue;
    }
    if (line.rfind("# {", 0) == 0) out.outputs.push_back(line.substr(2));
    out.script += line + "\n";
  }
  return out;
}

TEST(Readme, OfflineExamplesRunTopToBottom) {
  std::ifstream file(HALVANE_SOURCE_DIR "/README.md");
  std::stringstream text;
  text << file.rdbuf();
  Examples examples = offline_examples(text.str());
  ASSERT_GT(examples.script.size(), 500u) << "no offline blocks found";
  ASSERT_FALSE(examples.outputs.empty());

  TempDir dir;
  std::filesystem::create_directory(dir.path() + "/build");
  std::filesystem::create_symlink(HALVANE_BINARY, dir.path() + "/build/halvane-local");
  std::filesystem::create_directory_symlink(HALVANE_SOURCE_DIR "/examples", dir.path() + "/examples");
  const std::string closed = "http://127.0.0.1:9";
  auto r = run_program({"/bin/bash", "-euo", "pipefail", "-c", "cd '" + dir.path() + "'\n" + examples.script},
                       {{"HALVANE_LOCAL_STATE_DIR", dir.path() + "/default-state"},
                        {"HTTPS_PROXY", closed},
                        {"HTTP_PROXY", closed},
                        {"https_proxy", closed},
                        {"http_proxy", closed},
                        {"ALL_PROXY", closed},
                        {"NO_PROXY", "\x01unset"},
                        {"no_proxy", "\x01unset"}});
  EXPECT_EQ(r.exit_code, 0) << "stdout:\n" << r.out.substr(0, 4000) << "\nstderr:\n" << r.err.substr(0, 4000);
  for (const auto& expected : examples.outputs)
    EXPECT_NE(r.out.find(expected + "\n"), std::string::npos) << expected;
  for (const char* made : {"btc-demo-1h.csv", "eth-demo-1h.csv", "report.html", "result.json", "walk-forward.html",
                           "merged.html", "composite.html"})
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/" + made)) << made;
}

}  // namespace
}  // namespace halvane::testing
