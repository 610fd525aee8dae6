// The full expression syntax tree of a formula text, before any of the
// language's own checks. The parser accepts every construct of the general
// expression grammar the language is drawn from, including the ones the
// language refuses (attributes, subscripts, lambdas, comprehensions, strings,
// ...), so that limits are measured and faults reported over the same tree for
// every text: a refused construct is a tree node whose kind is refused later,
// not a syntax error.
//
// Internal to the formula files; callers use formula.h.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::frameworks::technical::syntax {

enum class Kind : std::uint8_t {
  Expression, Constant, Name, Load, Store, Call, UnaryOp, BinOp, BoolOp, Compare, IfExp,
  // operator nodes
  Add, Sub, Mult, Div, FloorDiv, Mod, Pow, MatMult, BitAnd, BitOr, BitXor, LShift, RShift,
  UAdd, USub, Not, Invert, And, Or, Eq, NotEq, Lt, LtE, Gt, GtE, In, NotIn, Is, IsNot,
  // constructs outside the language
  Attribute, Subscript, Slice, Starred, List, Tuple, Set, Dict, keyword, NamedExpr, Lambda,
  arguments, arg, ListComp, SetComp, DictComp, GeneratorExp, comprehension, Await, Yield,
  YieldFrom, JoinedStr, FormattedValue,
};

// The kind word of refusal messages ("Pow", "Attribute", "keyword", ...).
std::string_view kind_name(Kind kind);
bool is_operator(Kind kind);  // operator nodes carry no position

enum class Literal : std::uint8_t { none, boolean, integer, real, complex, string, bytes, ellipsis };

// One node. Children are stored in the order a breadth-first visit takes them:
//   Expression {body}            BinOp {left, op, right}       UnaryOp {op, operand}
//   BoolOp {op, values...}       Compare {left, ops..., comparators...}
//   IfExp {test, body, orelse}   Call {func, args..., keywords...}
//   Name / Attribute / Starred / List / Tuple / Subscript end with their context node,
//   and the remaining constructs keep their fields in declaration order.
struct Node {
  Kind kind = Kind::Expression;
  Literal literal = Literal::none;  // Constant only
  bool boolean = false;
  std::uint64_t integer = 0;        // saturates at UINT64_MAX
  double real = 0.0;
  std::string text;                 // Name id, keyword / arg name
  std::vector<std::int32_t> children;
  int line = 0;                     // 0: no position (operators, contexts, root)
  int column = 0;                   // UTF-8 bytes from the start of the line
};

// Every node is stored after its children, so one forward pass sees children first.
struct Tree {
  std::vector<Node> nodes;
  std::int32_t root = -1;
  const Node& at(std::int32_t i) const { return nodes[static_cast<std::size_t>(i)]; }
};

// Parses `text` as one expression. Any text outside the grammar raises
// FormulaError("syntax_error", <description>) without position fields: the
// Chinese description names the line and column in its text instead. Never
// recurses without bound: nesting is limited by a bracket depth and a budget.
Tree parse_syntax(std::string_view text);

// Nodes of the tree, operator and context nodes included, and its depth (a
// lone node has depth 1).
std::size_t node_count(const Tree& tree);
int tree_depth(const Tree& tree);

}  // namespace halvane::frameworks::technical::syntax
