// The anonymous installation record of the state directory,
// "anonymous-client.json": a random id that never leaves the machine (only its
// digest does) and the time it was made. Made only when telemetry needs it.
#pragma once
#include <string>

#include "common/record.h"
#include "common/time.h"

namespace halvane::local {

inline constexpr const char* kAnonymousClientFile = "anonymous-client.json";

struct AnonymousClientState {
  std::string installation_id;  // 32 lower-case hex digits
  UtcTime installed_at;
  static const record::Schema<AnonymousClientState>& schema();
};

// Reads and validates the file of the state directory, or, when there is none,
// makes a new state and writes it atomically (private, never half-written).
// A file that cannot be read or validated is left as it is and its error
// reaches the caller.
AnonymousClientState load_or_create_anonymous_state(const std::string& state_dir, const Clock& clock);

}  // namespace halvane::local
