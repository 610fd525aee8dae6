/*
 * Makes one HTTP request for one alert and turns whatever happens into a DeliveryResult. deliver()
 * picks the address and body by the target's kind, json_post() builds the request and post() sends
 * it, mapping statuses and exceptions to a cause and a retry decision. Repeating is left to the
 * caller.
 */
#include "local/notifications/senders.h"

#include "common/text.h"

namespace halvane::local::notifications {
namespace {

constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
// The Bot API refuses longer messages.
constexpr std::size_t kMaxTelegramChars = 4000;

// Counts code points and not bytes, so the cut never splits a character. The ellipsis comes on
// top: 4001 characters become 4000 and the ellipsis.
std::string cut_utf8(const std::string& text, std::size_t max_chars) {
  if (utf8_length(text) <= max_chars) return text;
  std::string out;
  std::size_t n = 0;
  for (char32_t cp : utf8_decode(text)) {
    if (n++ == max_chars) break;
    utf8_append(out, cp);
  }
  return out + "…";
}

bool retryable_status(long status) { return status == 408 || status == 429 || status >= 500; }

// An exception with a status is retryable only for 408, 429 and 500 upwards; an HttpError without
// one leaves status at 0 and is retryable. An answer outside 2xx that is returned and not thrown
// stays not retryable.
DeliveryResult post(const HttpRequest& request, const RequestFunction& send, double timeout_seconds) {
  DeliveryResult result;
  try {
    HttpResponse answer = send(request, timeout_seconds);
    result.status = answer.status;
    result.delivered = answer.status >= 200 && answer.status < 300;
    if (!result.delivered) result.cause = "HTTP " + std::to_string(answer.status);
  } catch (const HttpStatusError& e) {
    result.status = e.status();
    result.cause = e.cause();
    result.retryable = retryable_status(e.status());
  } catch (const HttpError& e) {
    result.cause = e.cause();
    result.retryable = true;
  } catch (const std::exception&) {
    // An opener that cannot be built (a damaged stored route) fails every try.
    result.cause = "无法建立网络路由";
  }
  return result;
}

HttpRequest json_post(std::string url, const Json& body, double timeout_seconds) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"User-Agent", "Halvane-Local/notifications"}};
  request.body = dump_compact(body);
  request.max_body_bytes = kMaxAnswerBytes;
  // With the default of 10 seconds this total is 15, longer than the timeout passed to send.
  request.total_timeout_seconds = 1.5 * timeout_seconds;
  return request;
}

std::string api_base(const std::string& url) {
  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

Json DeliveryResult::to_json() const {
  // Status 0 stands for no answer and is written as null.
  Json out = {{"delivered", delivered}, {"status", status ? Json(status) : Json(nullptr)}};
  if (!delivered) out["cause"] = cause;
  return out;
}

DeliveryResult deliver(const NotificationTarget& target, const std::string& telegram_api_url,
                       const std::optional<std::string>& token, const Alert& alert, const RequestFunction& request,
                       double timeout_seconds) {
  if (target.kind == "webhook") return post(json_post(target.url, alert.to_json(), timeout_seconds), request, timeout_seconds);
  // Final without any request: waiting does not put a token into the store.
  if (!token) return DeliveryResult{false, 0, "系统密钥库中没有名为 " + target.bot_token_ref + " 的 Bot Token", false};
  Json body = {{"chat_id", target.chat_id}, {"text", cut_utf8(alert.text(), kMaxTelegramChars)},
               {"disable_web_page_preview", true}};
  // For 400, 401, 403 and 404 only the cause is replaced below by a more helpful text; retryable
  // keeps what post() decided.
  DeliveryResult result =
      post(json_post(api_base(telegram_api_url) + "/bot" + *token + "/sendMessage", body, timeout_seconds), request,
           timeout_seconds);
  // A chat that is wrong or has blocked the bot will not improve by waiting.
  if (result.status == 400 || result.status == 401 || result.status == 403 || result.status == 404)
    result.cause = "Telegram 拒绝（HTTP " + std::to_string(result.status) + "）：请检查 Bot Token 与 chat_id";
  return result;
}

}  // namespace halvane::local::notifications
