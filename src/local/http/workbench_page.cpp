#include "local/http/workbench_page.h"

#include <ctime>
#include <mutex>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/gzip.h"
#include "common/text.h"
#include "common/json.h"
#include "local/embedded_assets.h"
#include "local/http/workbench_rows.h"
#include "web/control.h"

namespace halvane::local::http {
namespace {

constexpr std::string_view kStylesheetLink = "<link rel=\"stylesheet\" href=\"/assets/technical-workbench.css\">";

struct Split {
  std::string_view before, inside, after;
};

// Splits at the first start tag "<name" (its attributes included) and the
// first end tag after it.
Split split_block(std::string_view text, std::string_view name) {
  const std::string open = "<" + std::string(name);
  const std::string close = "</" + std::string(name) + ">";
  std::size_t start = text.find(open);
  while (start != std::string_view::npos) {
    const char next = start + open.size() < text.size() ? text[start + open.size()] : '\0';
    if (next == '>' || next == ' ' || next == '\n' || next == '\t') break;
    start = text.find(open, start + 1);
  }
  if (start == std::string_view::npos) throw ValueError("workbench page has no " + std::string(name) + " block");
  const std::size_t body = text.find('>', start);
  const std::size_t end = body == std::string_view::npos ? body : text.find(close, body);
  if (end == std::string_view::npos) throw ValueError("workbench page has an unclosed " + std::string(name) + " block");
  return {text.substr(0, start), text.substr(body + 1, end - body - 1), text.substr(end + close.size())};
}

}  // namespace

WorkbenchAssets externalize_workbench_assets(std::string_view document) {
  const Split style = split_block(document, "style");
  const Split script = split_block(style.after, "script");
  WorkbenchAssets out;
  out.html.reserve(document.size());
  out.html.append(style.before);
  out.html.append(kStylesheetLink);
  // Fetched beside the stylesheet and run once the markup is parsed; the first
  // frame does not wait for it, because the page already holds the first rows.
  out.html.append("<script src=\"/assets/technical-workbench.js\" defer></script>");
  out.html.append(script.before);
  out.status_at = out.html.size();
  out.html.append(script.after);
  out.css = trim(std::string(style.inside));
  out.js = trim(std::string(script.inside));
  return out;
}

std::string status_block(std::string_view json) {
  std::string out = "<script type=\"application/json\" id=\"statusSnapshot\">";
  out.reserve(out.size() + json.size() + json.size() / 16 + 9);
  // "<" stands only inside strings in JSON text, where \u003c reads the same.
  for (char c : json) {
    if (c == '<') out.append("\\u003c");
    else out.push_back(c);
  }
  return out.append("</script>");
}

namespace {

// The legacy table's body in the markup, whose rows the page is built with.
constexpr std::string_view kRowsOpen = "<tbody id=\"botTable\">";
// As many rows as the script draws in its first batch.
constexpr std::size_t kFirstRows = 24;

// The page of the latest status answer, made when a request first finds that
// answer new: the status inline and the first rows of the legacy table drawn.
class StatusPage {
 public:
  StatusPage(const std::string& html, std::size_t status_at, const std::string& css, StatusSource status)
      : policy_(web::content_security_policy("'sha256-" + sha256_base64(css) + "'")), status_(std::move(status)) {
    const std::size_t open = html.find(kRowsOpen);
    const std::size_t rows = open == std::string::npos ? open : open + kRowsOpen.size();
    const std::size_t close = rows == std::string::npos ? rows : html.find("</tbody>", rows);
    if (close == std::string::npos || close > status_at) throw ValueError("workbench page has no legacy table body");
    head_ = html.substr(0, rows);
    // The first frame waits for the stylesheet: the page carries it, pinned by
    // its hash, instead of asking for it after the markup.
    const std::size_t link = head_.find(kStylesheetLink);
    if (link == std::string::npos) throw ValueError("workbench page has no stylesheet link");
    head_.replace(link, kStylesheetLink.size(), "<style>" + css + "</style>");
    loading_rows_ = html.substr(rows, close - rows);
    middle_ = html.substr(close, status_at - close);
    tail_ = html.substr(status_at);
  }

  // The frame's policy with the page's own style block admitted.
  const std::string& policy() const { return policy_; }

  std::shared_ptr<const web::SharedBody> current() {
    auto status = status_ ? status_() : nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    if (page_ && status == shown_) return page_;
    auto page = std::make_shared<web::SharedBody>();
    page->identity = head_;
    page->identity.append(status ? first_rows(status->identity) : loading_rows_);
    page->identity.append(middle_);
    if (status) page->identity.append(status_block(status->identity));
    page->identity.append(tail_);
    page->gzip = gzip_compress(page->identity);
    shown_ = std::move(status);
    page_ = std::move(page);
    return page_;
  }

 private:
  // The rows as the script would draw them first, else the loading row it replaces.
  std::string first_rows(const std::string& status_text) const {
    try {
      Json status = parse_json(status_text);
      ReleaseOnExit release(status);
      if (auto rows = legacy_rows_markup(status, kFirstRows, std::time(nullptr))) return *std::move(rows);
    } catch (const JsonError&) {
    }
    return loading_rows_;
  }

  const std::string policy_;
  std::string head_, loading_rows_, middle_, tail_;
  const StatusSource status_;
  std::mutex mutex_;  // shown_ and page_
  std::shared_ptr<const web::SharedBody> shown_;
  std::shared_ptr<const web::SharedBody> page_;
};

}  // namespace

void add_workbench_page_routes(web::HttpApp& app, const std::string& token, StatusSource status) {
  const auto document = embedded_asset("technical-workbench.html");
  if (!document) throw OsError("embedded page asset missing: technical-workbench.html");
  WorkbenchAssets assets = externalize_workbench_assets(*document);
  auto page = std::make_shared<StatusPage>(assets.html, assets.status_at, assets.css, std::move(status));
  app.route("GET", "/", web::token_page([page](const web::Request&, web::Response& res) {
    res.set_header("Content-Security-Policy", page->policy());
    res.shared(page->current(), "text/html; charset=utf-8");
  }, token));
  app.route("GET", "/assets/technical-workbench.css", web::fixed_answer(std::move(assets.css), "text/css; charset=utf-8"));
  app.route("GET", "/assets/technical-workbench.js",
            web::fixed_answer(std::move(assets.js), "application/javascript; charset=utf-8"));
}

}  // namespace halvane::local::http
