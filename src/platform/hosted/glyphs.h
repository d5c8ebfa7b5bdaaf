// The glyphs a PC draws for the control bytes (00h to 1Fh, and 7Fh), where
// a terminal or a console would take them as controls: every host shows
// them as these characters (Unicode code points), never as controls.
#pragma once

#include <cstdint>

namespace hosted {

inline constexpr uint16_t kControlGlyphs[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00h
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 08h
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10h
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 18h
};
inline constexpr uint16_t kGlyph7F = 0x2302;

}  // namespace hosted
