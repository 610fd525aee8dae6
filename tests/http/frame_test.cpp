// The shared frame seen from outside: headers, Host and Origin checks, the
// control token, body limits, the validation answer and the error mapping.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/record.h"
#include "http/harness.h"
#include "web/control.h"
#include "web/errors.h"

namespace halvane::testing {
namespace {

// Tests put this text into request bodies and exception messages, then search the whole raw answer
// for it, so one copied input or exception text is enough to fail them. It is 18 characters long,
// which also makes it too long for Demo's name.
const std::string kMarker = "MARKER-7f3a-SECRET";

// The record that the demo route reads. Its limits decide which test bodies pass:
// {"name":"ab","secret":"s","count":2} sits inside all three ranges, while kMarker as a name
// breaks the 10-character limit yet would be a valid secret.
struct Demo {
  std::string name;
  std::string secret;
  std::int64_t count = 0;
  // The function-local static is built on the first call and shared by later ones. C++ guarantees
  // that threads arriving together wait for that one construction.
  static const record::Schema<Demo>& schema() {
    static const auto s = record::Schema<Demo>("Demo", true)
                              .string("name", &Demo::name, record::Str().len(2, 10))
                              .string("secret", &Demo::secret, record::Str().len(1, 200))
                              .integer("count", &Demo::count, record::Num().range(1, 10));
    return s;
  }
};

// The configured origins use port 1, while RunningApp lets the system pick the service's port.
// They therefore differ from the service's own origin, and the tests can tell a configured origin
// from the same origin.
core::Settings demo_settings() {
  return core::Settings().with([](core::Settings& s) {
    s.app_name = "Demo";
    s.cors_origins = {"http://127.0.0.1:1", "http://[::1]:1"};
  });
}

// A frame with one route of each kind the services use.
std::unique_ptr<web::HttpApp> demo_app(const std::string& token, const std::string& guard_host = "127.0.0.1") {
  // The guard_host parameter reaches only the loopback guard on the credentials route. The address
  // the app listens on is given later, to bind.
  auto app = web::create_http_app({demo_settings(), "local", "demo service"});
  auto control = web::control_guard(token);
  web::RouteOptions guarded{{control}};
  web::RouteOptions with_body{{control}, true};
  // The options are positional, so the default body limit is written out here just to reach the
  // fourth place, the error mapping. Routes built from the other options have no mapping.
  web::RouteOptions mapped{{control}, false, web::kDefaultMaxBodyBytes, web::standard_errors};
  app->route("GET", "/v1/local/ping", [](const web::Request&, web::Response& res) { res.json({{"ok", true}}); },
             guarded);
  // Only the name goes into the answer, so a secret that passed validation does not come back to
  // the client either.
  app->route("POST", "/v1/local/demo", [](const web::Request& req, web::Response& res) {
    Demo d = req.body_record(Demo::schema());
    res.json({{"name", d.name}});
  }, with_body);
  app->route("POST", "/v1/local/bots/{identifier}/run-once", [](const web::Request& req, web::Response& res) {
    res.json({{"id", req.path_param("identifier")}});
  }, guarded);
  // Each path value picks one exception type, so a test can select an error by its URL alone. A
  // kind not in the list falls through to the std::logic_error, which the mapping test expects as
  // a plain 500.
  app->route("POST", "/v1/local/fail/{kind}", [](const web::Request& req, web::Response&) {
    const std::string& kind = req.path_param("kind");
    if (kind == "key") throw KeyError("anything");
    if (kind == "value") throw ValueError("策略参数不正确");
    if (kind == "type") throw TypeError("快速均线周期 必须是数值");
    if (kind == "runtime") throw RuntimeError("venue refused");
    if (kind == "permission") throw PermissionError("live is off");
    // The string literal is never closed, so the parser fails while it holds the marker. The
    // answer must then carry a fixed text instead of the parser's view of the input.
    if (kind == "json") parse_json("{\"secret\": \"" + kMarker);
    if (kind == "http") throw web::HttpFailure(409, "conflict");
    throw std::logic_error(kMarker);
  }, mapped);
  // Throws the same type that the mapped route turns into 422, but without a mapping, so the tests
  // can see that the frame alone answers 500 and keeps the message to itself.
  app->route("GET", "/v1/local/unmapped", [](const web::Request&, web::Response&) {
    throw ValueError(kMarker);
  }, guarded);
  // No options are given, so this route needs no token. X-Frame-Options differs from the frame's
  // own DENY on purpose: the test can then see whose value was kept.
  app->route("GET", "/own-headers", [](const web::Request&, web::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Frame-Options", "SAMEORIGIN");
    res.add_header("Set-Cookie", web::control_cookie("t"));
    res.content("<p>page</p>", "text/html; charset=utf-8");
  });
  // The run of equal letters shrinks well under gzip, and the different tail shows up a body that
  // was cut short. The plain text is 5003 bytes.
  app->route("GET", "/asset", web::fixed_answer(std::string(5000, 'a') + "end", "text/plain"));
  // Two guards in a fixed order: the control token first, then the loopback check. A caller
  // without a token gets 401 even where the loopback guard would answer 403.
  app->route("POST", "/v1/local/credentials", [](const web::Request&, web::Response& res) {
    res.json({{"stored", true}});
  }, web::RouteOptions{{control, web::loopback_guard(guard_host)}});
  // The arguments after the name are the lowest value, the highest value and the default, so a
  // missing limit becomes 50 and both 1 and 200 are still allowed.
  app->route("GET", "/v1/local/events", [](const web::Request& req, web::Response& res) {
    res.json({{"limit", req.query_integer("limit", 1, 200, 50)}, {"force", req.query_boolean("force", false)}});
  }, guarded);
  return app;
}

// GoogleTest builds a new fixture object for each test, so each test has its own token, server and
// port, and none depends on what another one did.
class FrameTest : public ::testing::Test {
 protected:
  // Must stay declared before server: members are initialised in declaration order, and server's
  // initialiser passes this token to demo_app.
  std::string token = web::make_control_token();
  RunningApp server{demo_app(token)};
  int port() const { return server.port(); }
  // Takes the call by value and returns a copy with the token added, so the caller's own Call
  // stays without credentials.
  Call authed(Call c) const { return c.header(web::kControlHeader, token); }
};

TEST_F(FrameTest, HealthIsOpenAndDescribesTheService) {
  auto res = send(port(), get("/health"));
  ASSERT_EQ(res.status, 200);
  Json j = parse_json(res.body);
  // Compares the whole object, so an added or missing key fails as well as a wrong value.
  // HALVANE_VERSION is joined to its neighbours as adjacent string literals and must therefore be
  // a quoted macro.
  EXPECT_EQ(j, Json::parse(R"({"status":"ok","service":"Demo","profile":"local","version":")" HALVANE_VERSION
                           R"(","mode":"local","live_trading_enabled":false})"));
  EXPECT_EQ(server.app().title(), "Demo local");
}

TEST_F(FrameTest, EveryAnswerCarriesTheSecurityHeaders) {
  // Each entry makes the frame stop at a different point, from an unreadable request line to a
  // handler that throws, because each of these paths has to add the headers. The Host case uses
  // send_raw since send writes a correct Host line itself.
  std::vector<std::pair<std::string, RawResponse>> answers = {
      {"200", send(port(), get("/health"))},
      {"401", send(port(), get("/v1/local/ping"))},
      {"403 host", send_raw(port(), "GET /health HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n")},
      {"404", send(port(), get("/nowhere"))},
      {"405", send(port(), authed(get("/v1/local/demo")))},
      {"413", send(port(), authed(post("/v1/local/demo").json(std::string(2u << 20, ' '))))},
      {"422", send(port(), authed(post("/v1/local/demo").json("{")))},
      {"500", send(port(), authed(post("/v1/local/fail/other")))},
      {"400 bad request line", send_raw(port(), "NONSENSE\r\n\r\n")},
  };
  for (const auto& [what, res] : answers) {
    EXPECT_NE(res.status, 0) << what;
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff") << what;
    EXPECT_EQ(res.header("X-Frame-Options"), "DENY") << what;
    EXPECT_EQ(res.header("X-XSS-Protection"), "0") << what;
    EXPECT_EQ(res.header("Referrer-Policy"), "strict-origin-when-cross-origin") << what;
    EXPECT_EQ(res.header("Permissions-Policy"), "camera=(), microphone=(), geolocation=()") << what;
    EXPECT_EQ(res.header("Strict-Transport-Security"), "max-age=31536000; includeSubDomains") << what;
    EXPECT_NE(res.header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos) << what;
    // Error answers must also explain themselves: detail_text gives an empty string when the body
    // is not a JSON object with a detail, so a bare or HTML error page fails here.
    if (res.status >= 400) {
      EXPECT_FALSE(res.detail_text().empty()) << what << ": " << res.raw;
    }
    // The no-store rule is checked for JSON answers only; the loop makes no demand on the caching
    // of other content types.
    if (res.header("Content-Type").starts_with("application/json")) {
      EXPECT_EQ(res.header("Cache-Control"), "no-store") << what;
    }
    // Searches the raw text, so the name is found in a header as well as in the body.
    EXPECT_EQ(res.raw.find("EXCEPTION_WHAT"), std::string::npos) << what;
  }
}

TEST_F(FrameTest, HeadersARouteSetAreKept) {
  // The two headers the route set must win, while one it left alone, X-Content-Type-Options, is
  // still filled in by the frame.
  auto res = send(port(), get("/own-headers"));
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
  EXPECT_EQ(res.header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.header("Set-Cookie"), "halvane_local_token=t; HttpOnly; Path=/; SameSite=Strict");
  EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
}

TEST_F(FrameTest, AFixedAnswerIsCompressedOnlyForClientsThatAcceptGzip) {
  const std::string text = std::string(5000, 'a') + "end";
  struct Case {
    std::string accept;
    bool gzip;
  };
  // The cases pin down how the header is read: coding names ignore case, a weight of zero in
  // either spelling means refusal, any other weight accepts, and a name that merely contains
  // "gzip" does not count.
  for (const auto& c : std::vector<Case>{{"", false},
                                         {"gzip", true},
                                         {"deflate, gzip;q=0.5, br", true},
                                         {"GZIP", true},
                                         {"gzip;q=0", false},
                                         {"gzip; q=0.0", false},
                                         {"br", false},
                                         {"x-gzip-not", false}}) {
    Call call = get("/asset");
    // The empty case sends no Accept-Encoding header at all, which is different from sending one
    // with an empty value.
    if (!c.accept.empty()) call.header("Accept-Encoding", c.accept);
    auto res = send(port(), call);
    ASSERT_EQ(res.status, 200) << c.accept;
    // Vary is expected on the plain answer too, because a cache that stored it must know that
    // another Accept-Encoding could get a different body.
    EXPECT_EQ(res.header("Vary"), "Accept-Encoding") << c.accept;
    EXPECT_EQ(res.header("Cache-Control"), "no-store") << c.accept;
    EXPECT_EQ(res.has_header("Content-Encoding"), c.gzip) << c.accept;
    EXPECT_EQ(c.gzip ? gunzip(res.body) : res.body, text) << c.accept;
    // Content-Length has to count the bytes on the wire, so for a gzip answer it is the compressed
    // size and not 5003.
    EXPECT_EQ(res.header("Content-Length"), std::to_string(res.body.size())) << c.accept;
  }
  // HEAD: the length of what GET would send, and no body.
  Call head = make_call("HEAD", "/asset");
  head.header("Accept-Encoding", "gzip");
  auto res = send(port(), head);
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body.empty());
  // The GET used for comparison sends the same Accept-Encoding. Without it the body would be the
  // 5003 plain bytes, and the lengths would not match.
  EXPECT_EQ(res.header("Content-Length"), std::to_string(send(port(), get("/asset").header("Accept-Encoding", "gzip")).body.size()));
}

TEST_F(FrameTest, TheControlTokenIsRequiredAndTheHeaderWins) {
  std::string other_token = web::make_control_token();
  // A second running service with its own token supplies a credential that is well formed but
  // belongs elsewhere.
  RunningApp other(demo_app(other_token));
  for (const auto& c : refused_credentials(token, other_token)) {
    auto res = send(port(), with_headers(get("/v1/local/ping"), c.headers));
    EXPECT_EQ(res.status, 401) << c.name << ": " << res.raw;
    EXPECT_EQ(res.detail_text(), "local control authentication required") << c.name;
  }
  // The accepted calls show three ways in: the header, the cookie among other cookies, and the
  // cookie beside an empty header. An empty header counts as absent, whereas a wrong non-empty one
  // is refused even with a good cookie.
  std::string cookie = std::string(web::kControlCookie) + "=" + token;
  for (const auto& accepted : std::vector<Call>{
           get("/v1/local/ping").header(web::kControlHeader, token),
           get("/v1/local/ping").header("Cookie", "a=b; " + cookie + "; c=d"),
           get("/v1/local/ping").header("Cookie", cookie).header(web::kControlHeader, ""),
       })
    EXPECT_EQ(send(port(), accepted).status, 200) << accepted.headers.back().second;
  // Each instance has its own token: ours opens nothing there.
  EXPECT_EQ(send(other.port(), get("/v1/local/ping").header(web::kControlHeader, token)).status, 401);
}

TEST_F(FrameTest, OnlyTheBoundLoopbackHostIsServed) {
  std::string p = std::to_string(port());
  // The connection itself is IPv4 in all four cases; only the Host text changes. Names are
  // compared without regard to case, and the port must be present and correct.
  for (std::string host : {"127.0.0.1:" + p, "localhost:" + p, "LOCALHOST:" + p, "[::1]:" + p})
    EXPECT_EQ(send_raw(port(), "GET /health HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n").status, 200)
        << host;
  // The lines are put in raw because send would add its own valid Host. One entry is empty, which
  // makes a request with no Host line at all.
  for (const auto& lines : foreign_host_lines(port())) {
    // Without a token too: the Host check comes before every other answer,
    // and a page that hands out the token cookie hands it to nobody else.
    for (std::string start : {"GET /health", "POST /v1/local/demo", "GET /own-headers"}) {
      // Every request carries a two-byte body that matches its Content-Length, GET included, so a
      // refusal can only come from the Host check and not from a missing length.
      auto res = send_raw(port(), start + " HTTP/1.1\r\n" + lines + "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
      EXPECT_EQ(res.status, 403) << start << " " << lines;
      EXPECT_EQ(res.detail_text(), "request host is not this service's loopback address") << lines;
      EXPECT_FALSE(res.has_header("Set-Cookie")) << start << " " << lines;
    }
  }
}

TEST_F(FrameTest, WritesFromOtherOriginsAreRefused) {
  std::string same = server.origin();
  struct Case {
    std::string name;
    Call call;
    int status;
  };
  // A lambda instead of one shared Call, so each case starts from a fresh request and adds at most
  // one Origin header.
  auto run_once = [&] { return authed(post("/v1/local/bots/lr-1/run-once")); };
  std::vector<Case> cases = {
      {"no Origin", run_once(), 200},
      {"same origin", run_once().header("Origin", same), 200},
      {"configured origin", run_once().header("Origin", "http://[::1]:1"), 200},
      {"reads are not refused", authed(get("/v1/local/ping")).header("Origin", "https://evil.example"), 200},
  };
  // The origin text doubles as the case name, so a failure message shows which one was let
  // through.
  for (const auto& origin : foreign_origins(port())) cases.push_back({origin, run_once().header("Origin", origin), 403});
  for (const auto& c : cases) {
    auto res = send(port(), c.call);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.raw;
    // Checked on refused answers as well as accepted ones: a wildcard would let a page of any
    // origin read the answer.
    EXPECT_NE(res.header("Access-Control-Allow-Origin"), "*") << c.name;
  }
  auto allowed = send(port(), run_once().header("Origin", "http://[::1]:1"));
  EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), "http://[::1]:1");
  // A read from a foreign origin is answered with 200, so the protection lies in the missing
  // header: without Access-Control-Allow-Origin a browser does not hand the answer to the page.
  auto foreign_read = send(port(), authed(get("/v1/local/ping")).header("Origin", "https://evil.example"));
  EXPECT_FALSE(foreign_read.has_header("Access-Control-Allow-Origin"));
  EXPECT_FALSE(foreign_read.has_header("Access-Control-Allow-Credentials"));
}

TEST_F(FrameTest, PreflightAdmitsOnlyTheConfiguredOrigins) {
  // Carries no token, as browsers send preflights without credentials. The frame must therefore
  // answer before the control guard has its turn.
  auto preflight = [&](const std::string& origin, const std::string& method, const std::string& headers) {
    Call c = make_call("OPTIONS", "/v1/local/demo");
    c.header("Origin", origin).header("Access-Control-Request-Method", method);
    if (!headers.empty()) c.header("Access-Control-Request-Headers", headers);
    return send(port(), c);
  };
  // The requested header names are mixed in case and separated by a comma and a space; both must
  // be matched whatever their case.
  auto ok = preflight("http://127.0.0.1:1", "POST", "content-type, X-Halvane-Local-Key");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("Access-Control-Allow-Origin"), "http://127.0.0.1:1");
  EXPECT_EQ(ok.header("Access-Control-Allow-Methods"), "GET, POST, DELETE");
  EXPECT_FALSE(ok.has_header("Access-Control-Allow-Credentials"));
  // This and the next two calls each change one thing from the accepted preflight, first the
  // origin, then the method, then the header, so each 400 has a single cause.
  EXPECT_EQ(preflight("https://evil.example", "POST", "").status, 400);
  EXPECT_EQ(preflight("http://127.0.0.1:1", "PUT", "").status, 400);
  EXPECT_EQ(preflight("http://127.0.0.1:1", "POST", "x-other").status, 400);
  EXPECT_FALSE(preflight("https://evil.example", "POST", "").has_header("Access-Control-Allow-Origin"));
}

TEST_F(FrameTest, BodiesMustBeBoundedJsonWithALength) {
  // Returns a new authorised call each time, so changes made for one case do not leak into the
  // next.
  auto body = [&] { return authed(post("/v1/local/demo")); };
  Call text = body();
  text.body = "{}";
  text.header("Content-Type", "text/plain");
  EXPECT_EQ(send(port(), text).status, 415);
  // send adds a Content-Length but no Content-Type, so this case shows that a missing type is
  // refused in the same way as a wrong one.
  Call none = body();
  none.body = "{}";
  EXPECT_EQ(send(port(), none).status, 415);
  Call chunked = body().json("");
  chunked.omit_length = true;
  chunked.header("Transfer-Encoding", "chunked");
  // A correct chunked body: one chunk of two bytes, "{}", then the zero-size chunk that ends it.
  // It is refused for having no declared length, not for being malformed.
  chunked.body = "2\r\n{}\r\n0\r\n\r\n";
  EXPECT_EQ(send(port(), chunked).status, 411);
  Call gzip = body().json("{}");
  gzip.header("Content-Encoding", "gzip");
  EXPECT_EQ(send(port(), gzip).status, 415);
  // This route takes no body, yet a POST without a length is still answered with 411, so the rule
  // does not depend on the route's body option.
  Call unknown_length = authed(post("/v1/local/bots/x/run-once"));
  unknown_length.omit_length = true;
  EXPECT_EQ(send(port(), unknown_length).status, 411);
  Call lying = body().json("{}");
  lying.omit_length = true;
  // Far more than a 64-bit integer can hold. The value must be refused as a bad request instead of
  // wrapping round to a small length that looks acceptable.
  lying.header("Content-Length", "99999999999999999999999");
  EXPECT_EQ(send(port(), lying).status, 400);
  // The token is checked before any body limit: no body work for strangers.
  EXPECT_EQ(send(port(), post("/v1/local/demo").json(std::string(2u << 20, ' '))).status, 401);
}

TEST_F(FrameTest, HostileBodiesAreRefusedWithoutEcho) {
  // The refusals differ by case, such as 413 for size or 415 for type, so the helper accepts any
  // 4xx status and concentrates on the missing echo.
  for (const auto& hostile : hostile_bodies(kMarker)) {
    Call c = authed(post("/v1/local/demo"));
    c.body = hostile.body;
    c.header("Content-Type", hostile.content_type);
    expect_refused_without_echo(send(port(), c), kMarker, hostile.name);
  }
  // Starts from a body that passes and changes one thing at a time: three changes for each of
  // three fields plus one unknown field make ten requests. All are well-formed JSON, so the exact
  // status is 422.
  for (const auto& mutation : field_mutations(parse_json(R"({"name":"ab","secret":"s","count":2})"), kMarker)) {
    auto res = send(port(), authed(post("/v1/local/demo")).json(dump_compact(mutation.body)));
    expect_refused_without_echo(res, kMarker, mutation.name);
    EXPECT_EQ(res.status, 422) << mutation.name;
  }
}

TEST_F(FrameTest, AValidationAnswerNamesTheFieldNeverTheValue) {
  // Breaks two rules at once: the name has 18 characters where 10 are allowed, and secret is
  // missing. Count is valid, so exactly two entries are expected, in the order the schema declares
  // the fields.
  auto res = send(port(), authed(post("/v1/local/demo")).json(R"({"name":")" + kMarker + R"(","count":2})"));
  ASSERT_EQ(res.status, 422);
  Json detail = parse_json(res.body)["detail"];
  ASSERT_EQ(detail.size(), 2u) << res.body;
  for (const auto& entry : detail) {
    // Collects the keys in the order they were sent. The exact comparison also proves that no
    // further key, such as one holding the rejected input, was added.
    std::vector<std::string> keys;
    for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "loc", "msg"}));
  }
  EXPECT_EQ(detail[0]["loc"], Json::parse(R"(["body","name"])"));
  EXPECT_EQ(detail[1]["loc"], Json::parse(R"(["body","secret"])"));
  EXPECT_EQ(detail[1]["type"], "missing");
  EXPECT_EQ(res.raw.find(kMarker), std::string::npos);
  auto ok = send(port(), authed(post("/v1/local/demo")).json(R"({"name":"ab","secret":"s","count":2})"));
  EXPECT_EQ(ok.status, 200);
  // Compared as text, so both the compact form and the absence of the secret are fixed.
  EXPECT_EQ(ok.body, R"({"name":"ab"})");
}

TEST_F(FrameTest, QueryValuesAreChecked) {
  EXPECT_EQ(send(port(), authed(get("/v1/local/events"))).body, R"({"limit":50,"force":false})");
  EXPECT_EQ(send(port(), authed(get("/v1/local/events?limit=200&force=true"))).body, R"({"limit":200,"force":true})");
  // Covers both sides of the range, text that is not a number, an empty value, a word that is not
  // a boolean and a number too large for a 64-bit integer. An empty limit is an error and does not
  // fall back to 50.
  for (std::string bad : {"limit=0", "limit=201", "limit=abc", "limit=", "force=maybe", "limit=99999999999999999999"}) {
    auto res = send(port(), authed(get("/v1/local/events?" + bad)));
    EXPECT_EQ(res.status, 422) << bad;
    Json loc = parse_json(res.body)["detail"][0]["loc"];
    EXPECT_EQ(loc[0], "query") << bad;
  }
}

TEST_F(FrameTest, TheStandardMappingTurnsErrorKindsIntoStatuses) {
  struct Case {
    std::string kind;
    int status;
    std::string detail;
  };
  // Messages of the value, type, runtime, permission and http kinds reach the client unchanged.
  // The key, json and other kinds get a fixed text, so what their exceptions say stays inside.
  std::vector<Case> cases = {
      {"key", 404, "local bot not found"},
      {"value", 422, "策略参数不正确"},
      {"type", 422, "快速均线周期 必须是数值"},
      {"runtime", 422, "venue refused"},
      {"permission", 422, "live is off"},
      {"json", 422, "JSON decode error"},
      {"http", 409, "conflict"},
      {"other", 500, "Internal Server Error"},
  };
  for (const auto& c : cases) {
    auto res = send(port(), authed(post("/v1/local/fail/" + c.kind)));
    EXPECT_EQ(res.status, c.status) << c.kind;
    EXPECT_EQ(res.detail_text(), c.detail) << c.kind;
    // Matters for the json and other kinds, whose exceptions are raised from text that contains
    // the marker.
    EXPECT_EQ(res.raw.find(kMarker), std::string::npos) << c.kind;
  }
  auto unmapped = send(port(), authed(get("/v1/local/unmapped")));
  EXPECT_EQ(unmapped.status, 500);
  EXPECT_EQ(unmapped.raw.find(kMarker), std::string::npos);
}

TEST(FrameLoopbackGuard, ANonLoopbackServiceRefusesCredentialRoutesOnly) {
  std::string token = web::make_control_token();
  // The guard judges the host the service was built for; the test itself stays on loopback.
  RunningApp server(demo_app(token, "0.0.0.0"));
  // The token is valid here, so the 403 can only come from the loopback guard. The 401 below shows
  // the token check running first, and the 200 for ping shows that other routes are untouched.
  auto cred = send(server.port(), post("/v1/local/credentials").header(web::kControlHeader, token));
  EXPECT_EQ(cred.status, 403);
  EXPECT_EQ(cred.detail_text(), "凭证只能在本机 loopback 工作台录入");
  EXPECT_EQ(send(server.port(), post("/v1/local/credentials")).status, 401);
  EXPECT_EQ(send(server.port(), get("/v1/local/ping").header(web::kControlHeader, token)).status, 200);
  // The IPv6 loopback address has to count as loopback too, although the test again connects over
  // IPv4.
  RunningApp loopback(demo_app(token, "::1"));
  EXPECT_EQ(send(loopback.port(), post("/v1/local/credentials").header(web::kControlHeader, token)).status, 200);
}

TEST(FrameLifecycle, APortInUseIsAClearErrorAndStopEndsServing) {
  std::string token = web::make_control_token();
  // Stays alive through the attempt below and so keeps its port occupied. The second app is driven
  // by hand because RunningApp would bind to a free port.
  RunningApp first(demo_app(token));
  auto second = demo_app(token);
  try {
    second->bind("127.0.0.1", first.port());
    FAIL() << "bound a port in use";
  } catch (const web::BindError& e) {
    EXPECT_NE(std::string(e.what()).find("端口已被占用"), std::string::npos) << e.what();
  }

  std::atomic<int> started{0}, stopped{0};
  auto app = demo_app(token);
  // Binding happens on this thread before serving starts, so port() is already known when the
  // request is sent.
  app->bind("127.0.0.1", 0);
  // The second callback stores started + 1, so a final value of 2 proves that it ran, and ran
  // after the first one. Had the start callback not run before it, the result would be 1.
  std::thread serving([&] { app->serve([&] { started = 1; }, [&] { stopped = started + 1; }); });
  while (!started) std::this_thread::yield();
  EXPECT_EQ(send(app->port(), get("/health")).status, 200);
  app->stop();
  // Returns only if stop really makes serve come back; the check of stopped after it then needs no
  // further waiting.
  serving.join();
  EXPECT_EQ(stopped, 2);

  // A stop that comes first keeps serve from starting at all.
  auto early = demo_app(token);
  early->bind("127.0.0.1", 0);
  early->stop();
  bool ran = false;
  // Called on the test's own thread: if the earlier stop were forgotten, this call would go on
  // serving and the test would hang here.
  early->serve([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST_F(FrameTest, AnAnswerToConnectionCloseEndsTheConnectionAtOnce) {
  const std::string host = "Host: " + server.host_header() + "\r\n";
  // The requests end at different stages, some before the head is even parsed. The 413 case
  // announces 9999999 bytes and sends one, so the service must answer and close without waiting
  // for the rest.
  std::vector<std::pair<std::string, std::string>> requests = {
      {"404", "GET /nowhere HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"},
      {"401", "GET /v1/local/ping HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"},
      {"403 host", "GET /health HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n"},
      {"413 unread body", "POST /v1/local/demo HTTP/1.1\r\n" + host + web::kControlHeader + ": " + token +
                              "\r\nContent-Type: application/json\r\nContent-Length: 9999999\r\nConnection: close\r\n\r\n{"},
      {"400 head", "GET /health HTTP/1.1\r\n" + host + "Bad Header\r\nConnection: close\r\n\r\n"},
      {"unknown method", "FOO /health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"},
      {"414 target", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"},
      {"200", "GET /health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"},
  };
  for (const auto& [what, bytes] : requests) {
    auto [res, seconds] = timed_send_raw(port(), bytes);
    // A status of 0 means no complete answer head arrived, so closing without an answer does not
    // pass as a quick close.
    EXPECT_NE(res.status, 0) << what;
    EXPECT_EQ(res.header("Connection"), "close") << what;
    EXPECT_LT(seconds, 1.0) << what << ": the connection lingered";
  }
}

// Clients that hold connections without finishing a request take no worker:
// the service answers others at once, and ends heads that never complete.
TEST(FrameSlowClients, OthersAreAnsweredWhileConnectionsAreHeldAndSlowHeadsEnd) {
  RunningApp server(demo_app(web::make_control_token()));
  const std::string host = "Host: " + server.host_header() + "\r\n";
  // Two kinds of held connection: 200 opened with no text to send, and 16 that send a request line
  // and a Host but not the blank line that would end the head.
  HeldConnections idle(server.port(), 200);
  HeldConnections slow(server.port(), 16, "GET /health HTTP/1.1\r\n" + host);
  for (int round = 0; round < 3; ++round) {
    auto [res, seconds] = timed_send_raw(server.port(), "GET /health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    EXPECT_EQ(res.status, 200) << round;
    EXPECT_LT(seconds, 3.0) << round;
    // Each line is 11 bytes and keeps the heads growing without ending them. MSG_NOSIGNAL turns a
    // write to a closed connection into an error return; otherwise SIGPIPE could end the whole
    // test process.
    for (int i = 0; i < 16; ++i) ::send(slow.fd(i), "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
  }
  // One header line a second forever: the head's deadline ends it all the same.
  auto started = std::chrono::steady_clock::now();
  bool closed = false;
  // Sends another line about every half second and gives up after 20 seconds, so a service that
  // keeps the connection fails the test instead of blocking it.
  while (!closed && std::chrono::steady_clock::now() - started < std::chrono::seconds(20)) {
    // A failed send shows the connection is gone, but the first send after the peer closes can
    // still succeed, so the read below looks for the end as well.
    closed = ::send(slow.fd(0), "X-Slow: 1\r\n", 11, MSG_NOSIGNAL) < 0;
    char byte;
    // With MSG_DONTWAIT the read gives -1 when nothing is waiting and 0 only once the peer has
    // closed. A byte of an answer gives 1 and leaves the loop running.
    closed = closed || ::recv(slow.fd(0), &byte, 1, MSG_DONTWAIT) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(closed) << "a head that never ends kept its connection for 20 s";
}

// An IPv6 address contains colons itself, so without brackets the port could not be told apart
// from the address.
TEST(FrameOrigins, IPv6HostsAreWrittenInBrackets) {
  EXPECT_EQ(web::http_origin("::1", 8765), "http://[::1]:8765");
  EXPECT_EQ(web::http_origin("127.0.0.1", 8765), "http://127.0.0.1:8765");
  EXPECT_EQ(web::http_origin("localhost", 1), "http://localhost:1");
}

}  // namespace
}  // namespace halvane::testing

namespace halvane::testing {
namespace {

// A refused request's body is never read as a request of its own.
TEST(FrameKeepAlive, ARefusedBodyIsNotParsedAsTheNextRequest) {
  RunningApp server(demo_app(web::make_control_token()));
  std::string host = "Host: " + server.host_header() + "\r\n";
  // A complete request with a correct Host, which would earn a 200 if the service ever took these
  // bytes for a new request.
  std::string smuggled = "GET /health HTTP/1.1\r\n" + host + "\r\n";
  {
    // No Connection: close is sent, so the client leaves the connection open for reuse, and
    // Content-Length covers the inner request exactly. There is no token either, yet 403 is
    // expected, so the Origin check comes before the token check.
    std::string first = "POST /v1/local/demo HTTP/1.1\r\n" + host + "Origin: https://evil.example\r\n" +
                        "Content-Type: application/json\r\nContent-Length: " + std::to_string(smuggled.size()) +
                        "\r\n\r\n" + smuggled;
    // A second answer would be the smuggled one's.
    auto res = send_raw(server.port(), first);
    EXPECT_EQ(res.status, 403) << res.raw;
    // send_raw collects everything up to the close, so a second answer on the same connection
    // would appear in raw behind the first.
    EXPECT_EQ(res.raw.find("HTTP/1.1 200"), std::string::npos) << res.raw;
  }
}

}  // namespace
}  // namespace halvane::testing
