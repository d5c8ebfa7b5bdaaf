// The field locator, module "EXTRACT ".
#pragma once

#include <cstdint>

#include "support/frame.h"
#include "support/text.h"

namespace extract {

extern const frame::ModuleDescriptor kModule;

// Where field `field_number` of `line` begins and how many bytes it has, the
// fields separated by `delimiter`. length is 0 when the line has fewer fields
// (start then names the last field), -1 for an empty delimiter or a field
// number below 1 (start is then not written).
void EXTRACT(const text::Text& line, const text::Text& delimiter, const int16_t& field_number,
             int16_t& start, int16_t& length);

}  // namespace extract
