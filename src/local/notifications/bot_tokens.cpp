/*
 * Checks the form of names and tokens before the credential store is touched, then hands the work
 * to the backend. LocalSecretStoreError from the backend is replaced by a fixed message for the
 * operation, so the backend's own wording does not reach the caller.
 */
#include "local/notifications/bot_tokens.h"

#include <algorithm>

#include "common/record.h"
#include "local/stores/system_keyring.h"

namespace halvane::local::notifications {
namespace {

// Beside the exchange accounts (whose entries are named acct_...), under a
// prefix no account id can have.
std::string reference(const std::string& name) {
  if (!record::is_local_id(name) || name.size() > 64)
    throw ValueError(std::string("Bot Token 名称必须匹配 ") + record::kLocalIdPattern.text + "，最长 64 个字符");
  return "notification-bot-token:" + name;
}

// "<bot id>:<secret>" as the Bot API issues it.
bool is_token(const std::string& token) {
  // Splits at the first colon: 1 to 20 digits before it, 20 to 100 characters after it. A second
  // colon fails, because it is not among the characters a secret may have.
  auto colon = token.find(':');
  if (colon == std::string::npos || colon == 0 || colon > 20) return false;
  std::string_view id(token.data(), colon), secret(token.data() + colon + 1, token.size() - colon - 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto secret_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  return std::all_of(id.begin(), id.end(), digit) && secret.size() >= 20 && secret.size() <= 100 &&
         std::all_of(secret.begin(), secret.end(), secret_char);
}

}  // namespace

// The system keyring is created only when no backend is passed, so a caller can supply another
// store.
BotTokenStore::BotTokenStore(std::shared_ptr<SecretBackend> backend)
    : backend_(backend ? std::move(backend) : std::make_shared<SystemKeyringBackend>()) {}

void BotTokenStore::set(const std::string& name, const std::string& token) {
  std::string ref = reference(name);
  if (!is_token(token)) throw ValueError("Bot Token 格式无效：应为 数字id:密钥 的形式（从 @BotFather 获得）");
  try {
    backend_->set(ref, token);
  } catch (const LocalSecretStoreError&) {
    throw LocalSecretStoreError("无法把 Bot Token 写入系统密钥库");
  }
}

std::optional<std::string> BotTokenStore::get(const std::string& name) {
  std::string ref = reference(name);
  std::optional<std::string> token;
  try {
    token = backend_->get(ref);
  } catch (const LocalSecretStoreError&) {
    throw LocalSecretStoreError("无法从系统密钥库读取 Bot Token");
  }
  // A stored value that no longer has the token form is reported as absent; the entry itself is
  // left in place.
  if (token && !is_token(*token)) return std::nullopt;
  return token;
}

// The name is checked here too, so a malformed one throws ValueError without reaching the backend.
void BotTokenStore::remove(const std::string& name) {
  std::string ref = reference(name);
  try {
    backend_->remove(ref);
  } catch (const LocalSecretStoreError&) {
    throw LocalSecretStoreError("无法从系统密钥库删除 Bot Token");
  }
}

}  // namespace halvane::local::notifications
