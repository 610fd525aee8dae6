// Settings, exchange accounts and the exchange network route.
#include <chrono>
#include <cmath>

#include "common/errors.h"
#include "common/time.h"
#include "core/ids.h"
#include "exchanges/factory.h"
#include "local/http/app.h"

namespace halvane::local::http {
namespace {

constexpr const char* kNotSavedMessage =
    "账户尚未保存：交易所只读验证未通过。请检查连接器、密钥字段、交易权限、IP 白名单和 Sandbox 设置。";
constexpr const char* kSavedMessage = "交易所只读验证未通过。请检查连接器、密钥字段、交易权限、IP 白名单和 Sandbox 设置。";
constexpr const char* kAccountMissing = "本地账户不存在";
// Kept apart from the missing-account text so that a failed read is not taken for an account that
// does not exist.
constexpr const char* kAccountStoreUnreadable = "无法读取本地账户存储；请检查状态目录中的 halvane.db 后重试";

// A path as one word of a POSIX shell command.
std::string shell_quote(const std::string& text) {
  // Text made only of these characters needs no quotes. Empty text does not count as plain:
  // unquoted, it would vanish from the command, so it becomes a pair of single quotes.
  const bool plain = !text.empty() && text.find_first_not_of(
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_@%+=:,./-") == std::string::npos;
  if (plain) return text;
  std::string quoted = "'";
  // A single quote cannot appear inside single quotes, so each one closes the string, stands in
  // double quotes and opens the string again: it's becomes 'it'"'"'s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return quoted + "'";
}

Json account_json(const core::TradingAccountRecord& account) { return core::TradingAccountRecord::schema().write(account); }

// The safe detail of a failed read-only check: never the venue's raw answer
// beyond a credential error's own message.
Json credential_detail(std::exception_ptr error, const std::string& exchange, bool saved) {
  // This general detail stands for every failure that is not a CredentialValidationError; the
  // message depends on whether the account was already stored.
  Json detail = {{"code", "credential_validation_failed"},
                 {"retryable", false},
                 {"message", saved ? kSavedMessage : kNotSavedMessage}};
  try {
    // Rethrowing is how the type behind an exception_ptr is found. The pointer must not be null;
    // both callers pass the exception they are handling. The catch-all below leaves the general
    // detail in place.
    std::rethrow_exception(error);
  } catch (const core::CredentialValidationError& e) {
    detail = {{"code", e.code()}, {"retryable", e.retryable()}, {"message", e.what()}};
  } catch (...) {
  }
  // Set after the try because the typed catch replaces the whole object and would lose keys added
  // earlier.
  detail["exchange"] = exchange;
  detail["account_saved"] = saved;
  return detail;
}

core::CredentialCheck check_credentials(LocalServices& services, const std::string& exchange,
                                        const std::optional<std::string>& connector,
                                        const core::ExchangeCredentials& credentials, bool sandbox) {
  exchanges::ExchangeOptions options;
  options.connector_id = connector;
  options.credentials = credentials;
  options.sandbox = sandbox;
  // The option stays off even when the settings have live trading enabled, since the check only
  // calls validate_credentials.
  options.live_enabled = false;
  options.market = "linear_perpetual";
  core::CredentialCheck check = services.routed_factory(exchange, services.settings, options)->validate_credentials();
  // A check that returns but is not valid becomes an exception, so callers handle one kind of
  // failure. As a plain RuntimeError it gets the general message from credential_detail.
  if (!check.valid) throw RuntimeError("credential check failed");
  return check;
}

Json capabilities_of(const core::CredentialCheck& check) {
  // Anything but an object, null included, becomes an empty object, so what is stored with a valid
  // status has one shape.
  return check.discovered_capabilities.is_object() ? check.discovered_capabilities : Json::object();
}

// An explicit mode wins. Without one, an address means "custom" and no address means "system". A
// value is returned in each case, which is why callers dereference the result without a check.
std::optional<std::string> requested_mode(const ExchangeProxyUpdate& update) {
  if (update.mode) return update.mode;
  return update.proxy_url ? "custom" : "system";
}

Json settings_document(LocalServices& s) {
  const bool loopback = web::is_loopback_name(s.host);
  // Quoted once for the shell commands below; the runtime section reports the unquoted
  // s.state_dir, as that is data and not part of a command.
  const std::string state = shell_quote(s.state_dir);
  // Read once, so that the configured flag, mode and address in the answer describe the same
  // route.
  const ExchangeProxyRoute route = s.network.proxy_route();
  Json security = {
      {"web_secret_input", loopback},
      {"human_setup_enabled", loopback},
      {"secret_submission", "loopback 页面提交后先只读验证，成功才写入操作系统密钥库"},
      {"secret_backend", s.vault.backend().name()},
      {"permissions", {"只读", "交易"}},
      {"forbidden_permissions", {"提现", "转账", "账户管理"}},
      {"ip_whitelist",
       {{"required_value", "运行 Halvane Runtime 机器的公网出口 IPv4"},
        {"not_values", {"127.0.0.1", "localhost", "192.168.x.x"}},
        {"check_command", "curl -4 -fsS --max-time 5 " + shell_quote(s.egress_echo_url)},
        {"dynamic_ip_warning", "家庭宽带出口 IP 可能变动；实盘建议使用固定出口 IP 或单独 VPS/子账户。"}}},
      {"exchange_proxy",
       {{"configured", route.mode == exchanges::ProxyMode::custom},
        {"mode", exchanges::to_string(route.mode)},
        {"proxy_url", route.url ? Json(*route.url) : Json(nullptr)},
        {"supported_schemes", {"http", "https"}},
        {"applies_to", {"exchange_market_data", "account_validation", "live_orders", "egress_ip_detection"}},
        {"credentials_supported", false},
        {"note", "代理只用于交易所网络，不发送到 Halvane 官网；修改后会重建交易所连接。"}}},
      {"strategy_conflicts",
       {{"single_process", "halvane-local run 会对 state-dir 加独占锁，第二个 Runtime 进程会被拒绝。"},
        {"account_exclusivity", "在账户级组合风控完成前，一个 account_ref 只允许一个实盘策略。"},
        {"manual_changes", "不要在交易所手工修正实盘仓位；如已修改，先暂停策略并对账。"},
        {"subaccounts", "多实盘策略请使用独立交易所子账户。"}}}};

  struct Venue { const char* id; const char* name; std::vector<std::string> fields; };
  const Venue venues[] = {{"binance", "Binance", {"API Key", "Secret"}},
                          {"okx", "OKX", {"API Key", "Secret", "Passphrase"}},
                          {"hyperliquid", "Hyperliquid", {"主钱包地址", "API Wallet 私钥"}}};
  // Listed once and filtered per venue below. An account whose exchange matches none of the venue
  // ids does not appear in the document.
  const auto accounts = s.vault.list("local").items;
  Json exchanges = Json::array();
  for (const auto& v : venues) {
    // Stays null when no registered connector both has the "execution" role and names this venue;
    // otherwise the first match in registry order is used.
    Json connector = nullptr;
    for (const auto& manifest : s.registry.list("connector")) {
      const bool executes = std::find(manifest.roles.begin(), manifest.roles.end(), "execution") != manifest.roles.end();
      if (executes && manifest.exchange_id == v.id) {
        connector = core::PluginManifest::schema().write(manifest);
        break;
      }
    }
    Json listed = Json::array();
    for (const auto& account : accounts) {
      if (account.exchange != v.id) continue;
      Json entry = account_json(account);
      entry["validate_command"] = "halvane-local account-validate --state-dir " + state + " --account-ref " + account.id;
      listed.push_back(std::move(entry));
    }
    exchanges.push_back({{"id", v.id},
                         {"name", v.name},
                         {"connector", connector},
                         {"required_fields", v.fields},
                         {"account_add_command", "halvane-local account-add --state-dir " + state + " --exchange " +
                                                     v.id + " --account-mode standard"},
                         {"account_modes", {"unified", "standard"}},
                         {"accounts", std::move(listed)}});
  }
  return {{"schema_version", 1},
          {"runtime",
           {{"host", s.host},
            {"port", s.port},
            {"loopback_only", loopback},
            {"state_dir", s.state_dir},
            {"live_switch_enabled", s.settings.live_trading_enabled},
            {"single_process_lock_enforced", s.instance_lock_enforced},
            {"live_start_command",
             "halvane-local run --config <你的策略配置.json> --state-dir " + state + " --ui --enable-live"}}},
          {"security", std::move(security)},
          {"exchanges", std::move(exchanges)},
          {"agent_steps",
           {"先检查交易所连接器是否已安装并受 Runtime 支持。", "若交易所网络不可达，先在本页配置无认证 HTTP(S) 代理。",
            "确认该 Key 属于统一账户还是普通账户，只授予读取和交易权限。", "把 Runtime 机器的公网出口 IP 加入交易所白名单。",
            "在终端运行 account-add；凭证只会进入操作系统密钥库。", "在本页验证账户；验证仅读取账户能力和余额，不会下单。"}}};
}

void create_account(LocalServices& s, const web::Request& req, web::Response& res) {
  const auto request = req.body_record(core::TradingAccountCreateRequest::schema());
  // Checked before the exchange is contacted, so a request for another owner costs no network
  // call.
  if (request.owner_id != "local") throw web::HttpFailure(422, "本地账户 owner_id 必须是 local");
  core::CredentialCheck check;
  try {
    const std::string connector = std::string(core::ids::kLiveConnectorPrefix) + request.exchange;
    // Inside the try on purpose: a connector the registry refuses is answered like a failed
    // credential check, with 422 and account_saved false.
    s.registry.require_connector(connector, request.exchange, "execution");
    // Must pass before anything is written; the vault is first touched in the next block, so
    // refused credentials are never stored.
    check = check_credentials(s, request.exchange, connector, request.credentials, request.sandbox);
  } catch (...) {
    throw web::HttpFailure(422, credential_detail(std::current_exception(), request.exchange, false));
  }
  // Declared outside the try so the handler can tell whether the vault had already created the
  // account when something failed.
  std::optional<std::string> created;
  core::TradingAccountRecord account;
  try {
    created = s.vault.create(request).id;
    // Runs as a second write after create. If it throws, the account exists without its valid
    // status, and the handler below takes it out again.
    account = s.vault.update_validation(*created, "valid", capabilities_of(check));
  } catch (...) {
    if (created) {
      // Undoes the creation as a best effort. An error from remove is swallowed so that the caller
      // still gets the 422 about storing.
      try {
        s.vault.remove(*created);
      } catch (...) {
      }
    }
    throw web::HttpFailure(422, "只读验证通过，但无法写入操作系统密钥库");
  }
  res.json({{"valid", true}, {"stored_in", s.vault.backend().name()}, {"order_created", false},
            {"account", account_json(account)}});
}

void delete_account(LocalServices& s, const web::Request& req, web::Response& res) {
  const std::string& ref = req.path_param("account_ref");
  // Asked before the removal, so an account a strategy still refers to answers 409 and stays in
  // the vault.
  if (s.account_in_use(ref)) throw web::HttpFailure(409, "该账户仍被策略引用；请先删除或更换对应实盘策略");
  bool deleted = false;
  try {
    // Two failures are kept apart: an exception means the store could not delete and answers 422,
    // while false means there was nothing to delete and answers 404.
    deleted = s.vault.remove(ref);
  } catch (const std::exception&) {
    throw web::HttpFailure(422, "无法从操作系统密钥库删除该账户");
  }
  if (!deleted) throw web::HttpFailure(404, kAccountMissing);
  res.json({{"deleted", true}, {"account_ref", ref}});
}

void validate_account(LocalServices& s, const web::Request& req, web::Response& res) {
  const std::string& ref = req.path_param("account_ref");
  std::optional<core::TradingAccountRecord> account;
  try {
    // The record is kept beyond this lookup because the failure answer further down needs its
    // exchange name, even when resolve throws before giving one.
    account = s.vault.get(ref);
  } catch (const std::exception&) {
    // Only an account that is not there is missing; a store that cannot be
    // read says so (its text may hold what the row holds: it is not shown).
    throw web::HttpFailure(422, kAccountStoreUnreadable);
  }
  if (!account) throw web::HttpFailure(404, kAccountMissing);
  core::CredentialCheck check;
  try {
    auto [record, credentials] = s.vault.resolve(ref);
    // No connector is named here, unlike in create_account, so the choice is left to the factory.
    check = check_credentials(s, record.exchange, std::nullopt, credentials, record.sandbox);
  } catch (const KeyError&) {
    // A KeyError from either call above counts as a missing account and leaves the stored status
    // alone; other failures go on to mark it invalid.
    throw web::HttpFailure(404, kAccountMissing);
  } catch (...) {
    // Captured first so the answer reports why the check failed, not an error from
    // update_validation, which is swallowed because recording the status is secondary here.
    const std::exception_ptr error = std::current_exception();
    try {
      s.vault.update_validation(ref, "invalid");
    } catch (...) {
    }
    throw web::HttpFailure(422, credential_detail(error, account->exchange, true));
  }
  const auto updated = s.vault.update_validation(ref, "valid", capabilities_of(check));
  res.json({{"valid", true}, {"order_created", false}, {"account", account_json(updated)}});
}

void egress_ip(LocalServices& s, web::Response& res) {
  // The same copy of the route is used for the lookup and for the answer, so route_mode names the
  // route the address was seen through even if the setting changes meanwhile.
  const ExchangeProxyRoute route = s.network.proxy_route();
  std::string ip;
  try {
    ip = s.egress(route);
  } catch (const std::exception&) {
    throw web::HttpFailure(422, "公网出口 IP 检测失败；请检查本机网络后重试");
  }
  res.json({{"ip", ip},
            {"source", "runtime-egress"},
            {"route_mode", exchanges::to_string(route.mode)},
            {"through_exchange_proxy", route.mode == exchanges::ProxyMode::custom},
            {"secret_material_included", false}});
}

void set_proxy(LocalServices& s, const web::Request& req, web::Response& res) {
  const auto update = req.body_record(ExchangeProxyUpdate::schema());
  const ExchangeProxyRoute stored = s.network.set_proxy(*requested_mode(update), update.proxy_url);
  // Must follow set_proxy: a refused route throws there, and then no connection is reset and no
  // event is written.
  s.reset_connections();
  Json scheme = nullptr;
  // Takes the text before the first colon, so an address starting with "https:" gives "https". The
  // event records only this scheme, while the HTTP answer returns the whole address.
  if (stored.url) scheme = stored.url->substr(0, stored.url->find(':'));
  const std::string mode = exchanges::to_string(stored.mode);
  s.events.append("exchange_proxy_updated",
                  {{"configured", stored.url.has_value()}, {"mode", mode}, {"scheme", scheme}, {"connections_reset", true}});
  res.json({{"configured", stored.url.has_value()},
            {"mode", mode},
            {"proxy_url", stored.url ? Json(*stored.url) : Json(nullptr)},
            {"connections_reset", true},
            {"secret_material_included", false}});
}

void test_proxy(LocalServices& s, const web::Request& req, web::Response& res) {
  const auto request = req.body_record(ExchangeProxyTestRequest::schema());
  const std::string mode = *requested_mode(request);
  // Targets other than okx and hyperliquid take the Binance connector.
  const std::string& source = request.target == "okx"           ? core::ids::kOkxPublicConnector
                              : request.target == "hyperliquid" ? core::ids::kHyperliquidPublicConnector
                                                                : core::ids::kBinancePublicConnector;
  // Started before the exchange object is built, so latency_ms covers its construction as well as
  // the fetch. A steady clock keeps the figure right if the system time is changed.
  const auto started = std::chrono::steady_clock::now();
  exchanges::ExchangeOptions options;
  options.connector_id = std::string(source);
  options.live_enabled = false;
  // An address sent along with another mode is ignored.
  if (mode == "custom") options.proxy_url = request.proxy_url;
  options.proxy_mode = mode;
  // Built straight from the request's route through s.factory, without reading or storing the
  // saved one. A failed fetch throws, so an answer with ok true is sent only after the fetch
  // returned.
  const auto candles = s.factory(request.target, s.settings, options)->fetch_ohlcv("BTC/USDT", "1h", 2);
  const double elapsed =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  // The latency is rounded to whole milliseconds, halves upward: 182.4 gives 182 and 182.5 gives
  // 183. No candles still counts as a working route, with null for the last candle.
  res.json({{"ok", true},
            {"target", request.target},
            {"mode", mode},
            {"latency_ms", static_cast<std::int64_t>(std::llround(elapsed))},
            {"candles", candles.size()},
            {"last_closed_candle", candles.empty() ? Json(nullptr) : Json(format_iso(candles.back().timestamp))},
            {"state_changed", false},
            {"secret_material_included", false}});
}

}  // namespace

// Adding an account, deleting one and saving the proxy set the loopback option; the other routes
// here leave it at its default. Handlers keep a reference to the services, which must outlive the
// app.
void add_settings_routes(web::HttpApp& app, LocalServices& s) {
  app.route("GET", "/v1/local/settings",
            [&s](const web::Request&, web::Response& res) { res.json(settings_document(s)); },
            control_route(s, {.standard_errors = false}));
  app.route("POST", "/v1/local/settings/accounts",
            [&s](const web::Request& req, web::Response& res) { create_account(s, req, res); },
            control_route(s, {.loopback = true, .json_body = true, .standard_errors = false}));
  app.route("DELETE", "/v1/local/settings/accounts/{account_ref}",
            [&s](const web::Request& req, web::Response& res) { delete_account(s, req, res); },
            control_route(s, {.loopback = true, .standard_errors = false}));
  app.route("POST", "/v1/local/settings/accounts/{account_ref}/validate",
            [&s](const web::Request& req, web::Response& res) { validate_account(s, req, res); },
            control_route(s, {.standard_errors = false}));
  app.route("GET", "/v1/local/settings/network/egress-ip",
            [&s](const web::Request&, web::Response& res) { egress_ip(s, res); },
            control_route(s, {.standard_errors = false}));
  // The store's refusals (custom without an address among them) answer 422 with their text.
  app.route("PUT", "/v1/local/settings/network/proxy",
            [&s](const web::Request& req, web::Response& res) { set_proxy(s, req, res); },
            control_route(s, {.loopback = true, .json_body = true}));
  app.route("POST", "/v1/local/settings/network/proxy/test",
            [&s](const web::Request& req, web::Response& res) { test_proxy(s, req, res); },
            control_route(s, {.json_body = true}));
}

}  // namespace halvane::local::http
