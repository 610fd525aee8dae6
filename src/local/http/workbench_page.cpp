#include "local/http/workbench_page.h"

#include <mutex>

#include "common/errors.h"
#include "common/gzip.h"
#include "common/text.h"
#include "local/embedded_assets.h"
#include "web/control.h"

namespace halvane::local::http {
namespace {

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
  out.html.append("<link rel=\"stylesheet\" href=\"/assets/technical-workbench.css\">");
  // Fetched beside the stylesheet, run once the markup is parsed, and the
  // first frame waits for it: the rows it draws from the inline status are in
  // that frame, instead of a frame of empty tables laid out and drawn again.
  out.html.append("<script src=\"/assets/technical-workbench.js\" defer blocking=\"render\"></script>");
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

// The page of the latest status answer, made when a request first finds that
// answer new.
class StatusPage {
 public:
  StatusPage(std::string html, std::size_t status_at, StatusSource status)
      : before_(html.substr(0, status_at)), after_(html.substr(status_at)), status_(std::move(status)) {}

  std::shared_ptr<const web::SharedBody> current() {
    auto status = status_ ? status_() : nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    if (page_ && status == shown_) return page_;
    auto page = std::make_shared<web::SharedBody>();
    page->identity = before_;
    if (status) page->identity.append(status_block(status->identity));
    page->identity.append(after_);
    page->gzip = gzip_compress(page->identity);
    shown_ = std::move(status);
    page_ = std::move(page);
    return page_;
  }

 private:
  const std::string before_, after_;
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
  auto page = std::make_shared<StatusPage>(std::move(assets.html), assets.status_at, std::move(status));
  app.route("GET", "/", web::token_page([page](const web::Request&, web::Response& res) {
    res.shared(page->current(), "text/html; charset=utf-8");
  }, token));
  app.route("GET", "/assets/technical-workbench.css", web::fixed_answer(std::move(assets.css), "text/css; charset=utf-8"));
  app.route("GET", "/assets/technical-workbench.js",
            web::fixed_answer(std::move(assets.js), "application/javascript; charset=utf-8"));
}

}  // namespace halvane::local::http
