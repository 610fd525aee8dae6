// The parsed request as the HTTP frame's own files see it, and the few text
// rules they share (header names compare case-insensitively, targets and
// queries are percent-decoded). Route files see only web/http.h.
#pragma once
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvane::web::detail {

bool same_name(std::string_view a, std::string_view b);
// %XX escapes decoded; a malformed escape stays as it is.
std::string percent_decode(std::string_view text, bool plus_is_space);
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

struct RawRequest {
  std::string method;
  std::string target;
  std::string path;  // decoded
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  const std::string* find(std::string_view name) const {
    for (const auto& [key, value] : headers)
      if (same_name(key, name)) return &value;
    return nullptr;
  }
  std::string value(std::string_view name) const {
    const std::string* found = find(name);
    return found ? *found : std::string();
  }
  size_t count(std::string_view name) const {
    return static_cast<size_t>(std::count_if(headers.begin(), headers.end(),
                                             [&](const auto& h) { return same_name(h.first, name); }));
  }
};

}  // namespace halvane::web::detail
