// Recursive-descent parser over the token list. Prefix operators (`not`, signs)
// are collected in loops, binary levels share one precedence-climbing function,
// and every remaining recursion passes through a nesting budget, so no input of
// any length can exhaust the stack.
#include <algorithm>
#include <array>
#include <optional>

#include "common/text.h"
#include "frameworks/technical_indicators/formula_lexer.h"

namespace halvane::frameworks::technical::syntax {

namespace {

// Well above what any text of the length limit can reach through legitimate
// nesting (brackets stop at 200), low enough to keep the stack shallow.
constexpr int kNestingBudget = 1500;

struct Pos {
  int line = 0;
  int column = 0;
};

// A parsed subexpression: its node, and where its text begins including any
// parentheses around it (an enclosing construct starts there).
struct Parsed {
  // Index into Tree::nodes. In `(a + b) * c` the Add node sits at `a`, but start points at the
  // opening parenthesis, and the Mult node takes that place.
  std::int32_t node;
  Pos start;
};

// The lexer gives keywords the same token type as identifiers, so code that wants a real name has
// to ask here. True, False and None count as keywords too, which makes `x.None` a syntax error.
bool is_keyword(std::string_view s) {
  static constexpr std::array<std::string_view, 35> kKeywords = {
      "False", "None",   "True",  "and",  "as",       "assert", "async",  "await",    "break",
      "class", "continue", "def", "del",  "elif",     "else",   "except", "finally",  "for",
      "from",  "global", "if",    "import", "in",     "is",     "lambda", "nonlocal", "not",
      "or",    "pass",   "raise", "return", "try",    "while",  "with",   "yield"};
  for (auto k : kKeywords) if (k == s) return true;
  return false;
}

// Each grammar method starts at the current token, consumes what it recognises and appends nodes
// to the shared tree, children before their parent. From the loosest binding to the tightest, the
// calls run expression, disjunction, conjunction, inversion, comparison, binary, factor, power,
// primary, atom. Failure leaves through fail(), so no method returns a partial result.
class Parser {
 public:
  // `nesting` is the depth already used by an enclosing parser. It is 0 for a whole formula and
  // the outer count for an expression inside a formatted string.
  Parser(std::vector<Token> tokens, Tree& tree, int nesting)
      : toks_(std::move(tokens)), t_(tree), nesting_(nesting) {}

  std::int32_t eval_input() {
    Parsed e = expressions();
    while (cur().type == TokenType::newline) ++i_;
    // Newline tokens are skipped only after the expression, so a second logical line ends up here
    // as an error.
    if (cur().type != TokenType::end) fail();
    return make(Kind::Expression, {}, {e.node});
  }

  // The expression inside a formatted string's placeholder.
  std::int32_t embedded() {
    Parsed e = star_expressions();
    // The text was tokenized as if inside brackets, so there are no newline tokens to skip and
    // whatever remains is a stray token.
    if (cur().type != TokenType::end) fail();
    return e.node;
  }

 private:
  // ---- token access -------------------------------------------------------------
  const Token& cur() const { return toks_[i_]; }
  // Clamped to the final `end` token, so lookahead near the end of the text reads `end` and not
  // past the vector.
  const Token& ahead(std::size_t k) const { return toks_[std::min(i_ + k, toks_.size() - 1)]; }
  static bool is_op(const Token& t, std::string_view s) { return t.type == TokenType::op && t.text == s; }
  static bool is_kw(const Token& t, std::string_view s) { return t.type == TokenType::name && t.text == s; }
  bool op(std::string_view s) const { return is_op(cur(), s); }
  bool kw(std::string_view s) const { return is_kw(cur(), s); }
  // The position moves only on a match, so callers can try alternatives one after another without
  // backing up.
  bool accept_op(std::string_view s) {
    if (!op(s)) return false;
    ++i_;
    return true;
  }
  bool accept_kw(std::string_view s) {
    if (!kw(s)) return false;
    ++i_;
    return true;
  }
  void expect_op(std::string_view s) {
    if (!accept_op(s)) fail();
  }
  void expect_kw(std::string_view s) {
    if (!accept_kw(s)) fail();
  }
  bool plain_name() const { return cur().type == TokenType::name && !is_keyword(cur().text); }
  // Tells a trailing comma from one with another item behind it: in `(yield a,)` the token after
  // the comma is `)`, so the tuple stops there.
  bool at_closer() const {
    const Token& t = cur();
    return t.type == TokenType::end || t.type == TokenType::newline || is_op(t, ")") || is_op(t, "]") ||
           is_op(t, "}");
  }
  // `async` counts only when `for` follows directly. Both tokens are left in place for
  // comprehension_clauses.
  bool comprehension_ahead() const { return kw("for") || (kw("async") && is_kw(ahead(1), "for")); }
  Pos here() const { return {cur().line, cur().column}; }
  // Reports the place of the current token, so a check that should point at a particular token has
  // to run before that token is consumed.
  [[noreturn]] void fail(const char* message = "语法错误") const { syntax_error_at(message, cur().line, cur().column); }

  // ---- node construction ------------------------------------------------------------
  std::int32_t make(Kind kind, Pos pos, std::vector<std::int32_t> children) {
    Node n;
    n.kind = kind;
    n.line = pos.line;
    n.column = pos.column;
    n.children = std::move(children);
    t_.nodes.push_back(std::move(n));
    // Nodes are referred to by index because push_back may move the vector. A reference into
    // t_.nodes must not be kept across another make(). Since children exist first, a child's index
    // is lower than its parent's, which node_count and tree_depth rely on.
    return static_cast<std::int32_t>(t_.nodes.size() - 1);
  }
  std::int32_t leaf(Kind kind) { return make(kind, {}, {}); }
  // Constructs with an expression context (Load / Store) as their last child.
  std::int32_t with_context(Kind kind, Pos pos, std::vector<std::int32_t> children) {
    // Contexts begin as Load, because the parser learns only later whether an expression is a
    // target. store_context then rewrites this last child, so nothing may be appended after it.
    children.push_back(leaf(Kind::Load));
    return make(kind, pos, std::move(children));
  }
  std::int32_t name_node(const Token& t) {
    std::int32_t n = with_context(Kind::Name, {t.line, t.column}, {});
    // The token's text is a view into the source, so the node takes its own copy and can outlive
    // it.
    t_.nodes[static_cast<std::size_t>(n)].text = std::string(t.text);
    return n;
  }
  std::int32_t constant(Literal literal, Pos pos) {
    std::int32_t n = make(Kind::Constant, pos, {});
    t_.nodes[static_cast<std::size_t>(n)].literal = literal;
    return n;
  }

  // Every recursion that the text can drive passes through here.
  struct Nest {
    explicit Nest(Parser& p) : p_(p) {
      if (++p_.nesting_ > kNestingBudget) p_.fail("公式括号或调用嵌套过深");
    }
    ~Nest() { --p_.nesting_; }
    Parser& p_;
  };

  // ---- expressions ----------------------------------------------------------------------

  // `item, item` is a tuple (a trailing comma allowed).
  Parsed tuple_of(Parsed (Parser::*item)()) {
    Parsed first = (this->*item)();
    if (!op(",")) return first;
    std::vector<std::int32_t> elts{first.node};
    while (accept_op(",")) {
      if (at_closer()) break;
      elts.push_back((this->*item)().node);
    }
    return {with_context(Kind::Tuple, first.start, std::move(elts)), first.start};
  }

  // `*x` is starred; anything else is an `item`.
  Parsed starred_or(Parsed (Parser::*item)()) {
    if (!op("*")) return (this->*item)();
    Pos p = here();
    ++i_;
    // The operand is parsed at the bitwise level, so in `*a < b` the star covers only `a` and the
    // `<` is left to the caller.
    return {with_context(Kind::Starred, p, {bitwise_or().node}), p};
  }

  // Top level: `a, b` is a tuple.
  Parsed expressions() { return tuple_of(&Parser::expression); }
  Parsed star_expression() { return starred_or(&Parser::expression); }
  Parsed star_expressions() { return tuple_of(&Parser::star_expression); }

  Parsed named_expression() {
    // Two tokens decide, before anything is consumed. A target such as `a.b` or `True` does not
    // match, is parsed as an ordinary expression and then meets the `:=` check below.
    if (plain_name() && is_op(ahead(1), ":=")) {
      // This reference stays valid after i_ moves on, because toks_ is not changed after
      // construction.
      const Token& name = cur();
      std::int32_t target = name_node(name);
      t_.nodes[static_cast<std::size_t>(t_.at(target).children.back())].kind = Kind::Store;
      i_ += 2;
      // The value is a plain expression, so `a := b := 1` does not chain; the inner assignment
      // needs its own parentheses.
      Parsed value = expression();
      Pos p{name.line, name.column};
      return {make(Kind::NamedExpr, p, {target, value.node}), p};
    }
    Parsed e = expression();
    if (op(":=")) fail("这里不能使用赋值表达式");
    return e;
  }

  Parsed star_named_expression() { return starred_or(&Parser::named_expression); }

  Parsed expression() {
    // Covers the recursion through brackets, lambda bodies and the `else` branch, as in `a if b
    // else c if d else e`, which nests to the right.
    Nest nest(*this);
    if (kw("lambda")) return lambdef();
    Parsed body = disjunction();
    if (!accept_kw("if")) return body;
    Parsed test = disjunction();
    expect_kw("else");
    Parsed orelse = expression();
    // Children are in the order test, body, else, unlike the text: `x if c else y` gives {c, x,
    // y}.
    return {make(Kind::IfExp, body.start, {test.node, body.node, orelse.node}), body.start};
  }

  // A run of one word becomes a single flat node: `a and b and c` gives one BoolOp with children
  // {And, a, b, c}, so a long chain does not deepen the tree.
  Parsed bool_chain(std::string_view word, Kind op_kind, Parsed (Parser::*operand)()) {
    Parsed first = (this->*operand)();
    if (!kw(word)) return first;
    std::vector<std::int32_t> children{leaf(op_kind), first.node};
    while (accept_kw(word)) children.push_back((this->*operand)().node);
    return {make(Kind::BoolOp, first.start, std::move(children)), first.start};
  }
  Parsed disjunction() { return bool_chain("or", Kind::Or, &Parser::conjunction); }
  Parsed conjunction() { return bool_chain("and", Kind::And, &Parser::inversion); }

  Parsed inversion() {
    std::vector<Pos> nots;
    while (kw("not")) {
      nots.push_back(here());
      ++i_;
    }
    Parsed e = comparison();
    // Wrapped from the last `not` to the first, so the one nearest the operand is innermost and
    // each node keeps its own position.
    for (auto it = nots.rbegin(); it != nots.rend(); ++it) e = {make(Kind::UnaryOp, *it, {leaf(Kind::Not), e.node}), *it};
    return e;
  }

  // Consumes the operator it returns. On nullopt nothing has been consumed.
  std::optional<Kind> comparison_operator() {
    static constexpr std::pair<std::string_view, Kind> kOps[] = {
        {"==", Kind::Eq}, {"!=", Kind::NotEq}, {"<", Kind::Lt}, {"<=", Kind::LtE}, {">", Kind::Gt}, {">=", Kind::GtE}};
    for (auto [text, kind] : kOps)
      if (accept_op(text)) return kind;
    if (accept_kw("in")) return Kind::In;
    // A lone `not` after an operand is no comparison, so both words are checked before either is
    // taken.
    if (kw("not") && is_kw(ahead(1), "in")) {
      i_ += 2;
      return Kind::NotIn;
    }
    if (accept_kw("is")) return accept_kw("not") ? Kind::IsNot : Kind::Is;
    return std::nullopt;
  }

  // Chained comparisons share one node: the left operand, then the operators, then the other
  // operands. `a < b <= c` gives {a, Lt, LtE, b, c}, so 5 children mean (5 - 1) / 2 = 2 operators.
  Parsed comparison() {
    Parsed left = bitwise_or();
    std::vector<std::int32_t> ops, comparators;
    while (auto k = comparison_operator()) {
      ops.push_back(leaf(*k));
      comparators.push_back(bitwise_or().node);
    }
    if (ops.empty()) return left;
    std::vector<std::int32_t> children{left.node};
    children.insert(children.end(), ops.begin(), ops.end());
    children.insert(children.end(), comparators.begin(), comparators.end());
    return {make(Kind::Compare, left.start, std::move(children)), left.start};
  }

  // Binary operator levels, loosest first; all left-associative.
  static constexpr int kBinaryLevels = 6;
  // Only looks; binary() consumes the operator. Shorter rows are padded with empty entries, which
  // the loop skips. Whole token texts are compared, so `**` does not match `*`.
  std::optional<Kind> binary_operator(int level) const {
    static constexpr std::pair<std::string_view, Kind> kLevels[kBinaryLevels][5] = {
        {{"|", Kind::BitOr}},
        {{"^", Kind::BitXor}},
        {{"&", Kind::BitAnd}},
        {{"<<", Kind::LShift}, {">>", Kind::RShift}},
        {{"+", Kind::Add}, {"-", Kind::Sub}},
        {{"*", Kind::Mult}, {"/", Kind::Div}, {"//", Kind::FloorDiv}, {"%", Kind::Mod}, {"@", Kind::MatMult}},
    };
    for (auto [text, kind] : kLevels[level])
      if (!text.empty() && op(text)) return kind;
    return std::nullopt;
  }

  // Recurses only from one level to the next tighter one, at most kBinaryLevels deep, so it needs
  // no Nest of its own.
  Parsed binary(int level) {
    if (level == kBinaryLevels) return factor();
    Parsed left = binary(level + 1);
    while (auto k = binary_operator(level)) {
      ++i_;
      Parsed right = binary(level + 1);
      // The result becomes the left operand of the next round, so `a - b - c` groups as `(a - b) -
      // c`. The start stays at the first operand.
      left = {make(Kind::BinOp, left.start, {left.node, leaf(*k), right.node}), left.start};
    }
    return left;
  }
  Parsed bitwise_or() { return binary(0); }

  // Signs are gathered before power() runs, so they bind more loosely than `**`: `-a ** b` negates
  // the whole power. They are applied in reverse, so the sign nearest the operand is innermost.
  Parsed factor() {
    std::vector<std::pair<Kind, Pos>> signs;
    while (op("+") || op("-") || op("~")) {
      Kind k = op("+") ? Kind::UAdd : op("-") ? Kind::USub : Kind::Invert;
      signs.emplace_back(k, here());
      ++i_;
    }
    Parsed e = power();
    for (auto it = signs.rbegin(); it != signs.rend(); ++it)
      e = {make(Kind::UnaryOp, it->second, {leaf(it->first), e.node}), it->second};
    return e;
  }

  Parsed power() {
    // The exponent comes back here through factor(), so a long `a ** b ** c ...` is real recursion
    // and has to use the budget.
    Nest nest(*this);
    Parsed base = await_primary();
    if (!accept_op("**")) return base;
    // Parsing the exponent as a factor allows a sign, as in `a ** -b`, and makes the operator
    // right-associative: `2 ** 3 ** 2` is 2 ** 9 = 512.
    Parsed exponent = factor();
    return {make(Kind::BinOp, base.start, {base.node, leaf(Kind::Pow), exponent.node}), base.start};
  }

  Parsed await_primary() {
    if (!kw("await")) return primary();
    Pos p = here();
    ++i_;
    // The operand is a primary, so `await f(x) ** 2` awaits the call first, and a second `await`
    // directly after the first is rejected by atom().
    return {make(Kind::Await, p, {primary().node}), p};
  }

  // Postfix parts are applied in a loop, left to right: `a.b(c)[d]` wraps `a` three times. Only
  // the node changes; the start stays at `a`. The stack does not grow with the chain, but the tree
  // does.
  Parsed primary() {
    Parsed a = atom();
    while (true) {
      if (accept_op(".")) {
        if (!plain_name()) fail();
        std::string attr(cur().text);
        ++i_;
        a.node = with_context(Kind::Attribute, a.start, {a.node});
        t_.nodes[static_cast<std::size_t>(a.node)].text = std::move(attr);
      } else if (op("(")) {
        a.node = call(a);
      } else if (op("[")) {
        a.node = subscript(a);
      } else {
        return a;
      }
    }
  }

  // Children are the function, then positional and starred arguments, then keywords. In `f(x=1,
  // *a)` the starred argument therefore comes before the keyword, although it was written later.
  std::int32_t call(Parsed func) {
    // Kept because a lone generator argument takes the call's own parentheses, so its node is
    // placed here.
    Pos paren = here();
    ++i_;
    std::vector<std::int32_t> args, keywords;
    bool after_keyword = false, after_unpacking = false;
    while (!accept_op(")")) {
      if (op("*")) {
        if (after_unpacking) fail("* 参数不能写在 ** 参数之后");
        Pos p = here();
        ++i_;
        args.push_back(with_context(Kind::Starred, p, {expression().node}));
      } else if (op("**")) {
        Pos p = here();
        ++i_;
        // No text is set on this node. That is how `**mapping` differs from a named argument,
        // whose name is stored as text.
        keywords.push_back(make(Kind::keyword, p, {expression().node}));
        after_keyword = after_unpacking = true;
      } else if (cur().type == TokenType::name && is_op(ahead(1), "=")) {
        if (is_keyword(cur().text)) fail();
        Pos p = here();
        std::string arg(cur().text);
        i_ += 2;
        keywords.push_back(make(Kind::keyword, p, {expression().node}));
        t_.nodes[static_cast<std::size_t>(keywords.back())].text = std::move(arg);
        after_keyword = true;
      } else {
        Parsed e = named_expression();
        if (op("=")) fail("表达式中不能赋值，是否想写 \"==\"？");
        if (comprehension_ahead()) {
          // A bare generator must be the only argument. The closing parenthesis has to follow its
          // clauses directly, so even a trailing comma is refused.
          if (!args.empty() || !keywords.empty()) fail("生成器表达式必须加括号");
          std::vector<std::int32_t> children{e.node};
          comprehension_clauses(children);
          if (!accept_op(")")) fail("生成器表达式必须加括号");
          return make(Kind::Call, func.start, {func.node, make(Kind::GeneratorExp, paren, std::move(children))});
        }
        // after_keyword is also set by `**`, so this covers a positional argument behind either
        // form.
        if (after_keyword) fail("位置参数不能写在关键字参数之后");
        args.push_back(e.node);
      }
      // After a comma the loop condition tests for `)` again, which permits one trailing comma.
      // Without a comma the call has to close.
      if (!accept_op(",")) {
        expect_op(")");
        break;
      }
    }
    std::vector<std::int32_t> children{func.node};
    children.insert(children.end(), args.begin(), args.end());
    children.insert(children.end(), keywords.begin(), keywords.end());
    return make(Kind::Call, func.start, std::move(children));
  }

  // One index is stored as it is; a comma makes a tuple, so `a[1]` holds a constant and `a[1,]` a
  // tuple of one. An empty `a[]` fails in slice_item.
  std::int32_t subscript(Parsed value) {
    ++i_;
    Parsed first = slice_item();
    std::int32_t index = first.node;
    if (op(",")) {
      std::vector<std::int32_t> elts{first.node};
      while (accept_op(",")) {
        if (op("]")) break;
        elts.push_back(slice_item().node);
      }
      index = with_context(Kind::Tuple, first.start, std::move(elts));
    }
    expect_op("]");
    return with_context(Kind::Subscript, value.start, {value.node, index});
  }

  Parsed slice_item() {
    Pos p = here();
    if (accept_op("*")) return {with_context(Kind::Starred, p, {expression().node}), p};
    std::vector<std::int32_t> parts;
    if (!op(":")) {
      Parsed lower = named_expression();
      // No colon means an ordinary index, returned without a Slice node.
      if (!op(":")) return lower;
      parts.push_back(lower.node);
    }
    ++i_;
    // A bound is missing when one of these follows the colon, so `a[:]` and `a[::]` parse to a
    // Slice without children.
    auto bound_ends = [this] { return op(":") || op("]") || op(","); };
    if (!bound_ends()) parts.push_back(expression().node);
    if (accept_op(":") && !op("]") && !op(",")) parts.push_back(expression().node);
    // Only bounds that were written become children: `a[1:]` and `a[:1]` both give one child, so
    // the count does not tell which bound it is.
    return {make(Kind::Slice, p, std::move(parts)), p};
  }

  // ---- atoms ---------------------------------------------------------------------------

  Parsed atom() {
    const Token& t = cur();
    Pos p{t.line, t.column};
    switch (t.type) {
      case TokenType::name: {
        if (t.text == "True" || t.text == "False") {
          std::int32_t n = constant(Literal::boolean, p);
          t_.nodes[static_cast<std::size_t>(n)].boolean = t.text == "True";
          ++i_;
          return {n, p};
        }
        if (t.text == "None") {
          ++i_;
          return {constant(Literal::none, p), p};
        }
        // True, False and None are handled above; another keyword cannot begin an operand here.
        if (is_keyword(t.text)) fail();
        ++i_;
        return {name_node(t), p};
      }
      case TokenType::number: {
        std::int32_t n = constant(t.literal, p);
        // Taken after the node was appended, and no node is added while it is in use.
        Node& node = t_.nodes[static_cast<std::size_t>(n)];
        node.integer = t.integer;
        node.real = t.real;
        ++i_;
        return {n, p};
      }
      case TokenType::string:
        return {strings(), p};
      case TokenType::op:
        if (t.text == "(") return paren();
        if (t.text == "[") return list_display();
        if (t.text == "{") return brace_display();
        if (t.text == "...") {
          ++i_;
          return {constant(Literal::ellipsis, p), p};
        }
        fail();
      default:
        fail();
    }
  }

  // Parentheses add no node: `(a)` returns the node of `a` with the start moved to the bracket.
  // They matter for `()`, tuples, generators and `yield`, which is accepted only here.
  Parsed paren() {
    Pos p = here();
    ++i_;
    if (accept_op(")")) return {with_context(Kind::Tuple, p, {}), p};
    if (kw("yield")) {
      std::int32_t y = yield_expression();
      expect_op(")");
      return {y, p};
    }
    // Recorded before parsing, because a star forbids both a comprehension and a lone element:
    // `(*a,)` is a tuple, `(*a)` an error.
    bool starred = op("*");
    Parsed first = star_named_expression();
    if (!starred && comprehension_ahead()) return {comprehension(Kind::GeneratorExp, p, {first.node}, ")"), p};
    if (op(",")) return {with_context(Kind::Tuple, p, elements(first.node, ")")), p};
    if (starred) fail("这里不能使用 * 表达式");
    expect_op(")");
    return {first.node, p};
  }

  std::int32_t yield_expression() {
    Pos p = here();
    ++i_;
    if (accept_kw("from")) return make(Kind::YieldFrom, p, {expression().node});
    // A closer right after `yield` means it carries no value.
    if (at_closer()) return make(Kind::Yield, p, {});
    return make(Kind::Yield, p, {star_expressions().node});
  }

  Parsed list_display() {
    Pos p = here();
    ++i_;
    if (accept_op("]")) return {with_context(Kind::List, p, {}), p};
    // With a star, `[*a for a in b]` skips the comprehension branch and then fails at `for` when
    // elements() expects the closer.
    bool starred = op("*");
    Parsed first = star_named_expression();
    if (!starred && comprehension_ahead()) return {comprehension(Kind::ListComp, p, {first.node}, "]"), p};
    return {with_context(Kind::List, p, elements(first.node, "]")), p};
  }

  // Whether this is a set or a dict shows only after the first element: a colon behind it makes it
  // a key. `{}` is a dict, and a leading `**` can only belong to a dict.
  Parsed brace_display() {
    Pos p = here();
    ++i_;
    if (accept_op("}")) return {make(Kind::Dict, p, {}), p};
    if (op("**")) return {dict_display(p, std::nullopt), p};
    bool starred = op("*");
    // An unparenthesised `x := 1` may be a set element but not a key, so `{x := 1: 2}` ends in an
    // error at the colon.
    bool bare_walrus = plain_name() && is_op(ahead(1), ":=");
    Parsed first = star_named_expression();
    if (op(":") && !starred && !bare_walrus) return {dict_display(p, first.node), p};
    if (!starred && comprehension_ahead()) return {comprehension(Kind::SetComp, p, {first.node}, "}"), p};
    return {make(Kind::Set, p, elements(first.node, "}")), p};
  }

  // The comprehension of a display whose leading children were parsed, up to
  // and including its closer.
  std::int32_t comprehension(Kind kind, Pos p, std::vector<std::int32_t> children, const char* closer) {
    comprehension_clauses(children);
    expect_op(closer);
    return make(kind, p, std::move(children));
  }

  // The elements of a display after its first, up to and including its closer
  // (a trailing comma allowed).
  std::vector<std::int32_t> elements(std::int32_t first, const char* closer) {
    std::vector<std::int32_t> elts{first};
    while (accept_op(",")) {
      if (op(closer)) break;
      elts.push_back(star_named_expression().node);
    }
    expect_op(closer);
    return elts;
  }

  // After "{": key/value items and `**mapping` items; `first_key` was parsed already.
  std::int32_t dict_display(Pos p, std::optional<std::int32_t> first_key) {
    std::vector<std::int32_t> keys, values;
    auto item = [&](std::optional<std::int32_t> key) {
      if (!key && accept_op("**")) {
        values.push_back(bitwise_or().node);
        return;
      }
      std::int32_t k = key ? *key : expression().node;
      expect_op(":");
      keys.push_back(k);
      values.push_back(expression().node);
    };
    item(first_key);
    // first_key guarantees that both vectors hold one entry here, and it keeps a comprehension
    // from following `**m`.
    if (first_key && comprehension_ahead()) return comprehension(Kind::DictComp, p, {keys.front(), values.front()}, "}");
    while (accept_op(",")) {
      if (op("}")) break;
      item(std::nullopt);
    }
    expect_op("}");
    std::vector<std::int32_t> children = keys;
    children.insert(children.end(), values.begin(), values.end());
    return make(Kind::Dict, p, std::move(children));
  }

  // ---- strings -----------------------------------------------------------------------

  // Adjacent literals form one constant, or one formatted string when any part is.
  std::int32_t strings() {
    Pos p = here();
    bool any_bytes = false, any_text = false, any_formatted = false;
    std::size_t first = i_;
    // The whole run is scanned first, because a later literal can decide the kind of the result:
    // in `"a" f"{x}"` only the second part is formatted.
    while (cur().type == TokenType::string) {
      (cur().bytes ? any_bytes : any_text) = true;
      any_formatted |= cur().formatted;
      ++i_;
    }
    if (any_bytes && any_text) fail("bytes 与普通字符串不能混写");
    if (!any_formatted) {
      for (std::size_t k = first; k < i_; ++k) check_string_body(toks_[k]);
      return constant(any_bytes ? Literal::bytes : Literal::string, p);
    }
    std::vector<std::int32_t> values;
    // Shared by the whole run, so text on both sides of a literal boundary merges: `"a" f"b{x}"
    // "c"` gives a constant, a FormattedValue and a constant.
    bool pending_text = false;
    for (std::size_t k = first; k < i_; ++k) {
      const Token& t = toks_[k];
      if (!t.formatted) {
        check_string_body(t);
        pending_text |= !t.body.empty();
      } else {
        formatted_parts(t.body, t.raw, 0, false, values, pending_text);
      }
    }
    flush_text(values, pending_text);
    return make(Kind::JoinedStr, p, std::move(values));
  }

  // Turns the text seen since the last placeholder into one constant. The constant records only
  // that text was there, not its characters.
  void flush_text(std::vector<std::int32_t>& values, bool& pending_text) {
    if (pending_text) values.push_back(constant(Literal::string, {}));
    pending_text = false;
  }

  // Splits the body of a formatted string (or of a format specification when
  // `in_spec`) into text and placeholders. Returns where it stopped.
  std::size_t formatted_parts(std::string_view b, bool raw, int level, bool in_spec, std::vector<std::int32_t>& values,
                              bool& pending_text) {
    std::size_t i = 0;
    while (i < b.size()) {
      char c = b[i];
      if (c == '\\' && !raw && i + 1 < b.size()) {
        // The braces of `\N{...}` belong to the escape, so the scan jumps past the closing one and
        // does not open a placeholder.
        if (b[i + 1] == 'N' && i + 2 < b.size() && b[i + 2] == '{') {
          auto close = b.find('}', i);
          if (close == std::string_view::npos) fail("字符串中的 \\N 转义格式错误");
          i = close + 1;
        } else {
          i += b[i + 1] == '{' || b[i + 1] == '}' ? 1 : 2;  // a brace keeps its meaning after a backslash
        }
        pending_text = true;
      } else if (c == '{' && !in_spec && i + 1 < b.size() && b[i + 1] == '{') {
        pending_text = true;
        i += 2;
      } else if (c == '{') {
        i = placeholder(b, i, raw, level, values, pending_text);
      } else if (c == '}') {
        // The brace closes the placeholder that owns the specification. It is left unconsumed for
        // placeholder() to check.
        if (in_spec) return i;
        if (i + 1 >= b.size() || b[i + 1] != '}') fail("f-string 中不能有单独的 '}'");
        pending_text = true;
        i += 2;
      } else {
        pending_text = true;
        ++i;
      }
    }
    if (in_spec) fail("f-string 缺少 '}'");
    return i;
  }

  // `{expression[=][!conversion][:spec]}` starting at b[open]; returns the index after "}".
  std::size_t placeholder(std::string_view b, std::size_t open, bool raw, int level, std::vector<std::int32_t>& values,
                          bool& pending_text) {
    // Level 0 is a placeholder in the string, level 1 one inside its format specification; a
    // further one inside that is refused.
    if (level >= 2) fail("f-string 表达式嵌套过深");
    std::size_t i = expression_end(b, open + 1);
    std::string_view expr = b.substr(open + 1, i - open - 1);
    if (trim(expr).empty()) fail("f-string 中不能有空表达式");
    if (i < b.size() && b[i] == '=') {
      // In `a{x=}` this joins the text already pending, so `a` and `x=` become one constant before
      // the value.
      pending_text = true;  // the expression text and "=" are written out
      ++i;
      while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\f')) ++i;
    }
    if (i < b.size() && b[i] == '!') {
      if (i + 1 >= b.size() || std::string_view("sra").find(b[i + 1]) == std::string_view::npos)
        fail("f-string 转换字符无效");
      i += 2;
    }
    std::vector<std::int32_t> children{embedded_expression(expr)};
    if (i < b.size() && b[i] == ':') {
      std::vector<std::int32_t> spec_values;
      bool spec_text = false;
      // The call returns an offset within the substring, so i + 1 is added back. For `{x:.2f}` the
      // colon is at 2, the substring `.2f}` stops at 3, and i becomes 2 + 1 + 3 = 6, the closing
      // brace.
      i = i + 1 + formatted_parts(b.substr(i + 1), raw, level + 1, true, spec_values, spec_text);
      flush_text(spec_values, spec_text);
      children.push_back(make(Kind::JoinedStr, {}, std::move(spec_values)));
    }
    if (i >= b.size() || b[i] != '}') fail("f-string 缺少 '}'");
    // Earlier text has to go in before the value, or the parts would be out of order.
    flush_text(values, pending_text);
    values.push_back(make(Kind::FormattedValue, {}, std::move(children)));
    return i + 1;
  }

  // End of a placeholder's expression: the first "!", ":", "=" or "}" outside
  // brackets and quotes that is not part of "!=", "==", "<=" or ">=".
  std::size_t expression_end(std::string_view b, std::size_t i) const {
    int depth = 0;
    for (; i < b.size(); ++i) {
      char c = b[i];
      if (c == '\\') fail("f-string 表达式中不能有反斜杠");
      if (c == '#') fail("f-string 表达式中不能有 '#'");
      if (c == '\'' || c == '"') {
        bool triple = i + 2 < b.size() && b[i + 1] == c && b[i + 2] == c;
        // Quoted text is skipped whole, so a colon or brace inside it does not end the expression.
        // i lands on the last closing quote and the loop steps past it.
        std::size_t close = b.find(triple ? std::string(3, c) : std::string(1, c), i + (triple ? 3 : 1));
        if (close == std::string_view::npos) fail("f-string 中的字符串缺少结束引号");
        i = close + (triple ? 2 : 0);
        continue;
      }
      if (c == '(' || c == '[' || c == '{') { ++depth; continue; }
      // Brackets are only counted, not matched by type; the tokenizer checks their balance when
      // the expression is parsed.
      if ((c == ')' || c == ']' || c == '}') && depth > 0) { --depth; continue; }
      // Inside brackets the end characters have their normal meaning, as with the colon in
      // `{a[1:2]}` or the `=` in `{f(k=1)}`.
      if (depth > 0) continue;
      if (c == ')' || c == ']') fail("f-string 中有多余的右括号");
      // The pair is skipped as one operator. `:=` is not among them, so `{x:=5}` is the expression
      // `x` with the specification `=5`.
      bool two_char = i + 1 < b.size() && b[i + 1] == '=' && (c == '!' || c == '=' || c == '<' || c == '>');
      if (two_char) { ++i; continue; }
      if (c == '!' || c == ':' || c == '=' || c == '}') return i;
    }
    fail("f-string 缺少 '}'");
  }

  std::int32_t embedded_expression(std::string_view text) {
    // The inner parser appends to the same tree, so its node indexes are valid in the outer one.
    // It starts from the current nesting, so strings within strings draw on one budget.
    Parser inner(tokenize(text, true), t_, nesting_);
    Nest nest(inner);
    return inner.embedded();
  }

  // ---- comprehensions, targets, lambdas -----------------------------------------------

  void comprehension_clauses(std::vector<std::int32_t>& out) {
    while (comprehension_ahead()) {
      accept_kw("async");
      ++i_;
      std::vector<std::int32_t> children{star_targets()};
      expect_kw("in");
      // A disjunction stops before `if`, so the word starts a filter here and not a conditional
      // expression.
      children.push_back(disjunction().node);
      while (accept_kw("if")) children.push_back(disjunction().node);
      out.push_back(make(Kind::comprehension, {}, std::move(children)));
    }
  }

  std::int32_t star_targets() {
    Parsed first = star_target();
    if (!op(",")) return first.node;
    std::vector<std::int32_t> elts{first.node};
    while (accept_op(",")) {
      // Allows the trailing comma of `for a, in b`, where `in` comes instead of another target.
      if (kw("in")) break;
      elts.push_back(star_target().node);
    }
    std::int32_t tuple = with_context(Kind::Tuple, first.start, std::move(elts));
    store_context(tuple);
    return tuple;
  }

  Parsed star_target() {
    Nest nest(*this);
    if (op("*")) {
      Pos p = here();
      ++i_;
      Parsed inner = star_target();
      std::int32_t n = with_context(Kind::Starred, p, {inner.node});
      store_context(n);
      return {n, p};
    }
    // Targets are parsed as primaries because a full expression would take `x in y` as a
    // comparison and swallow the `in`.
    Parsed t = primary();
    assignable(t.node);
    return t;
  }

  // A loop target must be a name, attribute, subscript, or a tuple / list /
  // starred of those; its contexts become Store.
  void assignable(std::int32_t root) {
    std::vector<std::int32_t> todo{root};
    while (!todo.empty()) {
      std::int32_t n = todo.back();
      todo.pop_back();
      const Node& node = t_.at(n);
      switch (node.kind) {
        case Kind::Name:
        case Kind::Attribute:
        case Kind::Subscript:
          // Only the outer node becomes Store: in `for a[i] in b`, both `a` and `i` are still read
          // and keep Load.
          break;
        case Kind::Tuple:
        case Kind::List:
        case Kind::Starred:
          // The last child is the context leaf, not a target, so it is left out.
          todo.insert(todo.end(), node.children.begin(), node.children.end() - 1);
          break;
        default:
          fail("不能给表达式赋值");
      }
      store_context(n);
    }
  }
  void store_context(std::int32_t n) { t_.nodes[static_cast<std::size_t>(t_.at(n).children.back())].kind = Kind::Store; }

  Parsed lambdef() {
    Pos p = here();
    ++i_;
    std::vector<std::int32_t> posonly, args, kwonly, kw_defaults, defaults;
    std::optional<std::int32_t> vararg, kwarg;
    bool after_star = false, bare_star = false, slash = false;
    // Callers check plain_name() first; the current token is taken as the name without another
    // test.
    auto arg_node = [this] {
      std::int32_t a = make(Kind::arg, here(), {});
      t_.nodes[static_cast<std::size_t>(a)].text = std::string(cur().text);
      ++i_;
      return a;
    };
    while (!op(":")) {
      if (accept_op("/")) {
        // `/` may appear once, before any `*`, and needs at least one parameter ahead of it. The
        // parameters so far then become positional-only.
        if (after_star || args.empty() || slash) fail();
        slash = true;
        posonly.insert(posonly.end(), args.begin(), args.end());
        args.clear();
      } else if (accept_op("*")) {
        if (after_star) fail();
        after_star = true;
        if (plain_name()) vararg = arg_node();
        else bare_star = true;
      } else if (accept_op("**")) {
        if (!plain_name()) fail();
        kwarg = arg_node();
      } else if (plain_name()) {
        std::int32_t a = arg_node();
        std::optional<std::int32_t> def;
        if (accept_op("=")) def = expression().node;
        // After `*` or `*name`, defaults may be left out in any order, so only earlier parameters
        // are checked for a missing default behind a given one.
        if (after_star) {
          kwonly.push_back(a);
          if (def) kw_defaults.push_back(*def);
        } else {
          // The list is not reset at `/`, so the rule spans both groups: `lambda a=1, /, b: b` is
          // rejected.
          if (def) defaults.push_back(*def);
          else if (!defaults.empty()) fail("无默认值的参数不能写在有默认值的参数之后");
          args.push_back(a);
        }
      } else {
        fail();
      }
      // `**name` has to come last. One comma may follow it, but after that only the colon is
      // accepted.
      if (!accept_op(",") || kwarg) break;
    }
    if (bare_star && kwonly.empty()) fail("单独的 * 之后必须有命名参数");
    expect_op(":");
    // The order is positional parameters, `*name`, keyword-only ones and their defaults, `**name`,
    // then positional defaults. `lambda a, b=1, *c, d=2, **e: 0` gives {a, b, c, d, 2, e, 1}.
    std::vector<std::int32_t> children = posonly;
    children.insert(children.end(), args.begin(), args.end());
    if (vararg) children.push_back(*vararg);
    children.insert(children.end(), kwonly.begin(), kwonly.end());
    children.insert(children.end(), kw_defaults.begin(), kw_defaults.end());
    if (kwarg) children.push_back(*kwarg);
    children.insert(children.end(), defaults.begin(), defaults.end());
    std::int32_t arguments = make(Kind::arguments, {}, std::move(children));
    Parsed body = expression();
    return {make(Kind::Lambda, p, {arguments, body.node}), p};
  }

  // Fixed after construction, which keeps token references valid while parsing. The last entry is
  // the `end` token.
  std::vector<Token> toks_;
  Tree& t_;
  // Moves on only past a token already recognised as something other than `end`, so cur() needs no
  // bounds check.
  std::size_t i_ = 0;
  int nesting_;
};

// Line breaks as "\n" only, the way source text is read.
std::string normalize_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both `\r\n` and a lone `\r` become one `\n`, so the result is never longer than the input:
    // `a\r\nb` shrinks from 4 bytes to 3.
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// The enumerator's value indexes the table without a bounds check, so the names must follow the
// order of Kind. A new kind needs its name at the same place.
std::string_view kind_name(Kind kind) {
  static constexpr std::string_view kNames[] = {
      "Expression", "Constant", "Name", "Load", "Store", "Call", "UnaryOp", "BinOp", "BoolOp", "Compare", "IfExp",
      "Add", "Sub", "Mult", "Div", "FloorDiv", "Mod", "Pow", "MatMult", "BitAnd", "BitOr", "BitXor", "LShift",
      "RShift", "UAdd", "USub", "Not", "Invert", "And", "Or", "Eq", "NotEq", "Lt", "LtE", "Gt", "GtE", "In",
      "NotIn", "Is", "IsNot", "Attribute", "Subscript", "Slice", "Starred", "List", "Tuple", "Set", "Dict",
      "keyword", "NamedExpr", "Lambda", "arguments", "arg", "ListComp", "SetComp", "DictComp", "GeneratorExp",
      "comprehension", "Await", "Yield", "YieldFrom", "JoinedStr", "FormattedValue"};
  return kNames[static_cast<std::size_t>(kind)];
}

// Relies on the operator kinds standing together in Kind, from Add to IsNot. A kind inserted
// between them counts as an operator.
bool is_operator(Kind kind) { return kind >= Kind::Add && kind <= Kind::IsNot; }

// Counts the nodes below the root, itself included, in one forward pass. This works because
// children have lower indexes, so their sizes are final when the parent is reached. `a+1` gives 6:
// Load, Name, Constant, Add, BinOp, Expression.
std::size_t node_count(const Tree& tree) {
  std::vector<std::size_t> size(tree.nodes.size(), 1);
  for (std::size_t i = 0; i < tree.nodes.size(); ++i)
    for (auto c : tree.nodes[i].children) size[i] += size[static_cast<std::size_t>(c)];
  return size[static_cast<std::size_t>(tree.root)];
}

// Levels on the longest path from the root, using the same child-first order. A leaf is 1, so
// `a+1` gives 4: Expression, BinOp, Name, Load.
int tree_depth(const Tree& tree) {
  std::vector<int> depth(tree.nodes.size(), 1);
  for (std::size_t i = 0; i < tree.nodes.size(); ++i)
    for (auto c : tree.nodes[i].children) depth[i] = std::max(depth[i], 1 + depth[static_cast<std::size_t>(c)]);
  return depth[static_cast<std::size_t>(tree.root)];
}

Tree parse_syntax(std::string_view text) {
  // These checks run before tokenizing, because the tokenizer expects text without NUL.
  if (text.find('\0') != std::string_view::npos) syntax_error("公式不能包含空字符");
  if (!is_valid_utf8(text)) syntax_error("公式不是有效的 UTF-8 文本");
  // The tokens hold views into this string, so it has to live until parsing ends. The finished
  // tree keeps its own copies of names.
  std::string source = normalize_line_breaks(text);
  Tree tree;
  Parser parser(tokenize(source), tree, 0);
  tree.root = parser.eval_input();
  return tree;
}

}  // namespace halvane::frameworks::technical::syntax
