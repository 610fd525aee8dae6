// The technical-indicator framework's identity. Its digest pins the contract
// (kinds, capabilities, accepted configuration schemas) that stored strategies
// and hosted services refer to, so every entry here is part of that contract.
#pragma once
#include "core/frameworks.h"

namespace halvane::frameworks::technical {

const core::FrameworkManifest& manifest();

}  // namespace halvane::frameworks::technical
