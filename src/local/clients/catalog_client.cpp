/*
 * Serves the strategy list from a cache, from the remote catalog or, when that is disabled or
 * fails, from the built-in presets. A fetch walks the remote pages under limits on time, pages,
 * bytes and candidates, then normalises and merges what it collected; any exception on the way
 * discards the partial result. The outcome, remote or built-in, is cached under the mutex and is
 * what get_strategy searches. validate_parameters works apart from that state: it checks a
 * caller's overrides against the schema carried by one strategy.
 */
#include "local/clients/catalog_client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "common/numbers.h"
#include "common/text.h"
#include "local/clients/catalog_builtin.h"

namespace halvane::local {

namespace {

// Given to the request function as its body limit and tested again on the returned body, so the
// bound does not rest on the transport alone.
constexpr std::size_t kMaxPageBytes = 2000000;
// Bounds the total the remote side claims, which decides whether the page loop goes on;
// max_candidates separately bounds what is actually received.
constexpr std::int64_t kMaxDeclaredTotal = 10000;
// Query keys this client sets itself. They are removed from the configured URL's query so that
// each appears once in the page URL.
const char* const kFilterKeys[] = {"limit", "offset", "status", "runtime", "framework"};

// A transport-independent failure of the remote contract; always ends in the built-in list.
class CatalogFailure : public RuntimeError { using RuntimeError::RuntimeError; };

// Returns -1 for a character that is no hex digit, which query_decode uses to leave a bad escape
// untouched.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query component: "+" is a blank, bad escapes stay as written.
std::string query_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // For "%2F" the digits give 2 * 16 + 15 = 47, the character "/". The index then skips both
      // digits, so they are not copied as text as well.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits on "&" and ";" and keeps the pairs in their order. A piece without "=" or with an empty
// value is dropped. Filter keys are compared after decoding, so "%6Cimit=5" is recognised as limit
// and removed too.
std::vector<std::pair<std::string, std::string>> kept_query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  // The last piece sets end to the query's size and start to one past it, which ends the loop. For
  // "a=1&" a final empty piece is looked at and dropped.
  while (start <= query.size() && !query.empty()) {
    size_t end = query.find_first_of("&;", start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    // The first "=" separates key and value, so "a=b=c" gives the value "b=c".
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      std::string key = query_decode(pair.substr(0, eq));
      std::string value = query_decode(pair.substr(eq + 1));
      bool filter = std::find(std::begin(kFilterKeys), std::end(kFilterKeys), key) != std::end(kFilterKeys);
      if (!value.empty() && !filter) pairs.emplace_back(std::move(key), std::move(value));
    }
    start = end + 1;
  }
  return pairs;
}

// A colon inside the host means an IPv6 address, which needs brackets to stay distinct from the
// port: host ::1 with port 8080 becomes [::1]:8080.
std::string netloc_of(const UrlParts& parts) {
  bool ipv6 = parts.host.find(':') != std::string::npos;
  std::string host = ipv6 ? "[" + parts.host + "]" : parts.host;
  return parts.has_port ? host + ":" + parts.port : host;
}

// A pagination number: an integer, a whole float or integer text, within a range
// that converts safely; anything else breaks the contract.
std::int64_t pagination_number(const Json& payload, const char* key, std::int64_t fallback) {
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return fallback;
  auto invalid = [] { return CatalogFailure("Catalog pagination contract is invalid"); };
  constexpr double kLimit = 1e15;
  if (it->is_number_integer()) {
    // Unsigned values are tested first: one above the signed range would come out of the signed
    // conversion as a wrong, possibly negative number.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(kLimit)) throw invalid();
    std::int64_t v = it->get<std::int64_t>();
    if (v > kLimit || v < -kLimit) throw invalid();
    return v;
  }
  if (it->is_number_float()) {
    double v = it->get<double>();
    // Finiteness and range are settled before the cast below, which is undefined for a value an
    // int64 cannot hold. 20.0 passes, 20.5 is refused.
    if (!std::isfinite(v) || std::fabs(v) > kLimit || v != std::trunc(v)) throw invalid();
    return static_cast<std::int64_t>(v);
  }
  if (it->is_string()) {
    auto v = parse_strict_int64(trim(it->get<std::string>()));
    if (!v || *v > kLimit || *v < -kLimit) throw invalid();
    return *v;
  }
  // Reached by booleans, arrays and objects.
  throw invalid();
}

// Scheme, host and port, without path, query or user information, as the base of the detail and
// research links. An unusable URL gives empty text, and the links are then bare paths.
std::string origin_of(const std::string& url) {
  auto parts = split_url(url);
  if (!parts || parts->host.empty()) return "";
  return parts->scheme + "://" + netloc_of(*parts);
}

}  // namespace

std::string catalog_source_label(const std::string& catalog_url) {
  auto parts = split_url(catalog_url);
  if (!parts || parts->host.empty()) return "已配置 Catalog";
  // Host names do not depend on case, so the comparisons use a lowered copy; the fallback label
  // keeps the host as split_url returned it.
  std::string host = ascii_lower(parts->host);
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return "本机 Catalog";
  std::string domain = kMakerCatalogDomain;
  // The leading dot makes this a true subdomain test: a host that merely ends in the same letters
  // does not match.
  if (host == domain || (host.size() > domain.size() && host.ends_with("." + domain))) return "Halvane 官网";
  return parts->host;
}

std::string catalog_page_url(const std::string& catalog_url, std::int64_t offset) {
  auto parts = split_url(catalog_url);
  if (!parts || parts->host.empty() || (parts->scheme != "http" && parts->scheme != "https"))
    throw CatalogFailure("Catalog URL is invalid");
  // With a configured query of "key=1&limit=5" and offset 100 the result is key=1, followed by
  // framework, runtime, status, limit=100 and offset=100; the configured limit is gone.
  auto pairs = kept_query_pairs(parts->query);
  pairs.emplace_back("framework", "technical-indicators");
  pairs.emplace_back("runtime", "local");
  pairs.emplace_back("status", "paper_ready");
  pairs.emplace_back("limit", "100");
  pairs.emplace_back("offset", std::to_string(offset));
  std::string userinfo = parts->has_userinfo ? parts->userinfo + "@" : "";
  return parts->scheme + "://" + userinfo + netloc_of(*parts) + parts->path + "?" + build_query(pairs);
}

// Fills in a steady clock when none was given, so now() has something to call and changes of the
// wall clock cannot stretch or shorten the cache lifetime or the deadline.
LocalCatalogClient::LocalCatalogClient(CatalogClientOptions options) : options_(std::move(options)) {
  if (!options_.monotonic_seconds)
    options_.monotonic_seconds = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
}

// Page timeout, deadline and the count limits keep the defaults of CatalogClientOptions.
static CatalogClientOptions options_from(const LocalClientSettings& settings, RequestFunction request,
                                         double cache_seconds) {
  CatalogClientOptions options;
  options.catalog_enabled = settings.catalog_enabled;
  options.catalog_url = settings.catalog_url;
  options.request = std::move(request);
  options.cache_seconds = cache_seconds;
  return options;
}

LocalCatalogClient::LocalCatalogClient(const LocalClientSettings& settings, RequestFunction request, double cache_seconds)
    : LocalCatalogClient(options_from(settings, std::move(request), cache_seconds)) {}

double LocalCatalogClient::now() const { return options_.monotonic_seconds(); }

LocalCatalogResponse LocalCatalogClient::list_strategies(bool force) {
  // Held through the fetch as well, so concurrent callers wait for one fetch instead of each
  // starting their own.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  double started = now();
  // With a lifetime of 60 a response 59 seconds old is served and one 60 seconds old is replaced.
  // Forcing skips this read but still renews the cache below.
  if (!force && cached_ && started - cached_at_ < options_.cache_seconds) return *cached_;
  LocalCatalogResponse response;
  if (!options_.catalog_enabled) {
    response = builtin_response("已启用离线模式，显示 Runtime 内置基础模板。");
  } else {
    try {
      response = fetch_remote();
    } catch (const std::exception&) {
      response = builtin_response("暂时无法连接 " + catalog_source_label(options_.catalog_url) + "，已切换为内置基础模板。");
    }
  }
  // The fallback is cached like a remote answer, so after a failure the remote side is not tried
  // again until the lifetime ends or a caller forces it.
  cached_ = response;
  // Read again rather than reusing the start time, so a slow fetch does not use up part of the
  // lifetime.
  cached_at_ = now();
  return response;
}

LocalCatalogResponse LocalCatalogClient::fetch_remote() const {
  if (!options_.request) throw CatalogFailure("no request function");
  // Fixed once for all pages; the per-page timeout alone would let many slow pages add up.
  double deadline = now() + options_.deadline_seconds;
  std::vector<Json> candidates;
  std::string first_url;
  std::int64_t offset = 0;
  for (std::size_t page = 0;; ++page) {
    // Tested before the request, so with max_pages 100 a hundred pages are read and the need for
    // one more fails the fetch.
    if (page >= options_.max_pages) throw CatalogFailure("Catalog pagination exceeds the local safety limit");
    double remaining = deadline - now();
    if (remaining <= 0) throw CatalogFailure("Catalog fetch took too long");
    HttpRequest request;
    request.url = catalog_page_url(options_.catalog_url, offset);
    request.headers = {{"Accept", "application/json"}, {"User-Agent", "halvane-local"}};
    request.max_body_bytes = kMaxPageBytes;
    if (first_url.empty()) first_url = request.url;
    // Near the deadline the page gets only what is left: after 28 of 30 seconds the timeout is 2
    // seconds, not 4.
    HttpResponse response = options_.request(request, std::min(options_.page_timeout_seconds, remaining));
    if (response.status >= 400) throw CatalogFailure("Catalog answered with an error status");
    if (response.body.size() > kMaxPageBytes) throw CatalogFailure("Catalog response is too large");
    Json payload = parse_json(response.body);
    if (!payload.is_object() || !payload.contains("items") || !payload["items"].is_array())
      throw CatalogFailure("Catalog response contract is invalid");
    const Json& items = payload["items"];
    // Compared before the items are appended, so the collection never grows past the limit.
    if (candidates.size() + items.size() > options_.max_candidates)
      throw CatalogFailure("Catalog strategy count exceeds the local safety limit");
    for (const auto& item : items) candidates.push_back(item);

    // Without a declared total the number collected so far stands in for it, so a first page of
    // 100 items gives next 100 and total 100, and the loop ends.
    std::int64_t total = std::max<std::int64_t>(
        0, pagination_number(payload, "total", static_cast<std::int64_t>(candidates.size())));
    std::int64_t returned_offset = std::max<std::int64_t>(0, pagination_number(payload, "offset", offset));
    // At least 1, so a zero or negative limit cannot hold the offset still.
    std::int64_t returned_limit = std::max<std::int64_t>(1, pagination_number(payload, "limit", 100));
    if (total > kMaxDeclaredTotal) throw CatalogFailure("Catalog strategy count exceeds the local safety limit");
    // Uses the offset and limit the answer reports. For a total of 250 in pages of 100 the steps
    // are 100, 200 and 300, and 300 ends the loop.
    std::int64_t next = returned_offset + std::max<std::int64_t>(static_cast<std::int64_t>(items.size()), returned_limit);
    // The test against the current offset stops a remote side that keeps reporting the same or an
    // earlier offset, which would otherwise be asked for the same page again.
    if (items.empty() || next <= offset || next >= total) break;
    offset = next;
  }

  std::string origin = origin_of(options_.catalog_url);
  std::vector<LocalCatalogStrategy> items;
  std::map<std::pair<std::string, std::string>, size_t> position;
  for (const auto& candidate : candidates) {
    auto item = normalize_catalog_item(candidate, origin);
    if (!item) continue;
    // The key copies slug and version before the item is moved. A repeated pair replaces the
    // earlier item but keeps its place in the list, so the stored indexes stay right.
    auto [it, fresh] = position.emplace(std::make_pair(item->slug, item->version), items.size());
    if (fresh) items.push_back(std::move(*item));
    else items[it->second] = std::move(*item);
  }
  // An answer with nothing usable counts as a failure, so the user sees the built-in presets
  // instead of an empty list.
  if (items.empty()) throw CatalogFailure("Catalog returned no compatible strategies");
  LocalCatalogResponse out;
  out.source = "halvane_catalog";
  out.source_url = first_url;
  out.message = "已从 " + catalog_source_label(options_.catalog_url) + " 读取 " + std::to_string(items.size()) +
                " 个可运行量价策略。";
  // Must come before the move on the next line, which leaves items without its content.
  out.child_templates = available_child_templates(items);
  out.items = std::move(items);
  return out;
}

// Runs the built-in candidates through the same normalisation; their links still use the
// configured catalog's origin.
LocalCatalogResponse LocalCatalogClient::builtin_response(const std::string& message) const {
  std::string origin = origin_of(options_.catalog_url);
  LocalCatalogResponse out;
  out.source = "offline_fallback";
  out.source_url = options_.catalog_url;
  out.message = message;
  for (const auto& candidate : builtin_catalog_candidates())
    if (auto item = normalize_catalog_item(candidate, origin)) out.items.push_back(std::move(*item));
  out.child_templates = available_child_templates(out.items);
  return out;
}

// Searches a copy of the cached or freshly read list. Without a version the first item with the
// slug is returned; with one, a mismatch is reported as a changed version rather than as an
// unknown strategy.
LocalCatalogStrategy LocalCatalogClient::get_strategy(const std::string& slug, const std::optional<std::string>& version) {
  LocalCatalogResponse response = list_strategies(false);
  for (const auto& item : response.items) {
    if (item.slug != slug) continue;
    if (version && *version != item.version) throw ValueError("策略版本已变更，请刷新模板后重试");
    return item;
  }
  throw ValueError("策略不属于当前可运行的量价策略列表");
}

Json LocalCatalogClient::validate_parameters(const LocalCatalogStrategy& item, const Json& overrides) const {
  // Null stands for no overrides; any other value that is not an object is refused.
  Json given = overrides.is_null() ? Json::object() : overrides;
  if (!given.is_object()) throw TypeError("策略参数必须是对象");
  // Unknown names are gathered and sorted, so one message names them all in a stable order.
  std::vector<std::string> unknown;
  for (auto it = given.begin(); it != given.end(); ++it) {
    bool known = std::any_of(item.parameter_schema.begin(), item.parameter_schema.end(),
                             [&](const auto& p) { return p.id == it.key(); });
    if (!known) unknown.push_back(it.key());
  }
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    throw ValueError("不支持的策略参数：" + join(unknown, ", "));
  }
  // Starts from the strategy's own values, so the result is complete even when few or no overrides
  // are given.
  Json values = item.parameters;
  for (const auto& p : item.parameter_schema) {
    auto it = given.find(p.id);
    if (it == given.end()) continue;
    const Json& v = *it;
    if (p.value_type == "boolean") {
      if (!v.is_boolean()) throw ValueError(p.label + " 必须是布尔值");
      values[p.id] = v;
      continue;
    }
    if (p.value_type == "string" || p.value_type == "choice") {
      if (!v.is_string()) throw ValueError(p.label + " 必须是文本");
      if (p.value_type == "choice" && std::find(p.options.begin(), p.options.end(), v.get<std::string>()) == p.options.end())
        throw ValueError(p.label + " 不是可用选项");
      values[p.id] = v;
      continue;
    }
    // Tested by itself because a JSON boolean is not a number here and gets its own message.
    if (v.is_boolean()) throw TypeError(p.label + " 必须是数值");
    std::optional<double> number;
    // Numeric text is accepted, so " 20 " and 20 give the same result.
    if (v.is_number()) number = v.get<double>();
    else if (v.is_string()) number = parse_strict_double(trim(v.get<std::string>()));
    // Not finite is not a number: NaN would pass every bound check below.
    if (!number || !std::isfinite(*number)) throw ValueError(p.label + " 格式不正确");
    bool integer = p.value_type == "integer";
    if (integer && *number != std::trunc(*number)) throw ValueError(p.label + " 格式不正确");
    // Both bounds are inclusive: a minimum of 2 lets 2 through.
    if (p.minimum && *number < *p.minimum) throw ValueError(p.label + " 不能小于 " + format_short(*p.minimum));
    if (p.maximum && *number > *p.maximum) throw ValueError(p.label + " 不能大于 " + format_short(*p.maximum));
    // Bounded now, so the conversion to an integer is safe; a schema without bounds gets one.
    if (integer && std::fabs(*number) > 9e15) throw ValueError(p.label + " 格式不正确");
    // Whole parameters are stored as JSON integers, so 20, 20.0 and "20" all end as 20.
    values[p.id] = integer ? Json(static_cast<std::int64_t>(*number)) : Json(*number);
  }
  // A missing or non-numeric value counts as 0, so the strict comparisons below fail when both
  // values are absent.
  auto number_of = [&](const char* key) { return values.contains(key) && values[key].is_number() ? values[key].get<double>() : 0.0; };
  // Compared after the merge because each value can be within its own range and the pair still be
  // wrong: fast_period 60 against an unchanged slow_period 50 is refused.
  if (item.kind == "trend" && !(number_of("slow_period") > number_of("fast_period")))
    throw ValueError("慢速均线周期必须大于快速均线周期");
  // The loop looks only at overridden values; this comparison includes those kept from the
  // strategy.
  if (item.kind == "mean_reversion" && !(number_of("rsi_high") > number_of("rsi_low")))
    throw ValueError("超买阈值必须大于超卖阈值");
  return values;
}

}  // namespace halvane::local
