// The technical workbench page: authored as one document with one inline style
// block and one inline script block, split once into the markup and two assets,
// because the service's content-security policy admits no inline script or style.
// The page itself carries the stylesheet again, inline under its own policy that
// admits exactly that block by its hash, so its first frame asks for nothing.
// The markup is served with the status answer of the moment inline, so the
// script draws the tables without a request, and with the legacy table's first
// rows already written in, so the first frame need not wait for the script.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "web/http.h"

namespace halvane::local::http {

struct WorkbenchAssets {
  std::string html;  // the stylesheet link and the script where the style block was, no script block
  std::string css;
  std::string js;
  std::size_t status_at = 0;  // where in `html` the status block goes: where the script block was
};

// ValueError when the document lacks either block.
WorkbenchAssets externalize_workbench_assets(std::string_view document);

// `json` as the page's inert data block (id "statusSnapshot"): every "<" is
// written \u003c, so no text inside can end the block or open markup.
std::string status_block(std::string_view json);

// The status answer of this moment, as the status route serves it; nullptr
// when there is none (the page then asks for it).
using StatusSource = std::function<std::shared_ptr<const web::SharedBody>()>;

// GET /, /assets/technical-workbench.css and /assets/technical-workbench.js,
// without the token guard; the page sets the control cookie. The page is made
// (and compressed) once per status answer, not per request.
void add_workbench_page_routes(web::HttpApp& app, const std::string& token, StatusSource status);

}  // namespace halvane::local::http
