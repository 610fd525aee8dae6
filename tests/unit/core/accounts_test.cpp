/*
 * Checks the rules that account, bot, order-intent and settings types apply to their input. Most
 * tests pass JSON to a type's schema, either directly or through record_failure, which gives the
 * error text, or an empty string when the record is accepted. The last two tests work on objects
 * instead: Settings must copy without touching its source, and an ExchangePort that implements
 * only the basic operations must refuse the private ones with fixed messages.
 */
#include <gtest/gtest.h>

#include "common/errors.h"
#include "core/accounts.h"
#include "core/exchange.h"
#include "core/settings.h"
#include "support/errors.h"

using namespace halvane;
using namespace halvane::core;
using halvane::testing::record_failure;

namespace {
// A JSON member without braces, spliced in before the closing brace of a request so that the tests
// below reach the exchange and credential rules.
const char* kConfirm = R"("permissions_confirmation":"LVMQV_GKEE_XI_YJVEPQJDFB")";
}  // namespace

TEST(ExchangeCredentials, NeedsOneFieldAndNeverShowsSecrets) {
  EXPECT_NE(record_failure<ExchangeCredentials>("{}").find("至少提供一组交易所凭证"), std::string::npos);
  // An explicit null counts as a missing field, so this gets the same message as the empty object.
  EXPECT_NE(record_failure<ExchangeCredentials>(R"({"api_key":null,"secret":null})").find("至少提供一组交易所凭证"), std::string::npos);
  auto c = ExchangeCredentials::schema().read(Json::parse(R"({"uid":"u-123","secret":"s3cr3t-value"})"));
  // reveal() gives back the plain values and leaves out fields that were not supplied. The masked
  // form must hide the uid as well as the secret.
  EXPECT_EQ(c.reveal(), Json::parse(R"({"secret":"s3cr3t-value","uid":"u-123"})"));
  std::string shown = dump_compact(c.masked_json());
  EXPECT_EQ(shown.find("s3cr3t-value"), std::string::npos);
  EXPECT_EQ(shown.find("u-123"), std::string::npos);
  // A too-long secret fails without the secret in the error text.
  std::string text = record_failure<ExchangeCredentials>(R"({"api_key":")" + std::string(3000, 'k') + "\"}");
  // The message must still name the field at fault. Searching for just four k's also catches a
  // shortened echo of the value.
  EXPECT_NE(text.find("api_key"), std::string::npos);
  EXPECT_EQ(text.find("kkkk"), std::string::npos);
}

TEST(TradingAccountCreateRequest, ExchangeNormalisedThenPerExchangeRule) {
  // The exchange name is trimmed and lower-cased before its rule is chosen, so "  OKX " reaches
  // the rule that also asks for a password or passphrase. The std::string wrapper is needed
  // because a literal and kConfirm are both pointers and cannot be added.
  std::string okx = std::string(R"({"owner_id":"local","exchange":"  OKX ","credentials":{"api_key":"a","secret":"b"},)") + kConfirm + "}";
  EXPECT_NE(record_failure<TradingAccountCreateRequest>(okx).find("OKX 需要 api_key、secret 和 password/passphrase"), std::string::npos);
  std::string other = std::string(R"({"owner_id":"local","exchange":"kraken","credentials":{"api_key":"a"},)") + kConfirm + "}";
  EXPECT_NE(record_failure<TradingAccountCreateRequest>(other).find("当前只接受 Binance、OKX 或 Hyperliquid 凭证"), std::string::npos);
  // The phrase differs from kConfirm only in letter case, and the credentials are the pair
  // accepted for Binance below, so the comparison has to be case-sensitive.
  std::string lower = R"({"owner_id":"local","exchange":"binance","credentials":{"api_key":"a","secret":"b"},"permissions_confirmation":"lvmqv_gkee_xi_yjvepqjdfb"})";
  EXPECT_NE(record_failure<TradingAccountCreateRequest>(lower), "");
  std::string hyper = std::string(R"({"owner_id":"local","exchange":"hyperliquid","credentials":{"wallet_address":"0xabc"},)") + kConfirm + "}";
  EXPECT_NE(record_failure<TradingAccountCreateRequest>(hyper).find("Hyperliquid 需要 wallet_address 和 private_key"), std::string::npos);
  auto ok = TradingAccountCreateRequest::schema().read(Json::parse(
      std::string(R"({"owner_id":"local","exchange":"Binance","credentials":{"api_key":"a","secret":"b"},)") + kConfirm + "}"));
  EXPECT_EQ(ok.exchange, "binance");
  // No label was sent, so the default is filled in while reading.
  EXPECT_EQ(ok.label, "默认账户");
}

TEST(GuardedActions, OnlyTheExactPhrase) {
  EXPECT_EQ(record_failure<LiveActivationRequest>(R"({"confirmation":"K_TBYGDPODMQ_BLNI_QOR_TQGSV_KAUI_XQMCFG"})"), "");
  EXPECT_NE(record_failure<LiveActivationRequest>(R"({"confirmation":"yes"})"), "");
  EXPECT_NE(record_failure<ExecutionReconciliationRequest>(R"({"resolution":"maybe","confirmation":"A_FZRYKQLIBJ_GOCM_GUI_LRXNNUTK"})"), "");
  EXPECT_EQ(record_failure<LocalLiveKillSwitchRequest>(R"({"confirmation":"FCADA_QAT_GXFI_QOTXLPQBFQ"})"), "");
}

TEST(ExecutionIntentRecord, AmountAndSignalsAreBounded) {
  // The object is left open after a comma; each case adds target_signal, amount and the closing
  // brace. The last case, with both in range, shows that the shared part is valid and the earlier
  // refusals come from the changed values.
  std::string base = R"({"client_order_id":"hv-1","bot_id":"b","owner_id":"local","account_ref":"acct_1","signal_id":"s",
    "raw_signal":0.5,"previous_signal":0,"symbol":"BTC/USDT","side":"buy","notional":10,)";
  EXPECT_NE(record_failure<ExecutionIntentRecord>(base + R"("target_signal":0.5,"amount":0})"), "");
  EXPECT_NE(record_failure<ExecutionIntentRecord>(base + R"("target_signal":-1.5,"amount":1})"), "");
  EXPECT_EQ(record_failure<ExecutionIntentRecord>(base + R"("target_signal":0.5,"amount":1})"), "");
}

TEST(BotRecord, FreshIdsAndDefaults) {
  // The same text is read twice because the id default must be made anew for each record, not once
  // for the type.
  auto a = BotRecord::schema().read(Json::parse(R"({"strategy":{"kind":"trend","name":"ab"}})"));
  auto b = BotRecord::schema().read(Json::parse(R"({"strategy":{"kind":"trend","name":"ab"}})"));
  EXPECT_EQ(a.id.size(), 32u);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.status, "draft");
  // A stored created_at has to survive writing and reading; it must not be replaced by a new
  // default.
  auto round = BotRecord::schema().read(BotRecord::schema().write(a));
  EXPECT_EQ(round.created_at, a.created_at);
  EXPECT_EQ(TradingAccountRecord::schema().read(Json::parse(R"({"owner_id":"l","exchange":"okx","label":"x"})")).id.substr(0, 5), "acct_");
}

TEST(Settings, DefaultsAndModifiedCopies) {
  Settings live;
  // Set before with() is called, so that the copy can be checked for carrying over a field the
  // callback does not touch.
  live.live_trading_enabled = true;
  EXPECT_EQ(live.app_name, "Halvane");
  EXPECT_EQ(live.mode, "local");
  EXPECT_EQ(live.max_live_order_notional, 100.0);
  EXPECT_EQ(live.max_live_daily_loss_pct, 0.1);
  // The callback edits a copy, so live keeps its own origins while other gets the new ones.
  Settings other = live.with([](Settings& s) { s.cors_origins = {"http://127.0.0.1:9999"}; });
  EXPECT_EQ(live.cors_origins, std::vector<std::string>{"http://127.0.0.1:8000"});
  EXPECT_EQ(other.cors_origins, std::vector<std::string>{"http://127.0.0.1:9999"});
  EXPECT_TRUE(other.live_trading_enabled);
}

namespace {
// Implements the basic operations with empty results and leaves positions, account snapshot, live
// preflight and order lookup to the base class, whose versions throw.
class PublicOnly : public ExchangePort {
 public:
  std::string id() const override { return "paper"; }
  std::vector<Candle> fetch_ohlcv(const std::string&, const std::string&, int) override { return {}; }
  OrderResult create_order(const OrderRequest&) override { return {}; }
  CapabilityMap capabilities() override { return {}; }
  CredentialCheck validate_credentials() override { return {}; }
};
}  // namespace

TEST(ExchangePort, PrivateOperationsFailWithTheirMessages) {
  PublicOnly port;
  // Fixes the expected error type once; each call then runs a lambda and compares the message of
  // the error it throws.
  auto message = halvane::testing::message_of<ExchangeOperationError>;
  EXPECT_EQ(message([&] { port.fetch_positions(std::nullopt); }), "当前连接器不支持私有仓位读取");
  EXPECT_EQ(message([&] { port.fetch_account_snapshot(); }), "当前连接器不支持账户权益读取");
  EXPECT_EQ(message([&] { port.preflight_live({"BTC/USDT"}, "USDT"); }), "当前连接器不支持实盘预检");
  EXPECT_EQ(message([&] { port.fetch_order("BTC/USDT", std::nullopt, "hv-1"); }), "当前连接器不支持订单对账");
  // Built from a message alone, the error must supply its own code and count as not retryable.
  CredentialValidationError plain("bad key");
  EXPECT_EQ(plain.code(), "credential_validation_failed");
  EXPECT_FALSE(plain.retryable());
  UnknownOrderStateError unknown("timeout");
  EXPECT_TRUE(unknown.context.empty());
}
