// Advice to the system about large blocks of memory the process is about to fill.
#pragma once

#include <cstddef>

namespace q63::platform {

// Blocks at least this large are worth backing with huge pages.
inline constexpr size_t kLargeBlockBytes = size_t{4} << 20;

// Asks for huge pages behind the whole 2 MB pages inside [data, data + bytes) of a
// block of at least kLargeBlockBytes that is not yet written, so that filling it takes
// a few page faults instead of one per 4 KB. Where the system has no such advice, or
// for a smaller block, nothing happens; the contents never change either way.
void AdviseLargeBlock(void* data, size_t bytes);

}  // namespace q63::platform
