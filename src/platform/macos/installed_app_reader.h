#pragma once

#include <atomic>
#include <string>

#include "primitives/preflight_records.h"

namespace installer {

// Looks at what is already at the inspection's target (the bundle path): the workspace of an
// interrupted install, or an installed bundle of the product. Records its version and adds
// its bytes to `existing_bytes`. Returns false when nothing there is recognised (no bundle,
// or a workspace journal of another schema), leaving the inspection unchanged. Raises
// "installed-unknown", "cancelled", and passes on version, size, identity and JSON errors.
bool ReadMacInstalled(PathInspection& inspection, const std::string& product,
                      const std::atomic<bool>& cancel);

}  // namespace installer
