// The composite runtime's shared state: construction (live records that were
// active go back to draft), the record lookup and event log every job uses,
// the exchange ports it keeps (public ones per source, live ones per account
// and credential version), and the stop requests that pause, deletion and the
// kill switch raise before they wait for the runtime lock. The jobs themselves
// live beside it: composite_cycle.cpp (signals to orders),
// composite_lifecycle.cpp (create, update, pause, resume, delete) and
// composite_live_controls.cpp (live gates, probe, reconcile, kill switch).
#include "local/composites/composite_runtime.h"

#include "common/crypto.h"
#include "common/errors.h"
#include "common/text.h"
#include "exchanges/factory.h"
#include "local/composites/composite_runtime_parts.h"

namespace halvane::local::composites {

using runtime_parts::is_live;

namespace {

constexpr const char* kMissingStores = "实盘母策略缺少持久化订单或盈亏账本";

}  // namespace

// ---- identifiers -------------------------------------------------------------

std::string position_key(const std::string& symbol) {
  // Example: "xyz-gold/usdc:usdc" is upper-cased, loses ":USDC", splits into XYZ-GOLD and USDC,
  // and comes back as "XYZ:GOLD".
  std::string s = ascii_upper(trim(symbol));
  auto slash = s.find('/');
  // A symbol without a slash is only trimmed and upper-cased, so "XYZ:GOLD" maps to itself and
  // meets the result of the prefix rule below.
  if (slash == std::string::npos) return s;
  // Only a colon after the slash is cut off as a suffix; one before it belongs to the base and
  // stays.
  auto colon = s.rfind(':');
  if (colon != std::string::npos && colon > slash) s = s.substr(0, colon);
  slash = s.find('/');
  std::string base = s.substr(0, slash), quote = s.substr(slash + 1);
  // The K is dropped for these names only, so a base such as KAVA keeps its own first letter. Only
  // the name changes; no price or quantity is scaled here.
  for (const char* kilo : {"BONK", "DOGS", "LUNC", "PEPE", "SHIB", "FLOKI", "NEIRO"})
    if (base == std::string("K") + kilo) base = kilo;
  // The prefixes are tested before the quote is rewritten, because a prefixed base returns without
  // a quote. Other USDC pairs become USDT so both quotes give the same key.
  if (quote == "USDC") {
    for (const char* prefix : {"XYZ-", "PARA-"}) {
      std::string p = prefix;
      if (base.rfind(p, 0) == 0) return p.substr(0, p.size() - 1) + ":" + base.substr(p.size());
    }
    quote = "USDT";
  }
  return base + "/" + quote;
}

std::string composite_client_order_id(const std::string& record_id, const std::string& cycle_id,
                                      const std::string& symbol) {
  // At most 3 + 8 + 1 + 12 = 24 characters. The symbol is hashed as given, so two spellings of one
  // market yield different ids.
  return "hv-" + record_id.substr(0, 8) + "-" + sha256_hex(cycle_id + ":" + symbol).substr(0, 12);
}

// ---- construction and helpers ------------------------------------------------

LocalCompositeRuntime::LocalCompositeRuntime(const std::string& path, CompositeRuntimeServices services,
                                             std::optional<core::Settings> settings)
    : repository_(path, services.clock ? services.clock : system_clock()), services_(std::move(services)) {
  if (!services_.events) throw ValueError("the composite runtime needs an event log");
  // The repository took its own fallback in the initialiser list. That relies on repository_ being
  // declared before services_, so the clock is read before the argument is moved from.
  if (!services_.clock) services_.clock = system_clock();
  if (!services_.exchange_factory)
    services_.exchange_factory = [](const std::string& id, const core::Settings& s,
                                    const exchanges::ExchangeOptions& o) { return exchanges::create_exchange(id, s, o); };
  settings_ = settings ? *settings : core::Settings{}.with([&](core::Settings& s) {
    s.mode = "local";
    s.db_path = path;
    s.live_trading_enabled = false;
  });
  // The loop walks a list already read from the store, so saving inside it doesn't disturb the
  // iteration. Paper records stay active, and a demoted record gets a new update time from save.
  for (auto record : repository_.list()) {
    if (!is_live(record) || record.status != "active") continue;
    record.status = "draft";
    repository_.save(record);
  }
}

CompositeStrategyRecord LocalCompositeRuntime::find(const std::string& identifier) {
  auto record = repository_.get(identifier);
  if (!record) throw KeyError(identifier);
  return *record;
}

void LocalCompositeRuntime::log(const std::string& type, const CompositeStrategyRecord& record, const Json& payload) {
  services_.events->append(type, payload, record.id);
}

core::ExchangePortPtr LocalCompositeRuntime::public_port(const std::string& exchange_id,
                                                         const std::string& connector_id) {
  std::lock_guard lock(lock_);
  std::string key = exchange_id + ":" + connector_id;
  auto it = ports_.find(key);
  if (it != ports_.end()) return it->second;
  exchanges::ExchangeOptions options;
  options.connector_id = connector_id;
  options.live_enabled = false;
  // The factory call is evaluated before ports_[key], so a factory that throws leaves no empty
  // entry for the next lookup to return.
  return ports_[key] = services_.exchange_factory(exchange_id, settings_, options);
}

core::ExchangePortPtr LocalCompositeRuntime::live_port(const CompositeStrategyRecord& record) {
  std::lock_guard lock(lock_);
  if (!services_.credentials || !record.account_ref) throw PermissionError("实盘执行缺少账户凭证引用");
  // The account is resolved on each call, before the cache is consulted, so an account that is no
  // longer valid is refused even when a port for it is already kept.
  auto [account, credentials] = services_.credentials->resolve(*record.account_ref);
  if (account.validation_status != "valid") throw PermissionError("实盘账户验证状态已失效");
  // The account's update time is part of the key: rotated credentials get a
  // fresh adapter.
  std::string key = "live:" + account.id + ":" + record.execution_route.market + ":" + format_iso(account.updated_at);
  auto it = ports_.find(key);
  if (it != ports_.end()) return it->second;
  exchanges::ExchangeOptions options;
  options.connector_id = record.execution_route.connector_id;
  options.credentials = credentials;
  options.sandbox = account.sandbox;
  options.live_enabled = true;
  options.market = record.execution_route.market;
  return ports_[key] = services_.exchange_factory(account.exchange, settings_, options);
}

void LocalCompositeRuntime::reset_exchange_connections() {
  std::lock_guard lock(lock_);
  // Clears public and live ports alike; the next lookup of each key builds its port again through
  // the factory.
  ports_.clear();
}

void LocalCompositeRuntime::require_live_stores() const {
  if (!services_.journal || !services_.ledger) throw PermissionError(kMissingStores);
}

core::ExecutionIntentRecord LocalCompositeRuntime::owned_intent(const CompositeStrategyRecord& record,
                                                                const std::string& client_order_id) {
  // The journal is dereferenced unchecked, so callers must have made sure it is set, as
  // require_live_stores does.
  auto intent = services_.journal->get(client_order_id);
  // An intent of another record gives the same KeyError as an unknown order id, so one composite
  // can't act on another's order.
  if (!intent || intent->bot_id != record.id) throw KeyError(client_order_id);
  return *intent;
}

void LocalCompositeRuntime::request_stop(const std::string& record_id) {
  // Uses its own mutex rather than lock_: a running cycle holds lock_, and a request that waited
  // for it would come too late to stop that cycle.
  std::lock_guard lock(stops_mutex_);
  // Requests are counted because they can overlap: with two raised, the first release leaves 1 and
  // the stop still stands.
  ++stops_[record_id];
}

void LocalCompositeRuntime::release_stop(const std::string& record_id) {
  std::lock_guard lock(stops_mutex_);
  // The entry is erased at zero because the checks test whether the key is present, not its count.
  if (--stops_[record_id] <= 0) stops_.erase(record_id);
}

bool LocalCompositeRuntime::stop_requested(const CompositeStrategyRecord& record) {
  // A kill request stops live records only; a paper record goes on to the check of its own stops.
  if (kill_requests_.load() > 0 && is_live(record)) return true;
  std::lock_guard lock(stops_mutex_);
  // A stop names the record by its id or its local_id.
  return stops_.contains(record.id) || stops_.contains(record.local_id);
}

bool LocalCompositeRuntime::stop_pending(const std::string& identifier) {
  // No record is looked up here, so during a kill request the answer is true for any identifier,
  // even that of a paper record.
  if (kill_requests_.load() > 0) return true;
  std::lock_guard lock(stops_mutex_);
  return stops_.contains(identifier);
}

}  // namespace halvane::local::composites
