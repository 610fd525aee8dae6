/*
 * Records alert deliveries and answers them according to the current mode. The routes set up by
 * the two derived constructors pass each request to receive(), which stores the body and wakes
 * wait_for() before it chooses an answer. One mutex guards the mode, the release flag and the
 * record, and one condition variable signals arrivals, mode changes and destruction.
 */
#include "fakes/fake_alert_receivers.h"

namespace halvane::testing {

FakeAlertReceiver::~FakeAlertReceiver() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

void FakeAlertReceiver::set_mode(ReceiverMode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
  changed_.notify_all();
}

std::vector<Json> FakeAlertReceiver::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::size_t FakeAlertReceiver::attempts() const {
  std::lock_guard lock(mutex_);
  return received_.size();
}

bool FakeAlertReceiver::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

FakeResponse FakeAlertReceiver::receive(const RecordedRequest& request, FakeResponse ok) {
  std::unique_lock lock(mutex_);
  Json body;
  try {
    body = parse_json(request.body);
  } catch (const std::exception&) {
    // A body that is not JSON is kept as a JSON string, so attempts() still counts the request.
    body = request.body;
  }
  received_.push_back(std::move(body));
  changed_.notify_all();
  if (mode_ == ReceiverMode::fail) return FakeResponse{500, R"({"error":"receiver failed"})"};
  // Waiting gives up the mutex, so set_mode() and other requests can go on meanwhile. A request
  // that hung gets 503 even if the mode has since become ok.
  if (mode_ == ReceiverMode::hang) {
    // Long enough to outlast any client time-out a test sets.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return released_ || mode_ != ReceiverMode::hang; });
    return FakeResponse{503, "{}"};
  }
  return ok;
}

FakeWebhookReceiver::FakeWebhookReceiver() {
  server_.route("/hook", [this](const RecordedRequest& r) { return receive(r, FakeResponse{204, ""}); });
}

FakeTelegramApi::FakeTelegramApi(const std::string& token) {
  server_.route("/bot" + token + "/sendMessage", [this](const RecordedRequest& r) {
    return receive(r, FakeResponse{200, R"({"ok":true,"result":{"message_id":1}})"});
  });
  server_.fallback([](const RecordedRequest&) {
    return FakeResponse{404, R"({"ok":false,"error_code":404,"description":"Not Found"})"};
  });
}

}  // namespace halvane::testing
