/*
 * Declares how the execution side's records are read from JSON, checked and written back. Each
 * schema() builds a function-local static on its first call and returns the same object
 * afterwards, so the field lists are set up once and shared. The helpers in the unnamed namespace
 * supply the field rules that several schemas have in common. The credentials schema is nested in
 * the account creation request, which first has its fields described one by one and then adds a
 * rule that compares the exchange with the secrets present. Secrets have two ways out: the
 * schema's writer masks them, while reveal() gives clear text.
 */
#include "core/accounts.h"

#include "common/crypto.h"
#include "common/text.h"

namespace halvane::core {

using record::Case;
using record::Num;
using record::Schema;
using record::Str;

// These lists are filled during static initialisation and read when a schema is first built, so
// schema() must not be called from another file's static initialiser, where they could still be
// empty.
const std::vector<std::string> kBotStatuses = {"draft", "active", "paused", "stopped", "error"};
const std::vector<std::string> kCredentialValidationStatuses = {"unverified", "valid", "invalid"};
// The default "pending" is spelled both in the schema and in the struct's initialiser; a renamed
// status has to change in all three places.
const std::vector<std::string> kExecutionIntentStatuses = {"pending",          "submitted", "confirmed",
                                                           "rejected",         "unknown",   "reconciled_found",
                                                           "reconciled_not_found"};
const std::vector<std::string> kAccountModes = {"unified", "standard"};

namespace {
// Nothing here checks that `def` is one of `v`, so the caller must pass a member of the list.
Str one_of(const std::vector<std::string>& v, std::string def) { return Str().one_of(v).default_(std::move(def)); }
// A confirmation phrase: its refusal is a fixed text, never the phrase that
// was expected (that would hand it to whatever sent the wrong one).
Str phrase(const char* value, const char* refusal) { return Str().one_of({value}).msg(refusal); }

// A request that holds nothing but its confirmation phrase.
template <class T>
Schema<T> confirmation_schema(const char* name, const char* value, const char* refusal) {
  // T needs a std::string member called confirmation. A body with a further field, such as the
  // reconciliation request, lists its fields itself and uses only phrase().
  return Schema<T>(name).string("confirmation", &T::confirmation, phrase(value, refusal));
}

// A rule of the field, so that it is reported together with the other fields' failures.
Str credential_exchange_rule() {
  Str rule = Str().len(2, 40).trimmed(Case::lower);
  rule.value_check = [](std::string_view value) {
    // The check normalises the text itself, so " OKX " becomes "okx" and passes even if it is
    // handed the raw value. A new exchange needs its name here, in the message, and in the
    // creation request's rule; without the last, any single secret would satisfy it.
    std::string v = ascii_lower(trim(value));
    return v == "okx" || v == "binance" || v == "hyperliquid";
  };
  rule.value_message = "当前只接受 Binance、OKX 或 Hyperliquid 凭证";
  return rule;
}
Num signal() { return Num().range(-1, 1); }

// One secret in its three guises: `key` is the name in our JSON, `client_name` the name reveal()
// writes, and `member` the pointer through which loops reach the field of a given object.
struct SecretField {
  const char* key;
  const char* client_name;
  std::optional<Secret> ExchangeCredentials::*member;
  size_t max_len;
};
// This table drives the schema, the "at least one" rule and reveal(). A secret added to the struct
// without a row here would be neither read, counted nor revealed.
const SecretField kSecretFields[] = {
    {"api_key", "apiKey", &ExchangeCredentials::api_key, 2048},
    {"secret", "secret", &ExchangeCredentials::secret, 4096},
    {"password", "password", &ExchangeCredentials::password, 2048},
    {"uid", "uid", &ExchangeCredentials::uid, 512},
    {"wallet_address", "walletAddress", &ExchangeCredentials::wallet_address, 512},
    {"private_key", "privateKey", &ExchangeCredentials::private_key, 4096},
};

// A secret field: checked like any text, written masked.
void add_secret(Schema<ExchangeCredentials>& s, const SecretField& f) {
  // The minimum of 1 keeps an empty text from counting as a present secret in the rules that test
  // only for presence.
  Str rule = Str().len(1, f.max_len);
  auto member = f.member;
  Json schema = record::string_schema(rule);
  // These two marks only describe the field to readers of the JSON schema; the masking itself is
  // done by the writer lambda below.
  schema["writeOnly"] = true;
  schema["format"] = "password";
  s.custom(
      f.key, false,
      [member, rule](const Json* v, ExchangeCredentials& out, record::Issues& is, const std::string& loc) {
        // An absent key and an explicit null are treated alike: the member is left as it was and
        // no issue is recorded.
        if (!v || v->is_null()) return;
        std::string text;
        // The member is set only when the check passes; otherwise it stays unset, and the issue
        // list and location have gone to check_string.
        if (record::check_string(*v, rule, loc, is, text)) out.*member = Secret(std::move(text));
      },
      [member, key = std::string(f.key)](const ExchangeCredentials& in, Json& o) {
        // Every key is written, null for an absent secret and ten asterisks for a present one, so
        // the mask does not show the length. The output must not be read back as credentials: the
        // asterisks would be stored as the secret.
        o[key] = (in.*member) ? Json((in.*member)->masked()) : Json(nullptr);
      },
      Json{{"anyOf", Json::array({schema, Json{{"type", "null"}}})}});
}
}  // namespace

const Schema<BotRecord>& BotRecord::schema() {
  using B = BotRecord;
  // The id generator is passed as a function, not a value, because this static is built once while
  // every new bot needs its own id. Fields such as strategy and exchange come from the base
  // BotSetup, and one added there must also be listed here.
  static const auto s =
      Schema<B>("BotRecord")
          .generated_string("id", &B::id, [] { return random_hex(32); })
          .nested<StrategySpec>("strategy", &B::strategy, &StrategySpec::schema)
          .string("exchange", &B::exchange, Str().default_("paper"))
          .string("signal_source", &B::signal_source, Str().default_("paper"))
          .optional_string("signal_connector", &B::signal_connector, Str())
          .optional_string("execution_connector", &B::execution_connector, Str())
          .string("owner_id", &B::owner_id, Str().default_("local"))
          .optional_string("account_ref", &B::account_ref, Str())
          .string("status", &B::status, one_of(kBotStatuses, "draft"))
          .timestamp("created_at", &B::created_at, true)
          .timestamp("updated_at", &B::updated_at, true)
          .optional_timestamp("last_run_at", &B::last_run_at)
          .map("last_result", &B::last_result);
  return s;
}

const Schema<ExchangeCredentials>& ExchangeCredentials::schema() {
  // The fields come from a loop over the table, which a single chained expression cannot hold,
  // hence the lambda called on the spot.
  static const auto s = [] {
    Schema<ExchangeCredentials> schema("ExchangeCredentials");
    for (const auto& f : kSecretFields) add_secret(schema, f);
    // Only presence is tested here, whatever the exchange: a lone uid passes this rule, but the
    // account creation request would still refuse it for each exchange it accepts.
    schema.rule([](ExchangeCredentials& c) {
      bool any = false;
      for (const auto& f : kSecretFields) any = any || (c.*(f.member)).has_value();
      if (!any) record::fail("至少提供一组交易所凭证");
    });
    return schema;
  }();
  return s;
}

// Absent secrets are left out instead of written as null: with only api_key set to "k" the result
// is {"apiKey":"k"}. The result holds clear text, so keep it out of logs and responses.
Json ExchangeCredentials::reveal() const {
  Json out = Json::object();
  for (const auto& f : kSecretFields)
    if (const auto& v = this->*(f.member)) out[f.client_name] = v->reveal();
  return out;
}

Json ExchangeCredentials::masked_json() const { return schema().write(*this); }

const Schema<TradingAccountCreateRequest>& TradingAccountCreateRequest::schema() {
  using T = TradingAccountCreateRequest;
  static const auto s =
      Schema<T>("TradingAccountCreateRequest")
          .string("owner_id", &T::owner_id,
                  Str().len(1, 128).match(record::kOwnerIdPattern))
          .string("exchange", &T::exchange, credential_exchange_rule())
          .string("label", &T::label, Str().len(1, 100).default_("默认账户"))
          .string("account_mode", &T::account_mode, one_of(kAccountModes, "standard"))
          .boolean("sandbox", &T::sandbox, false)
          .nested("credentials", &T::credentials, &ExchangeCredentials::schema)
          .string("permissions_confirmation", &T::permissions_confirmation, phrase("LVMQV_GKEE_XI_YJVEPQJDFB", "缺少禁止提现权限确认"))
          .rule([](T& r) {
            // The names are compared exactly, so this relies on the exchange having been stored
            // trimmed and in lower case by its field rule.
            const auto& c = r.credentials;
            // For "okx" with api_key and secret but no password, the bracket is false and the
            // request fails. Secrets an exchange does not need are not refused.
            if (r.exchange == "okx" && !(c.api_key && c.secret && c.password))
              record::fail("OKX 需要 api_key、secret 和 password/passphrase");
            if (r.exchange == "binance" && !(c.api_key && c.secret)) record::fail("Binance 需要 api_key 和 secret");
            if (r.exchange == "hyperliquid" && !(c.wallet_address && c.private_key))
              record::fail("Hyperliquid 需要 wallet_address 和 private_key");
          });
  return s;
}

const Schema<TradingAccountRecord>& TradingAccountRecord::schema() {
  using A = TradingAccountRecord;
  // The owner, exchange and label carry no limits here, unlike in the creation request, so code
  // that fills a record directly must keep to those limits itself.
  static const auto s = Schema<A>("TradingAccountRecord")
                            .generated_string("id", &A::id, [] { return "acct_" + random_hex(32); })
                            .string("owner_id", &A::owner_id, Str())
                            .string("exchange", &A::exchange, Str())
                            .string("label", &A::label, Str())
                            .string("account_mode", &A::account_mode, one_of(kAccountModes, "standard"))
                            .boolean("sandbox", &A::sandbox, false)
                            .map("discovered_capabilities", &A::discovered_capabilities)
                            .string("validation_status", &A::validation_status,
                                    one_of(kCredentialValidationStatuses, "unverified"))
                            .timestamp("created_at", &A::created_at, true)
                            .timestamp("updated_at", &A::updated_at, true)
                            .optional_timestamp("last_validated_at", &A::last_validated_at);
  return s;
}

const Schema<LiveActivationRequest>& LiveActivationRequest::schema() {
  // The phrase rule sets no default, so a missing confirmation is never filled in with the
  // expected text.
  static const auto s = confirmation_schema<LiveActivationRequest>(
      "LiveActivationRequest", "K_TBYGDPODMQ_BLNI_QOR_TQGSV_KAUI_XQMCFG", "缺少真实交易二次确认");
  return s;
}

const Schema<ExecutionReconciliationRequest>& ExecutionReconciliationRequest::schema() {
  using R = ExecutionReconciliationRequest;
  // The resolutions are spelled differently from the intent statuses "reconciled_found" and
  // "reconciled_not_found", so a caller has to map them and cannot copy the text across.
  static const auto s = Schema<R>("ExecutionReconciliationRequest")
                            .string("resolution", &R::resolution, Str().one_of({"order_found", "order_not_found"}))
                            .string("confirmation", &R::confirmation, phrase("A_FZRYKQLIBJ_GOCM_GUI_LRXNNUTK", "缺少人工对账确认"));
  return s;
}

const Schema<LocalLiveKillSwitchRequest>& LocalLiveKillSwitchRequest::schema() {
  static const auto s = confirmation_schema<LocalLiveKillSwitchRequest>("LocalLiveKillSwitchRequest",
                                                                        "FCADA_QAT_GXFI_QOTXLPQBFQ", "缺少实盘急停确认");
  return s;
}

const Schema<ExecutionIntentRecord>& ExecutionIntentRecord::schema() {
  using E = ExecutionIntentRecord;
  // Direction lives in `side` and size in `amount`, which must be above zero: selling 0.5 is
  // "sell" with 0.5, not -0.5. A default-constructed record has zero amounts and an empty side, so
  // these must be filled before it meets the rules. client_order_id has no generator and must come
  // from the caller.
  static const auto s = Schema<E>("ExecutionIntentRecord")
                            .string("client_order_id", &E::client_order_id, Str())
                            .string("bot_id", &E::bot_id, Str())
                            .string("owner_id", &E::owner_id, Str())
                            .string("account_ref", &E::account_ref, Str())
                            .string("signal_id", &E::signal_id, Str())
                            .number("raw_signal", &E::raw_signal, signal())
                            .number("previous_signal", &E::previous_signal, signal())
                            .number("target_signal", &E::target_signal, signal())
                            .string("symbol", &E::symbol, Str())
                            .string("side", &E::side, Str().one_of({"buy", "sell"}))
                            .number("amount", &E::amount, Num().gt(0))
                            .number("notional", &E::notional, Num().gt(0))
                            .string("status", &E::status, one_of(kExecutionIntentStatuses, "pending"))
                            .optional_string("exchange_order_id", &E::exchange_order_id, Str())
                            .timestamp("created_at", &E::created_at, true)
                            .timestamp("updated_at", &E::updated_at, true);
  return s;
}

const Schema<SignalBatchSummary>& SignalBatchSummary::schema() {
  using S = SignalBatchSummary;
  static const auto s = Schema<S>("SignalBatchSummary")
                            .generated_string("run_id", &S::run_id, [] { return random_hex(32); })
                            .integer("bots_considered", &S::bots_considered, Num().default_(0))
                            .integer("signal_groups", &S::signal_groups, Num().default_(0))
                            .integer("market_fetches", &S::market_fetches, Num().default_(0))
                            .integer("bots_processed", &S::bots_processed, Num().default_(0))
                            .integer("orders_created", &S::orders_created, Num().default_(0))
                            .map("action_counts", &S::action_counts)
                            .custom(
                                "errors", false,
                                [](const Json* v, S& out, record::Issues& is, const std::string& loc) {
                                  // An absent list keeps the struct's empty array, whereas an
                                  // explicit null goes on to the next test and is reported, unlike
                                  // a null secret.
                                  if (!v) return;
                                  // Only the outer type is tested; the elements are stored as they
                                  // come, and the item type below is descriptive.
                                  if (!v->is_array()) is.add(loc, "list_type", "Input should be a valid list");
                                  else out.errors = *v;
                                },
                                [](const S& in, Json& o) { o["errors"] = in.errors; },
                                Json{{"type", "array"}, {"items", {{"type", "object"}}}});
  return s;
}

const Schema<ExchangeInfo>& ExchangeInfo::schema() {
  using X = ExchangeInfo;
  // Both flags pass nullopt where other booleans pass a default, so the schema supplies no value
  // for them although the struct starts them at false.
  static const auto s = Schema<X>("ExchangeInfo")
                            .string("id", &X::id, Str())
                            .boolean("installed", &X::installed, std::nullopt)
                            .boolean("live_allowed", &X::live_allowed, std::nullopt)
                            .string_list("notes", &X::notes, true);
  return s;
}

}  // namespace halvane::core
