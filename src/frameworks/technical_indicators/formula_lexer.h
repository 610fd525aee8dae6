// Tokens of a formula text. Internal to the formula parser.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frameworks/technical_indicators/formula_syntax.h"

namespace halvane::frameworks::technical::syntax {

// Syntax faults are code "syntax_error" with a Chinese message; where the fault
// has a place, the message names it (line and 1-based column in characters),
// since the diagnostic's own position fields stay empty for syntax errors.
[[noreturn]] void syntax_error(const std::string& message);
[[noreturn]] void syntax_error_at(const std::string& message, int line, int column);

enum class TokenType : std::uint8_t { name, number, string, op, newline, end };

struct Token {
  TokenType type = TokenType::end;
  std::string_view text;  // name, operator, or the whole literal
  int line = 1;
  int column = 0;
  // number: integer (saturating), real or complex
  Literal literal = Literal::none;
  std::uint64_t integer = 0;
  double real = 0.0;
  // string: the part between the quotes and its prefix letters
  std::string_view body;
  bool raw = false, bytes = false, formatted = false;
};

// Splits text (line breaks already "\n" only, no NUL) into tokens ending with
// one `end` token. Line breaks outside brackets become `newline` tokens (one per
// logical line), comments and blank lines vanish, brackets must balance and
// nest at most 200 deep. `enclosed` tokenizes as if inside brackets (for the
// expressions embedded in formatted strings).
std::vector<Token> tokenize(std::string_view text, bool enclosed = false);

// Checks the escapes of a string literal body the way decoding would.
void check_string_body(const Token& token);

}  // namespace halvane::frameworks::technical::syntax
