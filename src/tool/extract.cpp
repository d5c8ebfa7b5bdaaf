/*
 * Walks a line from separator to separator, counting the wanted field number down to zero, and
 * hands back where that field starts and how long it is.
 */
#include "tool/extract.h"

namespace extract {

const frame::ModuleDescriptor kModule = {{'E', 'X', 'T', 'R', 'A', 'C', 'T', ' '}, 0x1100};

namespace {
// Call sites within the module.
constexpr uint16_t kSiteFind = 0x0024;
}  // namespace

void EXTRACT(const text::Text& line, const text::Text& delimiter, const int16_t& field_number,
             int16_t& start, int16_t& length) {
  const frame::ModuleDescriptor* caller = frame::enter_module(&kModule);
  int16_t counter = field_number;
  if (text::text_length(delimiter) > 0 && field_number > 0) {
    start = 1;
    int16_t pos = 0;
    do {
      frame::call_site(kSiteFind);
      pos = text::text_find(start, line, delimiter);
      counter = static_cast<int16_t>(counter - 1);
      if (counter == 0) {
        if (pos != 0) {
          length = static_cast<int16_t>(pos - start);
        } else {
          // No separator follows the last field, so it runs to the line's end: in "A BC" field 2
          // starts at 3 and has 4 - 3 + 1 = 2 bytes.
          length = static_cast<int16_t>(text::text_length(line) - start + 1);
        }
      } else if (pos == 0) {
        length = 0;
      } else {
        start = static_cast<int16_t>(pos + text::text_length(delimiter));
      }
    } while (pos != 0 && counter != 0);
  } else {
    length = -1;
  }
  frame::enter_module(caller);
}

}  // namespace extract
