// The file existence probe: can the file be opened for reading?
#pragma once

#include <cstdint>

#include "support/text.h"

namespace probe {

// result: -1 when the file could be opened for reading (it is closed again
// at once), 0 in every other case. Never raises an error and asks the user
// nothing on a critical error.
void probe_file(const text::Text& name, int16_t& result);

}  // namespace probe
