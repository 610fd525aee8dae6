// The options-income framework's identity. Its digest pins the contract (kinds,
// capabilities, accepted configuration schemas) that stored strategies refer to.
#pragma once
#include "core/frameworks.h"

namespace halvane::frameworks::options {

const core::FrameworkManifest& manifest();

}  // namespace halvane::frameworks::options
