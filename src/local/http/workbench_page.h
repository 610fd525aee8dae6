// The technical workbench page: authored as one document with one inline style
// block and one inline script block, split once into the markup and two assets,
// because the service's content-security policy admits no inline script or style.
#pragma once
#include <string>
#include <string_view>

#include "web/http.h"

namespace halvane::local::http {

struct WorkbenchAssets {
  std::string html;  // a stylesheet link where the style block was, a deferred script where the script was
  std::string css;
  std::string js;
};

// ValueError when the document lacks either block.
WorkbenchAssets externalize_workbench_assets(std::string_view document);

// GET /, /assets/technical-workbench.css and /assets/technical-workbench.js,
// without the token guard; the page sets the control cookie.
void add_workbench_page_routes(web::HttpApp& app, const std::string& token);

}  // namespace halvane::local::http
