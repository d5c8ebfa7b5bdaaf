// What the hosted DOS services need of an OS layer, stated as concepts that
// each OS layer's files check themselves against.
#pragma once

#include <concepts>
#include <cstdint>

namespace hosted {

// The screen's renderer: it shows the PC text screen that the screen model
// (screen.h) keeps, on the OS's terminal or console. Rows and columns count
// from 0 at the top left corner; the model calls the drawing members only
// within the size the renderer measured.
template <class R>
concept Renderer = requires(R& r, uint8_t& row, uint8_t& column, uint8_t at, uint8_t attribute,
                            int lines, bool located) {
  // The size, when first needed: rows, columns.
  { r.measure(row, column) } -> std::same_as<void>;
  // The cursor when first needed, within the size (rows, columns); false:
  // not known (it is then taken to be at the start of the last row).
  { r.locate(at, at, row, column) } -> std::same_as<bool>;
  // One cell: row, column, character, attribute.
  { r.draw(at, at, at, attribute) } -> std::same_as<void>;
  // A window within the screen (top, left, bottom, right) up by 1 to its
  // height lines (its height: blanked) with the attribute, the cursor as
  // it stands (row, column).
  { r.scroll(at, at, at, at, lines, attribute, at, at) } -> std::same_as<void>;
  { r.bell() } -> std::same_as<void>;
  // The cursor leaves a row downwards (a line feed, a move to a lower row):
  // a renderer that writes whole lines writes it out.
  { r.cursor_down(at) } -> std::same_as<void>;
  { r.place_cursor(at, at) } -> std::same_as<void>;
  // What the renderer gathered, written out: before any call but drawing.
  { r.flush() } -> std::same_as<void>;
  // The end of a run that used the screen: what the drawing changed put
  // back, the cursor left where the program has it when `located`.
  { r.restore_video(located, at, at) } -> std::same_as<void>;
};

}  // namespace hosted
