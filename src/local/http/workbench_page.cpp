#include "local/http/workbench_page.h"

#include "common/errors.h"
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
  out.html.append(script.before);
  out.html.append("<script src=\"/assets/technical-workbench.js\" defer></script>");
  out.html.append(script.after);
  out.css = trim(std::string(style.inside));
  out.js = trim(std::string(script.inside));
  return out;
}

void add_workbench_page_routes(web::HttpApp& app, const std::string& token) {
  const auto document = embedded_asset("technical-workbench.html");
  if (!document) throw OsError("embedded page asset missing: technical-workbench.html");
  WorkbenchAssets assets = externalize_workbench_assets(*document);
  app.route("GET", "/", web::token_page(std::move(assets.html), token));
  app.route("GET", "/assets/technical-workbench.css", web::fixed_answer(std::move(assets.css), "text/css; charset=utf-8"));
  app.route("GET", "/assets/technical-workbench.js",
            web::fixed_answer(std::move(assets.js), "application/javascript; charset=utf-8"));
}

}  // namespace halvane::local::http
