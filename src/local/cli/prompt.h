// Terminal questions of the interactive commands. The question goes to standard
// output; the answer is one line of standard input without its line end. A
// hidden question turns the terminal's echo off while it waits and restores it
// however the wait ends (answer, error or Ctrl-C). Piped input is read as it
// comes, and the end of input counts as an empty answer.
#pragma once
#include <string>

namespace halvane::local {

std::string prompt_visible(const std::string& question);
std::string prompt_hidden(const std::string& question);

}  // namespace halvane::local
