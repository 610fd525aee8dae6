// The one process-wide settings record. Immutable: components that need other
// values make a modified copy. Nothing here is read from the environment.
#pragma once
#include <string>
#include <vector>

namespace halvane::core {

struct Settings {
  std::string app_name = "Halvane";
  std::string mode = "local";
  std::string db_path = "data/halvane.db";
  std::vector<std::string> cors_origins = {"http://127.0.0.1:8000"};
  bool live_trading_enabled = false;
  double max_live_order_notional = 100.0;
  double max_live_daily_loss_pct = 0.1;

  // A copy with some fields replaced: settings.with([](Settings& s) { s.cors_origins = {...}; }).
  template <class F>
  Settings with(F&& change) const {
    Settings copy = *this;
    change(copy);
    return copy;
  }
};

}  // namespace halvane::core
