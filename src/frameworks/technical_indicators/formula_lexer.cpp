/*
 * Turns formula text into tokens in one left-to-right pass and stops at the first fault by
 * throwing a FormulaError whose message carries line and column. Lexer::run looks at the next byte
 * and hands over to the scanner for names, numbers, strings or operators, each of which appends
 * tokens and moves the shared position past what it consumed. Open brackets are kept on a stack,
 * because line ends and indentation count only outside them. String bodies are cut out without
 * reading their escapes; check_string_body checks those separately on a finished string token.
 */
#include "frameworks/technical_indicators/formula_lexer.h"

#include <locale.h>
#include <wctype.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/text.h"
#include "frameworks/technical_indicators/formula.h"

namespace halvane::frameworks::technical::syntax {

void syntax_error(const std::string& message) { throw FormulaError("syntax_error", message); }

// Takes a zero-based column and prints it one-based, so column 0 is reported as 1. Lines are
// one-based already.
void syntax_error_at(const std::string& message, int line, int column) {
  syntax_error(message + "（第 " + std::to_string(line) + " 行第 " + std::to_string(column + 1) + " 列）");
}

namespace {

// Compared before a bracket is pushed, so the 200th nested bracket is still accepted and the 201st
// is refused.
constexpr std::size_t kMaxBracketDepth = 200;

// These tests take an int because peek() and at() return -1 at the end of the text. That value
// fails each of them, so scanning loops stop there without a separate bounds check.
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ident_start(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(int c) { return is_ident_start(c) || is_digit(c); }
// Anything that could continue a name, non-ASCII included: a number directly
// followed by one is a malformed literal, not two tokens.
bool continues_name(int c) { return is_ident_char(c) || c >= 0x80; }

// Letters of every script (glibc's Unicode classes, independent of the
// process locale). Names written in another script are read as names, so they
// are reported as unknown; symbols, digits-like signs and invisible format
// characters are not letters and end up as syntax errors.
bool is_unicode_letter(char32_t cp) {
  // Created once, on first use, and kept for the life of the process. If the locale cannot be
  // created, no character counts as a letter.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return utf8 && iswalpha_l(static_cast<wint_t>(cp), utf8);
}

// Decides which message a refused character gets. Without the locale it answers true, so the
// message falls back to the bare code point.
bool is_invisible(char32_t cp) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // These code points count as invisible whatever the locale says about them; the line below adds
  // everything the C library does not class as graphic.
  bool format = cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
                (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
  return format || !utf8 || !iswgraph_l(static_cast<wint_t>(cp), utf8);
}

// Expects a digit already accepted by is_hex_digit; other characters would give a meaningless
// value.
int digit_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Sticks at the largest 64-bit value instead of wrapping, so an overlong integer still reads as
// huge. The digits come without their radix prefix: for "0x_ff" the caller passes "_ff", giving 15
// * 16 + 15 = 255.
std::uint64_t saturating_value(std::string_view digits, int base) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = 0;
  for (char ch : digits) {
    if (ch == '_') continue;
    auto d = static_cast<std::uint64_t>(digit_value(static_cast<unsigned char>(ch)));
    // Tests before multiplying, since v * base + d fits exactly when v is at most (kMax - d) /
    // base, rounded down.
    if (v > (kMax - d) / static_cast<std::uint64_t>(base)) return kMax;
    v = v * static_cast<std::uint64_t>(base) + d;
  }
  return v;
}

// Value of a real literal (underscores allowed). Out-of-range literals read as
// the float they round to: infinity above, zero below.
double real_value(std::string_view text) {
  // from_chars does not accept underscores, so they are removed first.
  std::string clean;
  for (char ch : text) if (ch != '_') clean += ch;
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value, std::chars_format::general);
  // Out of range covers both overflow and underflow, and value is left untouched in either case,
  // so the direction has to be worked out from the text.
  if (ec != std::errc::result_out_of_range) return value;
  // Decimal exponent of the leading significant digit decides the direction.
  long exponent = 0;
  auto epos = clean.find_first_of("eE");
  if (epos != std::string::npos) {
    bool negative = clean[epos + 1] == '-';
    // A sign is skipped because it is not a digit. The cap keeps a very long exponent from
    // overflowing the long.
    for (std::size_t k = epos + 1; k < clean.size(); ++k)
      if (is_digit(clean[k])) exponent = std::min(exponent * 10 + (clean[k] - '0'), 1000000L);
    if (negative) exponent = -exponent;
  }
  std::string mantissa = clean.substr(0, epos);
  auto point = mantissa.find('.');
  std::string whole = mantissa.substr(0, point);
  auto first = whole.find_first_not_of('0');
  long magnitude;
  if (first != std::string::npos) {
    // Counts the whole digits from the first non-zero one. "1e400" gives magnitude 1 and exponent
    // 400, a positive sum, hence infinity.
    magnitude = static_cast<long>(whole.size() - first);
  } else {
    // With no significant whole digit, the zeros after the point count downwards. "0.001e-400"
    // gives -2 and -400, a negative sum, hence zero.
    std::string frac = point == std::string::npos ? "" : mantissa.substr(point + 1);
    auto nz = frac.find_first_not_of('0');
    magnitude = nz == std::string::npos ? 0 : -static_cast<long>(nz);
  }
  return exponent + magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

// Compares without regard to case, so "Rb" is accepted. A name that is no prefix, as in ab'x',
// becomes a name token followed by a separate string token.
bool valid_string_prefix(std::string_view p) {
  std::string lower;
  for (char ch : p) lower += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  for (const char* ok : {"r", "u", "f", "b", "br", "rb", "fr", "rf"})
    if (lower == ok) return true;
  return false;
}

// Serves for one run: the scanning state is not reset, and run() moves the tokens out.
class Lexer {
 public:
  Lexer(std::string_view text, bool enclosed) : s_(text), enclosed_(enclosed) {}

  // The order of the tests matters. Names go before quotes so that a prefix such as rb stays with
  // its string, and a point is tried as a number before it can become an operator.
  std::vector<Token> run() {
    while (true) {
      // Inside brackets, or when the whole text is enclosed, this check is skipped, so continued
      // lines may be indented freely.
      if (at_line_start_ && !inside_brackets()) {
        if (!start_logical_line()) break;
      }
      int c = peek();
      if (c < 0) break;
      if (c == ' ' || c == '\t' || c == '\f') { ++pos_; continue; }
      if (c == '#') { skip_comment(); continue; }
      if (c == '\n') { line_break(); continue; }
      if (c == '\\') { continuation(); continue; }
      // name_char_length also accepts digits, which may continue a name but not start one.
      if (name_char_length(pos_) > 0 && !is_digit(c)) { name_or_string(); continue; }
      if (is_digit(c) || (c == '.' && is_digit(peek(1)))) { number(); continue; }
      if (c == '"' || c == '\'') { string(pos_, 0); continue; }
      if (c >= 0x80) invalid_character(pos_);
      op();
    }
    // Reports the innermost bracket still open, at the place where it was opened.
    if (!brackets_.empty()) {
      const Bracket& open = brackets_.back();
      syntax_error_at(std::string("括号 '") + open.c + "' 没有闭合", open.line, open.column);
    }
    // Closes the last logical line when the text lacks a final line break. Text without tokens
    // gets only the end token, and enclosed text gets no newline token here.
    if (!out_.empty() && out_.back().type != TokenType::newline && !enclosed_) emit(TokenType::newline, pos_, pos_);
    emit(TokenType::end, pos_, pos_);
    return std::move(out_);
  }

 private:
  int peek(std::size_t k = 0) const {
    return pos_ + k < s_.size() ? static_cast<unsigned char>(s_[pos_ + k]) : -1;
  }
  int at(std::size_t i) const { return i < s_.size() ? static_cast<unsigned char>(s_[i]) : -1; }
  bool inside_brackets() const { return enclosed_ || !brackets_.empty(); }

  // Characters (not bytes) from the start of the current line to byte i.
  int column_of(std::size_t i) const {
    // Counts bytes that are not UTF-8 continuation bytes. After one three-byte character, the byte
    // at offset 3 is therefore in column 1.
    int column = 0;
    for (std::size_t k = line_start_; k < i && k < s_.size(); ++k)
      if ((static_cast<unsigned char>(s_[k]) & 0xC0) != 0x80) ++column;
    return column;
  }
  // A fault at byte i of the current line; the message names line and column.
  [[noreturn]] void fail(const std::string& message, std::size_t i) const {
    syntax_error_at(message, line_, column_of(i));
  }

  // Uses the position saved by mark_token_start, which must be called before the scan moves on.
  // The returned reference holds until the next emit, because the vector may reallocate.
  Token& emit(TokenType type, std::size_t begin, std::size_t end) {
    Token t;
    t.type = type;
    t.text = s_.substr(begin, end - begin);
    t.line = token_line_;
    t.column = static_cast<int>(begin - token_line_start_);
    out_.push_back(t);
    return out_.back();
  }
  // Saved separately from the running position because a triple-quoted string moves line_ on
  // before its token is emitted.
  void mark_token_start() {
    token_line_ = line_;
    token_line_start_ = line_start_;
  }
  void advance_line(std::size_t newline_index) {
    ++line_;
    line_start_ = newline_index + 1;
  }

  // Skips blank lines and refuses indentation. The indentation of a logical
  // line runs on across backslash continuations (the first continued line that
  // is indented decides it), and a last line of blanks counts as indented.
  // False at the end of input.
  bool start_logical_line() {
    while (true) {
      int col = 0, continued_col = 0;
      while (true) {
        int c = peek();
        if (c == ' ') ++col;
        else if (c == '\t') col = (col / 8 + 1) * 8;
        else if (c == '\f') col = 0;
        else if (c == '\\') {
          // Keeps the first non-zero indentation seen before a backslash. A form feed later on
          // resets col to 0, but must not hide that indentation.
          if (continued_col == 0) continued_col = col;
          continuation();
          continue;
        } else break;
        ++pos_;
      }
      int c = peek();
      // Comment and blank lines are passed over before the indentation test, so they may be
      // indented.
      if (c == '#') {
        skip_comment();
        c = peek();
        if (c < 0) return false;
      }
      if (c == '\n') { advance_line(pos_); ++pos_; continue; }
      if (continued_col > 0) col = continued_col;
      if (col > 0) fail("行首不能有缩进", line_start_);
      if (c < 0) return false;
      at_line_start_ = false;
      return true;
    }
  }

  void skip_comment() {
    while (peek() >= 0 && peek() != '\n') ++pos_;
  }

  // Within brackets a line break only advances the line count. Outside them the token is emitted
  // first, so that it carries the number of the line it ends.
  void line_break() {
    if (!inside_brackets()) {
      mark_token_start();
      emit(TokenType::newline, pos_, pos_ + 1);
      at_line_start_ = true;
    }
    advance_line(pos_);
    ++pos_;
  }

  // The backslash must be the last character before the line break; even a trailing space is
  // refused. No newline token is emitted, so the logical line goes on.
  void continuation() {
    if (peek(1) != '\n') fail("续行符 \\ 后面不能再有字符", pos_);
    advance_line(pos_ + 1);
    pos_ += 2;
    if (peek() < 0) fail("续行符 \\ 之后公式意外结束", pos_);
  }

  // Bytes of the name character at i: ASCII letters, digits and "_", and the
  // letters of other scripts (so that a name written in another script is
  // reported as an unknown name, never accepted). 0 when none.
  std::size_t name_char_length(std::size_t i) const {
    // The lead byte gives the length of a non-ASCII character, which must decode to exactly one
    // letter.
    int c = at(i);
    if (c < 0x80) return is_ident_char(c) ? 1 : 0;
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    std::vector<char32_t> cp = utf8_decode(s_.substr(i, len));
    return cp.size() == 1 && is_unicode_letter(cp[0]) ? len : 0;
  }

  // The non-ASCII character at i that cannot stand in a formula.
  [[noreturn]] void invalid_character(std::size_t i) const {
    int c = at(i);
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    std::vector<char32_t> cp = utf8_decode(s_.substr(i, len));
    if (cp.size() != 1) fail("公式中有无效字符", i);
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(cp[0]));
    // An invisible character is named by its code alone, as quoting it would show the reader
    // nothing.
    if (is_invisible(cp[0])) fail(std::string("公式中有不可见字符 ") + code, i);
    fail("公式中有无效字符 '" + std::string(s_.substr(i, len)) + "'（" + code + "）", i);
  }

  void name_or_string() {
    std::size_t begin = pos_;
    while (std::size_t len = name_char_length(pos_)) pos_ += len;
    int c = peek();
    if ((c == '"' || c == '\'') && valid_string_prefix(s_.substr(begin, pos_ - begin))) {
      string(begin, pos_ - begin);
      return;
    }
    mark_token_start();
    emit(TokenType::name, begin, pos_);
  }

  // ---- numbers ----------------------------------------------------------------

  // Digits with single underscores between them, starting at a digit.
  std::size_t decimal_tail(std::size_t i) const {
    // Each underscore needs a digit on both sides: "1_000" passes, while "1__0" and "1_" fail at
    // the underscore.
    while (true) {
      while (is_digit(at(i))) ++i;
      if (at(i) != '_') return i;
      if (!is_digit(at(i + 1))) fail("数字写法无效", i);
      ++i;
    }
  }

  // A literal may be followed directly by a keyword (`1if x else y`), never by
  // other name characters.
  void verify_end(std::size_t i, const char* kind) const {
    int c = at(i);
    // Only run once c has matched a letter, so i is inside the text and substr cannot throw. It
    // compares a prefix and does not check where the word ends.
    auto follows = [&](std::string_view rest) { return s_.substr(i + 1, rest.size()) == rest; };
    bool keyword = (c == 'a' && follows("nd")) || (c == 'e' && follows("lse")) || (c == 'f' && follows("or")) ||
                   (c == 'i' && (at(i + 1) == 'f' || at(i + 1) == 'n' || at(i + 1) == 's')) ||
                   (c == 'o' && follows("r")) || (c == 'n' && follows("ot"));
    if (!keyword && continues_name(c)) fail(std::string(kind) + "写法无效", i);
  }

  // Returns the index after the last digit. An underscore may directly follow the prefix, as in
  // "0x_ff", but at least one digit is required. In "0xfor" the f is taken as a digit and the
  // remaining "or" passes as a keyword.
  std::size_t radix_digits(std::size_t i, int base, const char* kind) const {
    auto ok = [base](int c) { return base == 16 ? is_hex_digit(c) : (c >= '0' && c < '0' + base); };
    do {
      if (at(i) == '_') ++i;
      if (!ok(at(i))) {
        if (is_digit(at(i))) fail(std::string(kind) + "中不能有数字 '" + char(at(i)) + "'", i);
        fail(std::string(kind) + "写法无效", i);
      }
      while (ok(at(i))) ++i;
    } while (at(i) == '_');
    // Gives a digit too large for the base its own message: "0b12" stops at the 2.
    if (base != 16 && is_digit(at(i)))
      fail(std::string(kind) + "中不能有数字 '" + char(at(i)) + "'", i);
    verify_end(i, kind);
    return i;
  }

  // Finds the end of the literal first, then emits the token and converts its value. The position
  // moves only at the end, so the helpers work on indexes.
  void number() {
    mark_token_start();
    std::size_t begin = pos_;
    std::size_t i = pos_;
    bool real = false;
    if (at(i) == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X' || at(i + 1) == 'o' || at(i + 1) == 'O' ||
                         at(i + 1) == 'b' || at(i + 1) == 'B')) {
      // Setting bit 0x20 lowers an ASCII letter, so "0X" and "0x" take the same path.
      int letter = at(i + 1) | 0x20;
      int base = letter == 'x' ? 16 : letter == 'o' ? 8 : 2;
      const char* kind = base == 16 ? "十六进制数" : base == 8 ? "八进制数" : "二进制数";
      std::size_t end = radix_digits(i + 2, base, kind);
      Token& t = emit(TokenType::number, begin, end);
      t.literal = Literal::integer;
      t.integer = saturating_value(s_.substr(begin + 2, end - begin - 2), base);
      pos_ = end;
      return;
    }
    bool leading_zeros = false;
    if (at(i) == '.') {
      real = true;
      i = fraction(i + 1);
    } else if (at(i) == '0') {
      // Runs through leading zeros, with single underscores allowed, so "000" and "0_0" are valid
      // zeros.
      ++i;
      while (true) {
        if (at(i) == '_') {
          if (!is_digit(at(i + 1))) fail("数字写法无效", i);
          ++i;
        }
        if (at(i) != '0') break;
        ++i;
      }
      // A non-zero digit after the zeros is not yet a fault: "007" is refused below, but "007.5",
      // "007e1" and "007j" are valid. The decision waits until the kind of literal is known.
      if (is_digit(at(i))) {
        leading_zeros = true;
        i = decimal_tail(i);
      }
    } else {
      i = decimal_tail(i);
    }
    if (!real && at(i) == '.') {
      real = true;
      i = fraction(i + 1);
    }
    if (at(i) == 'e' || at(i) == 'E') {
      std::size_t e = i;
      std::size_t k = i + 1;
      if (at(k) == '+' || at(k) == '-') {
        if (!is_digit(at(k + 1))) fail("数字写法无效", k);
        i = decimal_tail(k + 1);
        real = true;
      } else if (is_digit(at(k))) {
        i = decimal_tail(k);
        real = true;
      } else {
        // A bare "1e" fails here, as does "1ex". For a keyword i stays on the e, so the literal
        // remains an integer.
        verify_end(e, "数字");  // `1else`: the literal ends before the keyword
      }
    }
    Literal literal = real ? Literal::real : Literal::integer;
    if (at(i) == 'j' || at(i) == 'J') {
      literal = Literal::complex;
      ++i;
      verify_end(i, "虚数");
    } else {
      if (leading_zeros && literal == Literal::integer)
        fail("十进制整数不能以 0 开头", begin);
      verify_end(i, "数字");
    }
    Token& t = emit(TokenType::number, begin, i);
    t.literal = literal;
    if (literal == Literal::integer) t.integer = saturating_value(t.text, 10);
    if (literal == Literal::real) t.real = real_value(t.text);
    pos_ = i;
  }

  // Digits after the point are optional, so "1." is complete. In "1._5" nothing is consumed and
  // verify_end then refuses the underscore.
  std::size_t fraction(std::size_t i) const { return is_digit(at(i)) ? decimal_tail(i) : i; }

  // ---- strings ----------------------------------------------------------------

  void string(std::size_t begin, std::size_t prefix_len) {
    // Finds the closing quote and records the prefix as flags, leaving the body as written.
    // Marking the start first keeps the token on its opening line when the string spans several.
    mark_token_start();
    std::size_t q = begin + prefix_len;
    char quote = s_[q];
    // Two quotes alone are an empty string: the third position must hold the quote as well to open
    // the triple form.
    bool triple = at(q + 1) == quote && at(q + 2) == quote;
    std::size_t body_begin = q + (triple ? 3 : 1);
    std::size_t i = body_begin;
    while (true) {
      int c = at(i);
      if (c < 0) fail("字符串缺少结束引号", begin);
      if (c == '\n') {
        if (!triple) fail("字符串缺少结束引号", begin);
        advance_line(i);
      } else if (c == quote && (!triple || (at(i + 1) == quote && at(i + 2) == quote))) {
        break;
      } else if (c == '\\') {
        // The character after a backslash is skipped in raw strings too, so an escaped quote does
        // not close them. A skipped line break must be counted here, since the loop will not see
        // it.
        if (at(i + 1) == '\n') advance_line(i + 1);
        if (at(i + 1) >= 0) ++i;
      }
      ++i;
    }
    std::size_t end = i + (triple ? 3 : 1);
    Token& t = emit(TokenType::string, begin, end);
    t.body = s_.substr(body_begin, i - body_begin);
    // Prefix letters are lowered before comparison. A u prefix sets none of the flags.
    for (std::size_t k = begin; k < q; ++k) {
      char p = static_cast<char>(s_[k] | 0x20);
      t.raw |= p == 'r';
      t.bytes |= p == 'b';
      t.formatted |= p == 'f';
    }
    pos_ = end;
  }

  // ---- operators and brackets -------------------------------------------------

  void op() {
    // Takes the longest spelling first; otherwise "**=" would split into "*", "*" and "=". A
    // character that is valid only as part of a pair, such as a lone "!", is refused.
    mark_token_start();
    static constexpr std::string_view kThree[] = {"**=", "//=", ">>=", "<<=", "..."};
    static constexpr std::string_view kTwo[] = {"!=", "%=", "&=", "**", "*=", "+=", "-=", "->", "//", "/=", ":=",
                                                "<<", "<=", "<>", "==", ">=", ">>", "@=", "^=", "|="};
    static constexpr std::string_view kOne = "%&()*+,-./:;<=>@[]^{|}~";
    std::string_view rest = s_.substr(pos_);
    for (auto t : kThree) if (rest.substr(0, 3) == t) return emit_op(3);
    for (auto t : kTwo) if (rest.substr(0, 2) == t) return emit_op(2);
    char c = rest[0];
    if (kOne.find(c) == std::string_view::npos) fail("公式中有无效字符", pos_);
    if (c == '(' || c == '[' || c == '{') {
      if (brackets_.size() >= kMaxBracketDepth) fail("括号嵌套过多", pos_);
      // Remembers where the bracket stands, because by the time it proves unclosed the scan is at
      // the end of the text.
      brackets_.push_back({c, line_, column_of(pos_)});
    } else if (c == ')' || c == ']' || c == '}') {
      // A closing bracket must match the innermost open one, so "(]" is refused even though
      // something is open.
      char open = c == ')' ? '(' : c == ']' ? '[' : '{';
      if (brackets_.empty()) fail(std::string("多余的右括号 '") + c + "'", pos_);
      if (brackets_.back().c != open)
        fail(std::string("右括号 '") + c + "' 与左括号 '" + brackets_.back().c + "' 不匹配", pos_);
      brackets_.pop_back();
    }
    emit_op(1);
  }
  void emit_op(std::size_t len) {
    emit(TokenType::op, pos_, pos_ + len);
    pos_ += len;
  }

  std::string_view s_;
  // Treats the whole text as if it stood inside brackets, without a bracket to close.
  bool enclosed_;
  std::size_t pos_ = 0;
  int line_ = 1;
  std::size_t line_start_ = 0;
  int token_line_ = 1;
  std::size_t token_line_start_ = 0;
  bool at_line_start_ = true;
  // An open bracket and where it stands, for the message when it is never closed.
  struct Bracket {
    char c;
    int line, column;
  };
  std::vector<Bracket> brackets_;
  std::vector<Token> out_;
};

// Counts at most count hex digits from i and stops early at the end of the text, so a short result
// means an incomplete escape.
std::size_t hex_run(std::string_view s, std::size_t i, std::size_t count) {
  std::size_t n = 0;
  while (n < count && i + n < s.size() && is_hex_digit(static_cast<unsigned char>(s[i + n]))) ++n;
  return n;
}

}  // namespace

std::vector<Token> tokenize(std::string_view text, bool enclosed) { return Lexer(text, enclosed).run(); }

// Checks that the escapes are well formed without decoding them or changing the token. Faults are
// reported at the start of the token, not at the escape.
void check_string_body(const Token& token) {
  std::string_view b = token.body;
  // Comes before the raw exit because the ASCII rule holds for raw bytes as well.
  if (token.bytes) {
    for (unsigned char ch : b)
      if (ch >= 0x80) syntax_error_at("bytes 字面量只能包含 ASCII 字符", token.line, token.column);
  }
  if (token.raw) return;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i] != '\\' || i + 1 >= b.size()) continue;
    // Stepping onto the escaped character keeps a doubled backslash together: its second half
    // cannot start another escape.
    char e = b[++i];
    std::size_t need = e == 'x' ? 2 : token.bytes ? 0 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (need > 0) {
      if (hex_run(b, i + 1, need) != need)
        syntax_error_at(std::string("字符串中的 \\") + e + " 转义不完整", token.line, token.column);
      // The hex_run test has already proved eight digits, so the value fits an unsigned long and
      // can be compared with the highest Unicode code point.
      if (e == 'U' && std::strtoul(std::string(b.substr(i + 1, 8)).c_str(), nullptr, 16) > 0x10FFFF)
        syntax_error_at("字符串中有无效的 Unicode 字符", token.line, token.column);
      i += need;
    } else if (e == 'N' && !token.bytes) {
      // With i on the N, the brace must follow at i + 1, and a closing brace at i + 2 means an
      // empty name. What stands between the braces is not looked up.
      auto close = b.find('}', i);
      if (i + 1 >= b.size() || b[i + 1] != '{' || close == std::string_view::npos || close == i + 2)
        syntax_error_at("字符串中的 \\N 转义格式错误", token.line, token.column);
      i = close;
    }
  }
}

}  // namespace halvane::frameworks::technical::syntax
