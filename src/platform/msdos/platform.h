// The platform interface on MS-DOS itself.
#pragma once

#include <cstdint>

#include "platform/dos.h"

namespace msdos {

// Prepares the program (its stack measure when built for it, the static
// constructors) and gives the platform, which reads the command tail and the
// environment from the program segment prefix at `psp`. `data_end` is the end of the data segment
// that DOS granted; `store_size` is the text store's size, which the answer on the memory granted
// is reckoned from.
dos::Dos& make_platform(uint16_t psp, uint32_t data_end, uint32_t store_size);

}  // namespace msdos
