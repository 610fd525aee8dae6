/*
 * Runs a service on a real loopback socket and talks to it in raw HTTP, so tests see the exact
 * bytes a client would. A Call is turned into request text by send, passed to send_raw, and the
 * collected bytes are split by parse_response into a RawResponse. Requests need to end in a closed
 * connection, because reading stops only at the close or after a timeout. The remaining functions
 * build lists of credentials, hosts, origins and bodies to be refused, for tests to loop over.
 */
#include "http/harness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "common/json.h"
#include "common/text.h"

namespace halvane::testing {

// Port 0 lets the system choose a free port. Binding comes before the thread starts, so the port
// is known once the constructor returns, and a bind that throws leaves no thread behind. The
// thread captures this, so the object must stay where it is.
RunningApp::RunningApp(std::unique_ptr<web::HttpApp> app, std::string host) : app_(std::move(app)) {
  app_->bind(host, 0);
  thread_ = std::thread([this] { app_->serve(); });
}

// stop has to come first, since join waits for serve to return. Destroying a thread that was not
// joined would end the process, and app_ must outlive the thread that uses it.
RunningApp::~RunningApp() {
  app_->stop();
  thread_.join();
}

// Ignores case and returns the first match. An absent header and an empty one both give "", so use
// has_header where the difference matters.
std::string RawResponse::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (ascii_lower(key) == ascii_lower(name)) return value;
  return "";
}

bool RawResponse::has_header(const std::string& name) const {
  for (const auto& h : headers)
    if (ascii_lower(h.first) == ascii_lower(name)) return true;
  return false;
}

// Gives a string detail as it is and any other detail as compact JSON, so the list in a validation
// answer is non-empty text too. A body that does not parse, or has no detail, gives "".
std::string RawResponse::detail_text() const {
  try {
    Json j = parse_json(body);
    if (j.is_object() && j.contains("detail")) return j["detail"].is_string() ? j["detail"].get<std::string>() : dump_compact(j["detail"]);
  } catch (const std::exception&) {
  }
  return "";
}

// Splits one answer into status, headers and body. If the head is incomplete or does not start
// with HTTP/1.1, only raw is filled in, and callers see status 0.
static RawResponse parse_response(std::string raw) {
  RawResponse out;
  out.raw = raw;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) return out;
  // The prefix is 9 characters long, and atoi stops at the first non-digit: "HTTP/1.1 404 Not
  // Found" gives 404.
  out.status = std::atoi(raw.c_str() + 9);
  size_t line = raw.find("\r\n") + 2;
  // The last header's line break is also the start of the blank line at end, so after that header
  // line becomes end + 2 and the loop stops.
  while (line < end) {
    size_t next = raw.find("\r\n", line);
    std::string h = raw.substr(line, next - line);
    size_t colon = h.find(':');
    if (colon != std::string::npos) out.headers.emplace_back(h.substr(0, colon), trim(h.substr(colon + 1)));
    line = next + 2;
  }
  // Takes everything behind the head without looking at Content-Length, so surplus bytes or a
  // second answer remain visible to the test.
  out.body = raw.substr(end + 4);
  return out;
}

// Sends the bytes unchanged over IPv4 loopback and reads until the peer closes. A failed
// connection gives an empty answer with status 0, which the caller's status check then reports.
RawResponse send_raw(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Ten seconds for each read, not for the whole exchange. It keeps a test from hanging when the
  // service leaves the connection open.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string received;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server may answer and close before it read everything
      sent += static_cast<size_t>(n);
    }
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) received.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return parse_response(std::move(received));
}

Call make_call(std::string method, std::string target) {
  Call c;
  c.method = std::move(method);
  c.target = std::move(target);
  return c;
}

Call get(std::string target) { return make_call("GET", std::move(target)); }
Call post(std::string target) { return make_call("POST", std::move(target)); }
Call put(std::string target) { return make_call("PUT", std::move(target)); }
Call del(std::string target) { return make_call("DELETE", std::move(target)); }

// Writes the Host line first, then the call's headers in their order. Connection: close is added
// to each request because send_raw waits for the close.
RawResponse send(int port, const Call& call) {
  std::string text = call.method + " " + call.target + " HTTP/1.1\r\n";
  if (!call.omit_host) text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [name, value] : call.headers) text += name + ": " + value + "\r\n";
  // A GET without a body gets no length, while other methods send one even when it is 0. Tests
  // that supply their own length or none set omit_length.
  if (!call.omit_length && (call.method != "GET" || !call.body.empty()))
    text += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n" + call.body;
  return send_raw(port, text);
}

// Each case must be refused on its own. The cookie with a wrong header shows that the header
// decides, and the token lacking its last character catches a comparison that stops at the shorter
// length.
std::vector<CredentialCase> refused_credentials(const std::string& good_token, const std::string& other_token) {
  const std::string header = "X-Halvane-Local-Key";
  std::string cookie = "halvane_local_token=" + good_token;
  return {
      {"no credential", {}},
      {"wrong header", {{header, "wrong"}}},
      {"wrong cookie", {{"Cookie", "halvane_local_token=wrong"}}},
      {"another instance's token", {{header, other_token}}},
      {"good cookie, wrong header", {{"Cookie", cookie}, {header, "x"}}},
      {"token prefix", {{header, good_token.substr(0, good_token.size() - 1)}}},
      {"non-ASCII header", {{header, "\xe4\xbd\xa0\xff"}}},
  };
}

Call with_headers(Call call, const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) call.header(name, value);
  return call;
}

// The empty entry stands for no Host line. Others start with the right address but continue with
// another name, lack the port, miss it by one, or add a second Host after a correct one.
std::vector<std::string> foreign_host_lines(int port) {
  std::string p = std::to_string(port);
  return {
      "",
      "Host: evil.example:" + p + "\r\n",
      "Host: 127.0.0.1.evil.example:" + p + "\r\n",
      "Host: 127.0.0.1\r\n",
      "Host: 127.0.0.1:" + std::to_string(port + 1) + "\r\n",
      "Host: 127.0.0.1:" + p + "\r\nHost: evil.example\r\n",
  };
}

// The last entry begins with the service's own localhost origin, so comparing only the beginning
// would accept it. Browsers send "null" for pages that have no usable origin.
std::vector<std::string> foreign_origins(int port) {
  return {"http://127.0.0.1:" + std::to_string(port + 1), "https://evil.example", "null",
          "http://localhost:" + std::to_string(port) + ".evil.example"};
}

// Apart from the empty object and the empty body, each case carries the marker, so an answer that
// quotes its input is noticed whichever check refuses it.
std::vector<HostileBody> hostile_bodies(const std::string& marker) {
  constexpr int kDepth = 10000;
  std::string deep, deep_object;
  for (int i = 0; i < kDepth; ++i) deep += "[";
  deep += "\"" + marker + "\"";
  for (int i = 0; i < kDepth; ++i) deep += "]";
  for (int i = 0; i < kDepth; ++i) deep_object += "{\"draft\":";
  deep_object += "\"" + marker + "\"";
  for (int i = 0; i < kDepth; ++i) deep_object += "}";
  // The padding alone is 2097152 bytes, so the whole body is a little over 2 MiB.
  std::string huge = "{\"secret\":\"" + marker + "\",\"pad\":\"" + std::string(2u << 20, 'x') + "\"}";
  std::string wide = "{\"secret\":\"" + marker + "\"";
  // Adds as many keys as the limit allows on top of secret, so the object ends up exactly one key
  // over.
  for (std::size_t i = 0; i < kMaxJsonObjectKeys; ++i) wide += ",\"k" + std::to_string(i) + "\":0";
  wide += "}";
  return {
      {"malformed JSON", "{\"secret\": \"" + marker + "\", "},
      {"truncated literal", "{\"secret\": " + marker},
      {"not an object", "[\"" + marker + "\"]"},
      {"string instead of object", "\"" + marker + "\""},
      {"wrong types", "{\"secret\": [\"" + marker + "\"], \"capital\": \"" + marker + "\", \"local_id\": 5}"},
      {"unknown fields only", "{\"unexpected_field\": \"" + marker + "\"}"},
      {"empty object", "{}"},
      {"empty body", ""},
      {"huge numbers", "{\"capital\": 1e999999, \"count\": 123456789012345678901234567890, \"note\": \"" + marker + "\"}"},
      {"deep nesting", deep},
      {"deep object nesting", deep_object},
      {"2 MiB body", huge},
      {"an object wider than the key limit", wide},
      {"invalid UTF-8", "{\"secret\": \"" + marker + "\xff\xfe\"}"},
      {"wrong Content-Type", "{\"secret\": \"" + marker + "\"}", "text/plain"},
      {"form Content-Type", "secret=" + marker, "application/x-www-form-urlencoded"},
  };
}

// Each change starts from a fresh copy of the valid body, so a refusal has one cause. For n fields
// the result holds 3n + 1 bodies.
std::vector<BodyMutation> field_mutations(const Json& valid, const std::string& marker) {
  std::vector<BodyMutation> out;
  for (auto it = valid.begin(); it != valid.end(); ++it) {
    Json missing = valid;
    missing.erase(it.key());
    out.push_back({"missing " + it.key(), missing});
    Json wrong = valid;
    // An array is replaced by an object and everything else by an array, so the new value never
    // has the type of the old one.
    wrong[it.key()] = it.value().is_array() ? Json(Json{{"x", marker}}) : Json::array({marker});
    out.push_back({"wrong type of " + it.key(), wrong});
    Json huge = valid;
    // 1e308 still fits a double and can be written as JSON. A string field gets it as a wrong
    // type, other fields get the negative value.
    huge[it.key()] = it.value().is_string() ? Json(1e308) : Json(-1e308);
    out.push_back({"huge number in " + it.key(), huge});
  }
  Json unknown = valid;
  unknown["unexpected_field"] = marker;
  out.push_back({"unknown field", unknown});
  return out;
}

// Returns text because a parsed Json number cannot hold 1e400. A placeholder string marks the
// place, and the number replaces it after writing. For {"a":{"b":1}} the places are a and a.b,
// which gives six texts with three numbers each.
std::vector<TextMutation> number_overflow_mutations(const Json& valid) {
  const std::string placeholder = "__overflowing_number__";
  const std::vector<std::pair<std::string, std::string>> numbers = {
      {"1e400", "1e400"}, {"-1e400", "-1e400"}, {"2^70", "1180591620717411303424"}};
  std::vector<std::pair<std::string, Json>> places;
  for (auto it = valid.begin(); it != valid.end(); ++it) {
    Json top = valid;
    top[it.key()] = placeholder;
    places.emplace_back(it.key(), top);
    // Goes one level down and no further; arrays and plain values are replaced only as a whole.
    if (!it.value().is_object()) continue;
    for (auto inner = it.value().begin(); inner != it.value().end(); ++inner) {
      Json nested = valid;
      nested[it.key()][inner.key()] = placeholder;
      places.emplace_back(it.key() + "." + inner.key(), nested);
    }
  }
  std::vector<TextMutation> out;
  for (const auto& [where, body] : places) {
    const std::string text = body.dump();
    const std::string quoted = "\"" + placeholder + "\"";
    // Searches with the quotes included, so they are removed together with the placeholder and a
    // bare number is left. The valid body must not contain the placeholder itself.
    const std::size_t at = text.find(quoted);
    for (const auto& [name, number] : numbers)
      out.push_back({name + " in " + where, text.substr(0, at) + number + text.substr(at + quoted.size())});
  }
  return out;
}

// Status 0, meaning no answer, fails the first check, and a 5xx fails the second. The marker is
// searched for in raw, which covers headers too. EXPECT lets the remaining checks run after a
// failure.
void expect_refused_without_echo(const RawResponse& response, const std::string& marker, const std::string& what) {
  EXPECT_GE(response.status, 400) << what;
  EXPECT_LT(response.status, 500) << what << ": " << response.body;
  EXPECT_FALSE(response.detail_text().empty()) << what << ": " << response.body;
  EXPECT_EQ(response.raw.find(marker), std::string::npos) << what << " echoed the input: " << response.raw;
}

}  // namespace halvane::testing
