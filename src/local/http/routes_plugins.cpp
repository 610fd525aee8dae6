// The manifests of the plugin registry, of one kind when asked.
#include "local/http/app.h"

namespace halvane::local::http {

void add_plugin_routes(web::HttpApp& app, LocalServices& s) {
  app.route("GET", "/v1/local/plugins", [&s](const web::Request& req, web::Response& res) {
    const std::optional<std::string> kind = req.query("kind");
    // Without a kind this check is skipped and the registry gets an empty filter. A given kind
    // must match exactly: "strategy" passes, "Strategy" is refused before the registry is asked.
    if (kind && *kind != "strategy" && *kind != "connector") {
      throw web::request_invalid("query", "kind", "enum", "must be strategy or connector");
    }
    Json manifests = Json::array();
    for (const auto& manifest : s.registry.list(kind)) manifests.push_back(core::PluginManifest::schema().write(manifest));
    res.json(manifests);
  }, control_route(s, {.standard_errors = false}));
}

}  // namespace halvane::local::http
