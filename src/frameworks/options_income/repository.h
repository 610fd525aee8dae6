// The durable paper accounts and parameter overrides of the options strategies,
// in options-income.db: one row per strategy in each of two tables, the record
// kept as its JSON payload. It never holds credentials or live orders. Each
// operation runs one transaction on a connection of its own.
#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/store.h"
#include "frameworks/options_income/models.h"

namespace halvane::frameworks::options {

class OptionsPaperRepository {
 public:
  // Creates the file, its directories and the tables when missing.
  explicit OptionsPaperRepository(std::string path);

  std::optional<OptionsPaperState> get(const std::string& strategy_id) const;
  OptionsPaperState save(const OptionsPaperState& state) const;
  std::vector<OptionsPaperState> list() const;  // by strategy_id

  std::optional<OptionsIncomeStrategyConfig> get_config(const std::string& strategy_id) const;
  OptionsIncomeStrategyConfig save_config(const OptionsIncomeStrategyConfig& strategy) const;

  const std::string& path() const { return store_.path(); }

 private:
  Store store_;
  mutable std::recursive_mutex mutex_;
};

}  // namespace halvane::frameworks::options
