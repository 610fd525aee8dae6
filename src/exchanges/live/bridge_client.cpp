/*
 * Turns typed exchange operations into JSON requests for the Node.js helper and hands its JSON
 * answers back. The constructor only builds the command line, environment and opening arguments;
 * the first call() makes BridgeProcess start the helper. The operations go through call(), which
 * also watches for the opening reply of a newly started helper and refreshes the cached
 * capabilities and markets from it. Those two caches are the shared state, guarded by a recursive
 * mutex because the methods filling them hold it while calling call().
 */
#include "exchanges/live/bridge_client.h"

#include <cstring>
#include <unistd.h>

extern char** environ;

namespace halvane::exchanges::live {
namespace {

// A key missing from the object counts as false, and so does everything when `has` is no object,
// which is what call() passes when the opening reply lacks "has".
ClientCapabilities read_capabilities(const Json& has) {
  auto flag = [&has](const char* name) { return has.is_object() && has.value(name, false) == true; };
  ClientCapabilities c;
  c.fetch_ohlcv = flag("fetchOHLCV");
  c.create_order = flag("createOrder");
  c.fetch_positions = flag("fetchPositions");
  c.fetch_order = flag("fetchOrder");
  c.set_position_mode = flag("setPositionMode");
  c.set_margin_mode = flag("setMarginMode");
  c.set_leverage = flag("setLeverage");
  c.sandbox = flag("sandbox");
  return c;
}

// The '=' test demands the whole name: "PATH" matches "PATH=/bin" but not "PATHEXT=x". Reading
// entry[n] stays in bounds because an equal strncmp proves that the entry has at least n
// characters.
bool has_prefix(const char* entry, const char* name) {
  std::size_t n = std::strlen(name);
  return std::strncmp(entry, name, n) == 0 && entry[n] == '=';
}

// Without a price the request still carries the "price" key, with null as its value.
Json optional_price(std::optional<double> price) { return price ? Json(*price) : Json(nullptr); }

}  // namespace

// Works as an allow list: a variable reaches the helper only if it is named here, so a new setting
// that the helper needs must be added to one of the lists.
std::vector<std::string> bridge_environment(bool with_proxy_variables, const std::string& ca_bundle) {
  static const char* kept[] = {"PATH", "HOME", "LANG", "LC_ALL", "LC_CTYPE", "TZ", "TMPDIR"};
  static const char* certificates[] = {"SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS"};
  static const char* proxies[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    bool keep = false;
    for (const char* name : kept) keep = keep || has_prefix(*entry, name);
    // With a bundle, inherited certificate variables are dropped, so the SSL_CERT_FILE appended
    // below is the only one in the result.
    for (const char* name : certificates) keep = keep || (ca_bundle.empty() && has_prefix(*entry, name));
    for (const char* name : proxies) keep = keep || (with_proxy_variables && has_prefix(*entry, name));
    if (keep) out.emplace_back(*entry);
  }
  if (!ca_bundle.empty()) out.push_back("SSL_CERT_FILE=" + ca_bundle);
  return out;
}

BridgeClient::BridgeClient(BridgeClientOptions options) {
  BridgeCommand command;
  // With a bundle, Node.js takes its roots from OpenSSL's store, which reads
  // SSL_CERT_FILE: the bundle replaces the built-in roots, as for the program's
  // own requests, instead of adding to them.
  command.argv = {options.node, options.script};
  // Node.js options must stand before the script, giving {node, --use-openssl-ca, script}; after
  // the script the flag would become an argument of the script.
  if (!options.ca_bundle.empty()) command.argv.insert(command.argv.begin() + 1, "--use-openssl-ca");
  command.env = bridge_environment(options.proxy_mode == "system", options.ca_bundle);
  // For the default library time-out of 10000 ms the derived deadline is 2 * 10000 + 5000 = 25000
  // ms.
  command.call_deadline = options.call_deadline.count() > 0
                              ? options.call_deadline
                              : std::chrono::milliseconds(2 * options.library_timeout_ms + 5000);
  Json proxy = {{"mode", options.proxy_mode}};
  // A proxy URL given in another mode is not passed on.
  if (options.proxy_mode == "custom" && options.proxy_url) proxy["url"] = *options.proxy_url;
  Json open_args = {{"exchange", options.exchange},   {"market", options.market},
                    {"sandbox", options.sandbox},     {"proxy", proxy},
                    {"api_base", options.api_base},   {"timeout_ms", options.library_timeout_ms},
                    {"credentials", std::move(options.credentials)}};
  process_ = std::make_unique<BridgeProcess>(std::move(command), std::move(open_args));
}

Json BridgeClient::call(const std::string& op, const Json& args) {
  // Held across the whole request, so a second thread waits here until the running call has
  // finished.
  std::lock_guard lock(mutex_);
  // Stays null unless this call started a helper, which is how the caches learn that they are out
  // of date.
  Json opened;
  Json result = process_->call(op, args, &opened);
  if (!opened.is_null()) {
    // A new helper: what the old one knew is gone with it.
    capabilities_ = read_capabilities(opened.contains("has") ? opened["has"] : Json());
    markets_.reset();
  }
  return result;
}

// On a fresh client the capability cache is empty, so asking for it sends a request and thereby
// starts the helper.
void BridgeClient::open() { capabilities(); }

ClientCapabilities BridgeClient::capabilities() {
  std::lock_guard lock(mutex_);
  if (!capabilities_) {
    // If this request starts the helper, call() has already filled capabilities_ from the opening
    // reply, and the answer to "has" is then ignored.
    Json has = call("has", Json::object());
    if (!capabilities_) capabilities_ = read_capabilities(has);  // unless a new helper's opening reply told
  }
  return *capabilities_;
}

Json BridgeClient::load_markets() {
  std::lock_guard lock(mutex_);
  if (!markets_) {
    Json markets = call("load_markets", Json::object());
    // Stored after call() has returned, because call() clears markets_ when it starts a new
    // helper.
    markets_ = std::move(markets);
  }
  return *markets_;
}

Json BridgeClient::market(const std::string& symbol) { return call("market", {{"symbol", symbol}}); }

Json BridgeClient::amount_to_precision(const std::string& symbol, double amount) {
  return call("amount_to_precision", {{"symbol", symbol}, {"amount", amount}});
}

Json BridgeClient::fetch_ticker(const std::string& symbol) { return call("fetch_ticker", {{"symbol", symbol}}); }

Json BridgeClient::fetch_balance() { return call("fetch_balance", Json::object()); }

Json BridgeClient::fetch_positions(const std::optional<std::vector<std::string>>& symbols) {
  // No list is sent as null and an empty list as [], so the helper can tell the two apart.
  return call("fetch_positions", {{"symbols", symbols ? Json(*symbols) : Json(nullptr)}});
}

void BridgeClient::set_position_mode(bool hedged, const std::string& symbol) {
  call("set_position_mode", {{"hedged", hedged}, {"symbol", symbol}});
}

void BridgeClient::set_margin_mode(const std::string& margin_mode, const std::string& symbol, const Json& params) {
  call("set_margin_mode", {{"margin_mode", margin_mode}, {"symbol", symbol}, {"params", params}});
}

void BridgeClient::set_leverage(int leverage, const std::string& symbol, const Json& params) {
  call("set_leverage", {{"leverage", leverage}, {"symbol", symbol}, {"params", params}});
}

Json BridgeClient::create_order(const std::string& symbol, const std::string& type, const std::string& side,
                                double amount, std::optional<double> price, const Json& params) {
  return call("create_order", {{"symbol", symbol}, {"type", type}, {"side", side}, {"amount", amount},
                               {"price", optional_price(price)}, {"params", params}});
}

Json BridgeClient::fetch_order(const std::string& lookup_id, const std::string& symbol, const Json& params) {
  return call("fetch_order", {{"lookup_id", lookup_id}, {"symbol", symbol}, {"params", params}});
}

Json BridgeClient::fetch_ohlcv(const std::string& symbol, const std::string& timeframe, int limit) {
  return call("fetch_ohlcv", {{"symbol", symbol}, {"timeframe", timeframe}, {"limit", limit}});
}

void BridgeClient::check_required_credentials() { call("check_required_credentials", Json::object()); }

// Anything but a JSON true, such as null or a string, counts as not approved.
bool BridgeClient::signer_approved() { return call("signer_approved", Json::object()) == true; }

}  // namespace halvane::exchanges::live
