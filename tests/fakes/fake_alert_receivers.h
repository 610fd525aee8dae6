// Loopback stand-ins for the receivers of alerts: a webhook endpoint and the
// Telegram Bot API's sendMessage. Each records what it was sent and can be
// told to fail (500) or to hang until it is released or destroyed.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "fakes/fake_server.h"

namespace halvane::testing {

enum class ReceiverMode { ok, fail, hang };

class FakeAlertReceiver {
 public:
  // Releases every hanging request, so the server can stop.
  virtual ~FakeAlertReceiver();
  void set_mode(ReceiverMode mode);
  // Every request that arrived (answered or not), its body parsed as JSON.
  std::vector<Json> received() const;
  std::size_t attempts() const;
  // True once at least n requests arrived within the time.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  std::string base_url() const { return server_.base_url(); }
  const FakeServer& server() const { return server_; }

 protected:
  FakeResponse receive(const RecordedRequest& request, FakeResponse ok);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  ReceiverMode mode_ = ReceiverMode::ok;
  bool released_ = false;
  std::vector<Json> received_;

 protected:
  // Last, so that it stops (waiting for its handlers) before the state they use goes.
  FakeServer server_;
};

// POST /hook answers 204 (or as set).
class FakeWebhookReceiver : public FakeAlertReceiver {
 public:
  FakeWebhookReceiver();
  std::string url() const { return base_url() + "/hook"; }
};

// POST /bot<token>/sendMessage for the one token it knows answers
// {"ok": true, ...}; any other path 404 {"ok": false}, as the Bot API does for
// a wrong token.
class FakeTelegramApi : public FakeAlertReceiver {
 public:
  explicit FakeTelegramApi(const std::string& token);
};

}  // namespace halvane::testing
