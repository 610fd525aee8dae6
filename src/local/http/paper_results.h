// What the positions answer adds beside the bots' rows: the composites'
// positions in rows of the same shape, each paper strategy's results (equity,
// realised and unrealised profit from its paper book, positions valued at the
// latest closed price it saw) and the total paper equity over the recorded
// events. Read-only views of the stored records and the event log.
#pragma once
#include <vector>

#include "common/json.h"
#include "core/accounts.h"
#include "local/composites/composite_models.h"
#include "local/stores/events.h"

namespace halvane::local::http {

// One row per symbol a composite holds (live and paper), keyed by composite_id.
Json composite_position_rows(const std::vector<composites::CompositeStrategyRecord>& records);

// [{strategy_id, kind "bot"|"composite", name, status, capital, equity,
//   realized_pnl, unrealized_pnl, positions}] for the paper strategies.
Json paper_results(const std::vector<core::BotRecord>& bots,
                   const std::vector<composites::CompositeStrategyRecord>& records);

// [{observed_at, equity}], oldest first: after each recorded paper run in
// `events` (newest first, as listed), the sum over today's paper strategies of
// the equity each last reported (its capital before its first report).
Json paper_equity_curve(const std::vector<LocalEvent>& events, const Json& results);

}  // namespace halvane::local::http
