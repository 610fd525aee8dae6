/*
 * Loads the three page assets while the routes are being added, so a binary that lacks one fails
 * at start-up and not at a request.
 */
#include "local/options/options_workbench.h"

#include "local/embedded_assets.h"
#include "web/control.h"

namespace halvane::local::options {

namespace {

std::string asset(const char* name) {
  auto bytes = embedded_asset(name);
  if (!bytes) throw OsError(std::string("embedded page asset missing: ") + name);
  return std::string(*bytes);
}

}  // namespace

void add_workbench_routes(web::HttpApp& app, const std::string& token) {
  // Only the markup is wrapped with the token; the stylesheet and script are plain fixed answers.
  app.route("GET", "/",
            web::token_page(web::fixed_answer(asset("options-workbench.html"), "text/html; charset=utf-8"), token));
  app.route("GET", "/assets/options-workbench.css", web::fixed_answer(asset("options-workbench.css"), "text/css; charset=utf-8"));
  app.route("GET", "/assets/options-workbench.js",
            web::fixed_answer(asset("options-workbench.js"), "application/javascript; charset=utf-8"));
}

}  // namespace halvane::local::options
