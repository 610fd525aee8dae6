// The options workbench page: its markup, stylesheet and script, embedded in
// the binary. The markup links the other two and holds no inline script or
// style, so the frame's Content-Security-Policy applies unchanged.
#pragma once
#include <string>

#include "web/http.h"

namespace halvane::local::options {

// GET / (the markup; hands the control token to the page in its cookie),
// GET /assets/options-workbench.css and GET /assets/options-workbench.js.
void add_workbench_routes(web::HttpApp& app, const std::string& token);

}  // namespace halvane::local::options
