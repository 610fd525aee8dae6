/*
 * Performs HTTP exchanges on curl and takes URLs apart or encodes them. http_perform sets up a
 * fresh handle for each call, then runs one transfer per hop: write_body and write_header fill the
 * response, and redirect_allowed judges each next target through split_url and is_loopback_host.
 * The loop ends in a response or an HttpError. Calls share curl's one-time global setup and, where
 * the caller passes the same one, a cancel flag.
 */
#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <mutex>

#include "common/text.h"

namespace halvane {
namespace {

// call_once makes concurrent first callers wait until the setup has finished, so no handle is
// created before it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What write_body needs to know. The overflow flag lets http_perform tell a body over its cap from
// other failed transfers.
struct Sink {
  std::string* body;
  std::size_t cap;
  bool overflow = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // Tested before appending, so the body never grows past the cap; a body of exactly cap bytes
  // passes.
  if (sink->body->size() + n > sink->cap) {
    sink->overflow = true;
    return 0;  // makes curl abort the transfer with CURLE_WRITE_ERROR
  }
  sink->body->append(data, n);
  return n;
}

// Called by curl once per header line. The split is at the first colon, so a value such as a URL
// keeps its own colons, and the blank line that ends the headers has none and is skipped.
// Returning less than the full length would make curl fail the transfer.
size_t write_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<HttpHeaders*>(user);
  std::string_view line(data, size * count);
  // A new status line (after a redirect or a 100 Continue) starts a new header set.
  if (starts_with(line, "HTTP/")) {
    headers->clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    headers->emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

long to_millis(double seconds) {
  // Written as a negation so that NaN is caught too. These inputs become 1 ms because curl takes 0
  // as its default or as no limit. Otherwise 2.5 gives 2500, and anything over an hour is held to
  // 3600000.
  if (!(seconds > 0) || !std::isfinite(seconds)) return 1;
  return static_cast<long>(std::min(seconds * 1000.0, 3.6e6));
}

void apply_transport(CURL* c, const HttpTransport& t) {
  switch (t.route) {
    case ProxyRoute::environment:
      break;  // curl reads http_proxy / https_proxy / no_proxy itself
    case ProxyRoute::none:
      // An empty string, unlike an unset option, turns off the proxy even when the environment
      // names one.
      curl_easy_setopt(c, CURLOPT_PROXY, "");
      break;
    case ProxyRoute::fixed:
      curl_easy_setopt(c, CURLOPT_PROXY, t.proxy_url.c_str());
      // An empty exception list overrides no_proxy from the environment.
      curl_easy_setopt(c, CURLOPT_NOPROXY, "");
      break;
  }
  // The TLS session with an HTTPS proxy has options of its own, so each setting is made twice. The
  // host value 2 requires the certificate to match the host name.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!t.ca_bundle.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, t.ca_bundle.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, t.ca_bundle.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, nullptr);
  }
}

}  // namespace

bool redirect_allowed(std::string_view from, std::string_view to) {
  auto start = split_url(from);
  auto target = split_url(to);
  if (!start || !target) return false;
  std::string scheme = ascii_lower(target->scheme);
  if (scheme != "http" && scheme != "https") return false;
  // An HTTPS start stays on HTTPS; a plain HTTP start is allowed only on
  // loopback, and so stays there.
  if (ascii_lower(start->scheme) == "https") return scheme == "https";
  return is_loopback_host(target->host);
}

namespace {
// What a failed transfer means for the person who has to fix it.
std::string failure_cause(CURLcode rc, long timeout_ms) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST: return "DNS 解析失败";
    case CURLE_COULDNT_RESOLVE_PROXY: return "代理的 DNS 解析失败";
    case CURLE_COULDNT_CONNECT: return "连接被拒绝或不可达";
    // Rounded up to whole seconds, so 2500 ms reads as 3 and a short limit never reads as 0.
    case CURLE_OPERATION_TIMEDOUT: return "超时（" + std::to_string((timeout_ms + 999) / 1000) + " 秒内没有响应）";
    case CURLE_PEER_FAILED_VERIFICATION: return "TLS 证书校验失败";
    case CURLE_SSL_CONNECT_ERROR: return "TLS 握手失败";
    case CURLE_SSL_CACERT_BADFILE: return "CA 证书文件无法读取";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING: return "连接中断";
    case CURLE_ABORTED_BY_CALLBACK: return "已取消";
    default: return "网络错误";
  }
}

// curl asks at least about once a second, also while nothing arrives.
int abort_when_cancelled(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero answer makes curl stop with CURLE_ABORTED_BY_CALLBACK, which failure_cause reports
  // as a cancellation.
  return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}
}  // namespace

HttpResponse http_perform(const HttpRequest& request, double timeout_seconds, const HttpTransport& transport) {
  // Checked before any setup because the progress callback works only once a transfer is running.
  if (transport.cancel && transport.cancel->load()) throw HttpNetworkError("request cancelled", "已取消");
  global_init();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) throw HttpNetworkError("curl_easy_init failed");
  CURL* c = handle.get();

  HttpResponse response;
  // curl is given raw pointers to the sink, the headers and the error buffer, so these locals must
  // stay in place for every transfer of the loop.
  Sink sink{&response.body, request.max_body_bytes};
  char error_text[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed here rather than by curl, so that each target is
  // checked before anything connects to it.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for time-outs, which would affect the whole process when several
  // threads make requests.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  // Candle pages compress well; the body cap applies to the decoded bytes.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");

  long timeout_ms = to_millis(timeout_seconds);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // With a time-out of 10 seconds, connecting may take 10 s and each transfer 30 s; a
  // total_timeout_seconds of 5 replaces the 30 with 5. curl applies the limit to each perform, so
  // each redirect hop starts it anew.
  long total_ms = request.total_timeout_seconds > 0 ? static_cast<long>(request.total_timeout_seconds * 1000)
                                                    : timeout_ms * 3;
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, total_ms);
  // A stall: under one byte per second for the time-out.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // curl takes whole seconds here and 0 would switch the stall check off, hence at least 1.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, timeout_ms / 1000));

  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl does not copy the body, so the request must outlive the transfers. The explicit size
    // allows NUL bytes in it.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }

  curl_slist* raw_list = nullptr;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    // curl_slist_append copies the text, so the temporary line may go.
    raw_list = curl_slist_append(raw_list, line.c_str());
  }
  // curl adds "Expect: 100-continue" to larger POSTs; the exchanges do not need it.
  raw_list = curl_slist_append(raw_list, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> header_list(raw_list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());

  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, write_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.headers);
  apply_transport(c, transport);
  if (transport.cancel) {
    // curl calls the progress function only when NOPROGRESS is 0. The const_cast serves the
    // untyped pointer option; the callback only reads the flag.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, abort_when_cancelled);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(transport.cancel.get()));
  }

  std::string url = request.url;
  for (int redirects = 0;; ++redirects) {
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // write_body measures the cap against the current size, so a redirect's body left here would
    // count against the next answer.
    response.body.clear();
    response.headers.clear();
    CURLcode rc = curl_easy_perform(c);
    // Looked at before rc, which for this abort is a write error and would be reported as a
    // general network error.
    if (sink.overflow) {
      throw HttpBodyTooLargeError("response body exceeds " + std::to_string(request.max_body_bytes) + " bytes",
                                  "响应超过 " + std::to_string(request.max_body_bytes) + " 字节上限");
    }
    if (rc != CURLE_OK) {
      std::string detail = error_text[0] ? error_text : curl_easy_strerror(rc);
      throw HttpNetworkError(detail, failure_cause(rc, timeout_ms));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    // curl gives the target as an absolute URL, with a relative Location already resolved, or null
    // when there is none. A 304, or another 3xx without a target, therefore leaves the loop as an
    // ordinary response.
    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (response.status < 300 || response.status >= 400 || !location) break;
    // The count starts at 0, so ten redirects are followed and the eleventh fails.
    if (redirects == kMaxRedirects) throw HttpNetworkError("more than " + std::to_string(kMaxRedirects) + " redirects");
    // Copied because curl owns the text and may replace it on the next transfer.
    std::string next = location;
    // Compared with the first URL rather than the previous hop, so the rule set by the start holds
    // along the whole chain.
    if (!redirect_allowed(request.url, next)) throw HttpNetworkError("redirect refused: " + next, "重定向被拒绝");
    // As browsers do: a 303, and a 301 or 302 after a POST, continue as a GET.
    if (response.status == 303 || (request.method == "POST" && (response.status == 301 || response.status == 302))) {
      // Drops the POST body as well. A 307 or 308 does not come here, so a POST is repeated with
      // its body.
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    url = std::move(next);
  }
  if (response.status >= 400) throw HttpStatusError(response.status, std::move(response.body));
  return response;
}

// Works on bytes, so each byte of a UTF-8 sequence is escaped: a space becomes %20 and é becomes
// %C3%A9. The unsigned type keeps ch >> 4 within the 16 hex digits.
std::string url_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

std::string build_query(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [key, value] : params) {
    // Every pair adds at least an equals sign, so out is empty only before the first one.
    if (!out.empty()) out += '&';
    out += url_encode(key) + "=" + url_encode(value);
  }
  return out;
}

static bool is_scheme_text(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (unsigned char ch : s) {
    if (!std::isalnum(ch) && ch != '+' && ch != '-' && ch != '.') return false;
  }
  return true;
}

std::optional<UrlParts> split_url(std::string_view url) {
  UrlParts parts;
  std::string_view rest = url;
  if (auto colon = rest.find(':'); colon != std::string_view::npos && is_scheme_text(rest.substr(0, colon))) {
    parts.scheme = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  std::string_view netloc;
  if (starts_with(rest, "//")) {
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    netloc = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // The fragment is cut off before the query, so in /a#b?c the question mark belongs to the
  // fragment and the query is empty.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    parts.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  parts.path = rest;

  if ((netloc.find('[') == std::string_view::npos) != (netloc.find(']') == std::string_view::npos)) {
    return std::nullopt;
  }
  std::string_view hostinfo = netloc;
  // The last @ divides, so a@b@host has userinfo a@b and host host.
  if (auto at = netloc.rfind('@'); at != std::string_view::npos) {
    parts.has_userinfo = true;
    parts.userinfo = netloc.substr(0, at);
    hostinfo = netloc.substr(at + 1);
  }
  std::string_view port;
  // Brackets are handled first because an IPv6 address holds colons itself: [::1]:8080 gives host
  // ::1 and port 8080.
  if (auto open = hostinfo.find('['); open != std::string_view::npos) {
    auto close = hostinfo.find(']', open);
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = hostinfo.substr(open + 1, close - open - 1);
    std::string_view after = hostinfo.substr(close + 1);
    if (auto colon = after.find(':'); colon != std::string_view::npos) {
      parts.has_port = true;
      port = after.substr(colon + 1);
    }
  } else if (auto colon = hostinfo.find(':'); colon != std::string_view::npos) {
    parts.host = hostinfo.substr(0, colon);
    parts.has_port = true;
    port = hostinfo.substr(colon + 1);
  } else {
    parts.host = hostinfo;
  }
  // Kept as text, with no check for digits or range; that is left to the caller.
  parts.port = port;
  return parts;
}

bool is_loopback_host(std::string_view host) {
  std::string h = ascii_lower(host);
  if (h == "localhost" || h == "::1") return true;
  if (!starts_with(h, "127.")) return false;
  // A dotted quad: four decimal parts of at most three digits, each below 256.
  int parts = 0;
  std::size_t i = 0;
  // Running i up to the size itself makes a trailing dot yield an empty last part, so 127.0.0.1.
  // is refused. 127.1 passes each part but fails the final count of four.
  while (i <= h.size()) {
    std::size_t dot = h.find('.', i);
    if (dot == std::string::npos) dot = h.size();
    std::string_view part(h.data() + i, dot - i);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char ch : part) {
      if (ch < '0' || ch > '9') return false;
      value = value * 10 + (ch - '0');
    }
    if (value > 255) return false;
    ++parts;
    i = dot + 1;
  }
  return parts == 4;
}

}  // namespace halvane
