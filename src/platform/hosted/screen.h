// The PC text screen as the video BIOS keeps it, over an OS layer's
// renderer: the screen's size and the cursor, the video calls' bounds, and
// the teletype rules of DOS character output.
//
// `R` is the renderer (the terminal, the console's screen buffer), with the
// members the Renderer concept of contract.h names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/dos.h"
#include "platform/hosted/contract.h"

namespace hosted {

inline constexpr uint8_t kPlainAttribute = 0x07;  // light grey on black

template <Renderer R>
class Screen {
 public:
  constexpr explicit Screen(R& renderer) : renderer_(renderer) {}

  // The size and the cursor are found again when next needed (the renderer
  // draws somewhere else now).
  void forget() {
    sized_ = false;
    located_ = false;
  }

  dos::VideoInfo video_info() {
    ensure_size();
    return dos::VideoInfo{columns_, rows_};
  }

  void get_cursor(uint8_t& row, uint8_t& column) {
    ensure_cursor();
    row = row_;
    column = column_;
  }

  void set_cursor(uint8_t row, uint8_t column) {
    ensure_cursor();
    if (row > row_) renderer_.cursor_down(row_);
    row_ = row < rows_ ? row : static_cast<uint8_t>(rows_ - 1);
    column_ = column < columns_ ? column : static_cast<uint8_t>(columns_ - 1);
    renderer_.place_cursor(row_, column_);
  }

  void scroll_up(uint8_t top, uint8_t left, uint8_t bottom, uint8_t right, uint8_t lines,
                 uint8_t attribute) {
    ensure_cursor();
    scroll(top, left, bottom, right, lines, attribute);
  }

  void put_cell(uint8_t row, uint8_t column, uint8_t character, uint8_t attribute) {
    ensure_cursor();
    if (row >= rows_ || column >= columns_) return;
    renderer_.draw(row, column, character, attribute);
  }

  // DOS character output that reaches the screen, drawn with teletype rules:
  // 07h rings, 08h moves left, 09h blanks up to the next multiple of eight,
  // 0Ah moves down (the whole screen scrolls at the last row), 0Dh goes to
  // the first column; every other byte is drawn and moves right, to the next
  // row after the last column.
  void teletype(const uint8_t* bytes, size_t count) {
    ensure_cursor();
    for (size_t i = 0; i < count; ++i) teletype_byte(bytes[i]);
    renderer_.place_cursor(row_, column_);
  }

  // The end: what the renderer changed is put back, the cursor left where
  // the program has it, when the screen was used.
  void restore_video() {
    if (sized_) renderer_.restore_video(located_, row_, column_);
  }

 private:
  void ensure_size() {
    if (sized_) return;
    sized_ = true;
    renderer_.measure(rows_, columns_);
  }

  void ensure_cursor() {
    ensure_size();
    if (located_) return;
    located_ = true;
    if (!renderer_.locate(rows_, columns_, row_, column_)) {
      row_ = static_cast<uint8_t>(rows_ - 1);
      column_ = 0;
    }
  }

  void scroll(uint8_t top, uint8_t left, uint8_t bottom, uint8_t right, uint8_t lines,
              uint8_t attribute) {
    if (bottom >= rows_) bottom = static_cast<uint8_t>(rows_ - 1);
    if (right >= columns_) right = static_cast<uint8_t>(columns_ - 1);
    if (top > bottom || left > right) return;
    const int height = bottom - top + 1;
    const int n = lines == 0 || lines >= height ? height : lines;
    renderer_.scroll(top, left, bottom, right, n, attribute, row_, column_);
  }

  void line_feed() {
    if (row_ + 1 < rows_) {
      renderer_.cursor_down(row_);
      ++row_;
    } else {
      scroll(0, 0, static_cast<uint8_t>(rows_ - 1), static_cast<uint8_t>(columns_ - 1), 1,
             kPlainAttribute);
    }
  }

  void draw_and_advance(uint8_t byte) {
    renderer_.draw(row_, column_, byte, kPlainAttribute);
    if (++column_ >= columns_) {
      column_ = 0;
      line_feed();
    }
  }

  void teletype_byte(uint8_t byte) {
    switch (byte) {
      case 0x07:
        renderer_.bell();
        break;
      case 0x08:
        if (column_ > 0) --column_;
        break;
      case 0x09:
        do {
          draw_and_advance(' ');
        } while (column_ % 8 != 0);
        break;
      case 0x0A:
        line_feed();
        break;
      case 0x0D:
        column_ = 0;
        break;
      default:
        draw_and_advance(byte);
        break;
    }
  }

  R& renderer_;
  bool sized_ = false;
  bool located_ = false;
  uint8_t rows_ = 25;
  uint8_t columns_ = 80;
  uint8_t row_ = 0;
  uint8_t column_ = 0;
};

}  // namespace hosted
