// JSON reading and the two writers whose bytes matter: the compact output line of
// the command line, and canonical JSON (the input of every content digest).
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace halvane {

// Object keys keep insertion order; where order is part of an output it is the
// order the record writes. Canonical JSON sorts keys itself.
using Json = nlohmann::ordered_json;

constexpr int kMaxJsonDepth = 200;
// Keys one object may hold. Every record, parameter map and stored document the
// program reads has far fewer; a wider object is refused rather than walked.
constexpr std::size_t kMaxJsonObjectKeys = 10000;

// Parses UTF-8 JSON text in one pass, in time linear in its length. Refuses
// invalid UTF-8, nesting deeper than max_depth, an object of more than
// kMaxJsonObjectKeys keys, a number beyond the largest double, and any text
// that is not JSON, with a JsonError that says where and what (never the bytes
// read). A repeated key keeps its first place and its last value. Integers
// stay integers (20 and 20.0 are different values): one that fits 64 bits is
// read as such (unsigned unless negative, so -0 is the integer 0), every other
// number as the correctly rounded double.
Json parse_json(std::string_view text, int max_depth = kMaxJsonDepth);

// As parse_json, but every non-integer number arrives as a string holding its
// original text ("0.030" stays "0.030"), for readers of exact decimals.
Json parse_json_keep_number_text(std::string_view text, int max_depth = kMaxJsonDepth);

// Takes the document apart leaf-first without allocating, leaving null.
// nlohmann's destructor allocates a work list as long as the widest container,
// and an allocation failure inside a destructor ends the process; documents
// built from outside input are released this way.
void release_json(Json& document) noexcept;

// Releases the document it guards when the scope ends, also while an
// allocation failure unwinds.
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(Json& document) : document_(document) {}
  ~ReleaseOnExit() { release_json(document_); }
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

 private:
  Json& document_;
};

// The writers refuse a NaN or infinity with a ValueError naming its place
// ("last_result.notional"): nothing non-finite reaches a store, an event or an
// answer, and the operation that computed it fails before it writes.
//
// Compact JSON: "," and ":" without blanks, keys in stored order, non-ASCII
// written as UTF-8, floats as format_float (Python's json.dumps layout).
std::string dump_compact(const Json& value);
// As dump_compact with keys sorted (by code point) at every level: stored
// payloads whose text must not depend on the order a producer built them in.
std::string dump_compact_sorted(const Json& value);
// Canonical JSON: keys sorted (by code point) at every level, no blanks, every
// non-ASCII character as \uXXXX (surrogate pairs above U+FFFF).
std::string dump_canonical(const Json& value);
// "sha256:" + hex SHA-256 of dump_canonical(value).
std::string canonical_digest(const Json& value);

// Python-style type name of a JSON value, for messages ("string", "number", ...).
std::string json_type_name(const Json& value);

}  // namespace halvane
