// A cheap pre-check of JSON nesting, so that hostile replies never reach the recursive parts of the
// JSON library (dump, comparison) with thousands of nested containers.
#pragma once

#include <string_view>

namespace hvnc {

// False when arrays and objects nest deeper than `maxDepth` (strings and escapes are skipped).
bool JsonNestingWithin(std::string_view text, int maxDepth);

}  // namespace hvnc
