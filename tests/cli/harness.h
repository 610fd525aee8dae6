// Runs the built halvane-local as a child process and captures what it prints.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace halvane::testing {

struct CliRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// argv without the program name; env entries are added to (or replace) the
// inherited environment; a value of "\x01unset" removes the variable.
CliRun run_halvane(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});
// Any program (argv[0] a path), for runs of halvane-local under a wrapper
// such as a shell that sets limits first.
CliRun run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
// halvane-local with `input` as standard input (a pipe, closed after it).
CliRun run_halvane_input(const std::vector<std::string>& args, const std::string& input,
                         const std::map<std::string, std::string>& env = {});

// halvane-local on a pseudo-terminal, as a person at a terminal runs it:
// standard input, output and error are the terminal, so `out` holds both
// streams as they were shown, in order (no newline translation), and `err`
// stays empty.
CliRun run_halvane_terminal(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

// A fresh temporary directory removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& content) const;  // returns the file path
 private:
  std::string path_;
};

}  // namespace halvane::testing
