/*
 * Sends lines through the console against a fake DOS and checks where each byte ends up. With the
 * fake's default output, bytes are collected in `dos.out`; with the console as output, drawn text
 * lands in the cell grid and is checked through `row_text`, the attributes and the cursor. Most
 * cases set up the fake, call `run_lines`, then look at that state and at the log in `dos.calls`,
 * while the usage block is tested by running the whole program. The screen cases keep to a window
 * of rows 0 to 23 and check that row 24 survives.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake/fake_dos.h"
#include "support/console.h"
#include "support/text.h"

namespace {

// The length is passed explicitly, so NUL bytes inside a line reach the console. It is narrowed to
// `int16_t`, so a test line must not exceed 32767 bytes.
void line(const std::string& bytes) {
  console::console_line(text::constant(bytes.data(), static_cast<int16_t>(bytes.size())));
}

// Runs the lines through the console inside a started frame.
void run_lines(fake::FakeDos& dos, const std::vector<std::string>& lines) {
  const uint16_t code = fake::run_in_frame(dos, [&] {
    for (const std::string& l : lines) line(l);
  });
  // A failed ASSERT leaves only this helper; the calling test goes on with its own checks.
  ASSERT_EQ(code, 0) << dos.out;
}

// A fake whose standard output is the console, its cursor at (row, column),
// on a blank screen.
fake::FakeDos screen_at(uint8_t row, uint8_t column) {
  fake::FakeDos dos;
  // In the DOS device information word bit 7 marks a character device, and bits 0 and 1 the
  // console's input and output. This value is what sends the text to the cells instead of
  // `dos.out`.
  dos.stdout_info = 0x0083;
  dos.cursor_row = row;
  dos.cursor_column = column;
  return dos;
}

// Writes "rowN" at the start of every row, so that scrolling and untouched
// rows can be seen.
void mark_rows(fake::FakeDos& dos) {
  // Only the first four or five cells of a row are changed, so shorter text drawn over a mark
  // leaves its tail: "one" over "row23" reads "one23". The attribute 0x1E differs from the 0x07 of
  // console output, which tells drawn cells from marked ones.
  for (size_t r = 0; r < dos.cells.size(); ++r) {
    const std::string mark = "row" + std::to_string(r);
    for (size_t c = 0; c < mark.size(); ++c) {
      dos.cells[r][c] = fake::Cell{static_cast<uint8_t>(mark[c]), 0x1E};
    }
  }
}

int count_calls(const fake::FakeDos& dos, const std::string& call) {
  int n = 0;
  // The whole entry must match, so counting "write 1 1" does not take in "write 1 150".
  for (const std::string& c : dos.calls) n += c == call ? 1 : 0;
  return n;
}

// --- redirected standard output ---

TEST(ConsoleRedirected, OneWritePerByteAndTheLineEndCrLf) {
  fake::FakeDos dos;
  const std::string long_line(150, 'x');
  run_lines(dos, {long_line, ""});
  EXPECT_EQ(dos.out, long_line + "\r\n\r\n");  // never broken, however long
  // 150 bytes and CR LF for the first line, then CR LF for the empty one: 152 + 2 = 154.
  EXPECT_EQ(count_calls(dos, "write 1 1"), 154);
  EXPECT_EQ(count_calls(dos, "write 1 150"), 0);
}

TEST(ConsoleRedirected, NulDroppedLineFeedAsCrLfOtherBytesUnchanged) {
  fake::FakeDos dos;
  // The count of 12 keeps both NULs in the string; without it the literal would end at the first.
  // The lone CR must come out with no LF added, unlike the LF, which gains a CR.
  run_lines(dos, {std::string("a\0b\nc\rd\te\x1b\xff\0", 12)});
  EXPECT_EQ(dos.out, std::string("ab\r\nc\rd\te\x1b\xff\r\n"));
}

TEST(ConsoleRedirected, RefusedWritesAreNotExamined) {
  fake::FakeDos dos;
  // Occurrence 0 makes the script answer every write, not just one of them.
  dos.scripts.push_back(fake::Script{"write", 0, dos::Answer{true, 5}, {}, {}, ""});
  run_lines(dos, {"abc"});
  EXPECT_EQ(dos.out, "abc\r\n");  // every byte was still offered, no error raised
}

TEST(ConsoleRedirected, NamesHoldingLineFeedAndTabInTheUsageBlock) {
  fake::FakeDos dos;
  dos.tail = " a\nb\tc";
  EXPECT_EQ(fake::run_program(dos), 1);
  EXPECT_EQ(dos.out,
            "A\r\nB\tC File NOT Found...\r\n"
            "Correct systax is: TEMVARO filename.ext\r\n"
            "\r\n"
            "TEMVARO " TEMVARO_VERSION
            ": the sixth field of a file's first line, from minutes to seconds.\r\n"
            "More: man temvaro\r\n");
  // Redirected output never takes over the screen, so there is nothing to put back.
  EXPECT_FALSE(dos.video_restored);
}

// --- the screen ---

TEST(ConsoleScreen, ALineLongerThanTheRowWrapsOntoTheNext) {
  fake::FakeDos dos = screen_at(3, 0);
  run_lines(dos, {std::string(80, 'a') + std::string(20, 'b')});
  EXPECT_EQ(dos.row_text(3), std::string(80, 'a'));
  EXPECT_EQ(dos.row_text(4), std::string(20, 'b'));
  EXPECT_EQ(dos.row_text(5), "");
  EXPECT_EQ(dos.cursor_row, 5);
  EXPECT_EQ(dos.cursor_column, 0);
  EXPECT_EQ(dos.cells[3][0].attribute, 0x07);
  EXPECT_EQ(dos.cells[4][19].attribute, 0x07);
  EXPECT_TRUE(dos.video_restored);
}

TEST(ConsoleScreen, ALineThatFillsTheRowMovesDownOneRowOnly) {
  fake::FakeDos dos = screen_at(3, 0);
  // After the 80th character the move to the next row must stay pending. If the wrap and the line
  // end both moved down, "next" would land on row 5.
  run_lines(dos, {std::string(80, 'a'), "next"});
  EXPECT_EQ(dos.row_text(3), std::string(80, 'a'));
  EXPECT_EQ(dos.row_text(4), "next");
  EXPECT_EQ(dos.cursor_row, 5);
  EXPECT_EQ(dos.cursor_column, 0);
}

TEST(ConsoleScreen, TheWindowScrollsAtItsLastRowAndTheLastRowIsNeverTouched) {
  fake::FakeDos dos = screen_at(23, 0);
  mark_rows(dos);
  run_lines(dos, {"one", "two"});
  // "one" went on row 23 and its line end scrolled it to 22; "two" likewise.
  EXPECT_EQ(dos.row_text(0), "row2");
  EXPECT_EQ(dos.row_text(20), "row22");
  EXPECT_EQ(dos.row_text(21), "one23");
  EXPECT_EQ(dos.row_text(22), "two");
  EXPECT_EQ(dos.row_text(23), "");
  EXPECT_EQ(dos.row_text(24), "row24");
  EXPECT_EQ(count_calls(dos, "scroll 0 23 1"), 2);
  EXPECT_EQ(dos.cursor_row, 23);
}

TEST(ConsoleScreen, AStartOnTheLastRowMovesUpAndTheFirstOutputScrolls) {
  fake::FakeDos dos = screen_at(24, 0);
  mark_rows(dos);
  run_lines(dos, {"one", "two"});
  // One scroll before anything is drawn, then one per line end.
  EXPECT_EQ(count_calls(dos, "scroll 0 23 1"), 3);
  // Row 23's mark moves up three times, to row 20. "one" shows no leftover of a mark here, because
  // the first scroll had already blanked row 23.
  EXPECT_EQ(dos.row_text(20), "row23");
  EXPECT_EQ(dos.row_text(21), "one");
  EXPECT_EQ(dos.row_text(22), "two");
  EXPECT_EQ(dos.row_text(23), "");
  EXPECT_EQ(dos.row_text(24), "row24");
  EXPECT_EQ(dos.cursor_row, 23);
  EXPECT_EQ(dos.cursor_column, 0);
}

TEST(ConsoleScreen, AStartOnTheLastRowWithoutOutputChangesNothing) {
  fake::FakeDos dos = screen_at(24, 0);
  mark_rows(dos);
  run_lines(dos, {});
  EXPECT_EQ(count_calls(dos, "scroll 0 23 1"), 0);
  EXPECT_EQ(dos.row_text(0), "row0");
  EXPECT_FALSE(dos.video_restored);
}

TEST(ConsoleScreen, AStartInsideARow) {
  // A text that fits what is left of the row goes on there; a longer one
  // starts on the next row.
  fake::FakeDos fits = screen_at(5, 70);
  // Columns 70 to 79 hold exactly ten characters; the eleven of the next case no longer fit.
  run_lines(fits, {"0123456789"});
  EXPECT_EQ(fits.row_text(5), std::string(70, ' ') + "0123456789");
  EXPECT_EQ(fits.row_text(6), "");
  EXPECT_EQ(fits.cursor_row, 6);

  fake::FakeDos longer = screen_at(5, 70);
  run_lines(longer, {"0123456789A"});
  EXPECT_EQ(longer.row_text(5), "");
  EXPECT_EQ(longer.row_text(6), "0123456789A");
  EXPECT_EQ(longer.cursor_row, 7);

  // A cursor found beyond the row's end stands in its last column.
  fake::FakeDos beyond = screen_at(5, 120);
  run_lines(beyond, {"x"});
  EXPECT_EQ(beyond.row_text(5), std::string(79, ' ') + "x");
  EXPECT_EQ(beyond.cursor_row, 6);

  fake::FakeDos empty = screen_at(5, 70);
  run_lines(empty, {""});
  EXPECT_EQ(empty.cursor_row, 6);
  EXPECT_EQ(empty.cursor_column, 0);
}

TEST(ConsoleScreen, TheLineEndWrittenFirstOnTheWindowsLastRowScrolls) {
  fake::FakeDos dos = screen_at(23, 75);
  mark_rows(dos);
  // Only five columns are left for ten characters, so a line end comes first and scrolls. The text
  // is drawn on the fresh row 23, and its own line end scrolls it to row 22.
  run_lines(dos, {"abcdefghij"});
  EXPECT_EQ(dos.row_text(21), "row23");
  EXPECT_EQ(dos.row_text(22), "abcdefghij");
  EXPECT_EQ(dos.row_text(24), "row24");
  EXPECT_EQ(count_calls(dos, "scroll 0 23 1"), 2);
}

TEST(ConsoleScreen, TabsWriteBlanksUpToTheNextTabColumn) {
  fake::FakeDos dos = screen_at(0, 0);
  mark_rows(dos);
  // Tab columns are multiples of 8: after "a" the tab runs from column 1 to 8, and the two after
  // "b" go from 9 to 16 and on to 24. A tab already standing on column 8 goes to 16. From column
  // 79 it fills that last column, and "q" starts the next row.
  run_lines(dos, {"a\tb\t\tc", "1234567\tx", "12345678\ty", std::string(79, 'z') + "\tq"});
  EXPECT_EQ(dos.row_text(0), "a       b               c");
  EXPECT_EQ(dos.row_text(1), "1234567 x");
  EXPECT_EQ(dos.row_text(2), "12345678        y");
  EXPECT_EQ(dos.row_text(3), std::string(79, 'z'));  // a blank drawn in the last column
  EXPECT_EQ(dos.cells[3][79].attribute, 0x07);
  EXPECT_EQ(dos.row_text(4), "qow4");
  // This cell held the "o" of "row0", so the attribute shows that a tab draws its blanks instead
  // of skipping over the cells.
  EXPECT_EQ(dos.cells[0][1].attribute, 0x07);
}

TEST(ConsoleScreen, CarriageReturnAndLineFeedActAsTheLineEnd) {
  fake::FakeDos dos = screen_at(0, 0);
  run_lines(dos, {"ab\rcd\ne"});
  EXPECT_EQ(dos.row_text(0), "ab");
  EXPECT_EQ(dos.row_text(1), "cd");
  EXPECT_EQ(dos.row_text(2), "e");
  EXPECT_EQ(dos.cursor_row, 3);
}

TEST(ConsoleScreen, TheBellSoundsAndDrawsNothing) {
  fake::FakeDos dos = screen_at(0, 0);
  // The literal is split because "\x07b" would be read as one hex escape.
  run_lines(dos, {"a\x07"
                  "b"});
  EXPECT_EQ(dos.out, "\x07");
  EXPECT_EQ(dos.row_text(0), "ab");
}

TEST(ConsoleScreen, CursorControlsStayInsideTheWindowWithoutScrolling) {
  struct Case {
    std::string name;
    uint8_t row, column;
    std::string text;
    int x_row, x_column;  // where the "X" after the control lands
  };
  const std::vector<Case> cases = {
      {"1Ch right", 2, 5, "\x1cX", 2, 6},
      {"1Ch at the last column", 2, 0, std::string(79, '-') + "\x1cX", 2, 79},
      {"1Dh left", 2, 5, "\x1dX", 2, 4},
      {"1Dh at the first column", 2, 0, "\x1dX", 2, 0},
      {"1Eh up", 2, 0, "\x1eX", 1, 0},
      {"1Eh on the first row", 0, 0, "\x1eX", 0, 0},
      {"1Fh down", 2, 0, "\x1fX", 3, 0},
      {"1Fh on the window's last row", 23, 0, "\x1fX", 22, 0},  // the line end scrolled it up
      {"0Bh home", 9, 0, "\x0bX", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeDos dos = screen_at(c.row, c.column);
    run_lines(dos, {c.text});
    EXPECT_EQ(dos.cells[static_cast<size_t>(c.x_row)][static_cast<size_t>(c.x_column)].character,
              'X');
    // Only the line end after the "X" may scroll, and only from row 23; the control itself must
    // not.
    EXPECT_EQ(count_calls(dos, "scroll 0 23 1"), c.row == 23 ? 1 : 0);
    EXPECT_EQ(dos.row_text(24), "");
  }
}

TEST(ConsoleScreen, FormFeedClearsTheWindowOnly) {
  fake::FakeDos dos = screen_at(9, 3);
  mark_rows(dos);
  run_lines(dos, {"\x0cX"});
  // A scroll count of 0 blanks the whole window, as in the BIOS call.
  EXPECT_EQ(count_calls(dos, "scroll 0 23 0"), 1);
  EXPECT_EQ(dos.row_text(0), "X");
  for (int r = 1; r < 24; ++r) EXPECT_EQ(dos.row_text(r), "") << r;
  EXPECT_EQ(dos.row_text(24), "row24");
  EXPECT_EQ(dos.cursor_row, 1);
}

TEST(ConsoleScreen, EveryOtherByteIsDrawnAsItsGlyph) {
  std::string glyphs;
  for (int b = 0; b < 256; ++b) {
    const bool control = b == 0x07 || b == 0x09 || b == 0x0A || b == 0x0B || b == 0x0C ||
                         b == 0x0D || (b >= 0x1C && b <= 0x1F);
    if (!control) glyphs += static_cast<char>(b);
  }
  // Ten of the 256 bytes are controls. NUL is among the glyphs: the screen draws it, while
  // redirected output drops it.
  ASSERT_EQ(glyphs.size(), 246u);
  fake::FakeDos dos = screen_at(0, 0);
  run_lines(dos, {glyphs});
  std::string drawn;
  for (size_t r = 0; r < 4; ++r) {
    for (const fake::Cell& c : dos.cells[r]) drawn += static_cast<char>(c.character);
  }
  // 246 glyphs fill three rows of 80 and six cells of a fourth, so only that prefix is compared.
  EXPECT_EQ(drawn.substr(0, glyphs.size()), glyphs);
  EXPECT_EQ(dos.out, "");
  EXPECT_EQ(dos.cursor_row, 4);
}

TEST(ConsoleScreen, FortyColumns) {
  fake::FakeDos dos = screen_at(0, 0);
  dos.video = dos::VideoInfo{40, 25};
  // The grid must be resized along with the reported width, or the two would disagree.
  dos.cells.assign(25, std::vector<fake::Cell>(40));
  run_lines(dos, {std::string(50, 'a')});
  EXPECT_EQ(dos.row_text(0), std::string(40, 'a'));
  EXPECT_EQ(dos.row_text(1), std::string(10, 'a'));
  EXPECT_EQ(dos.cursor_row, 2);
}

TEST(ConsoleScreen, TheUsageBlockOnTheScreen) {
  fake::FakeDos dos = screen_at(0, 0);
  // The tab reaches column 8; the first line then fills its row exactly, and
  // the next one follows on the row below.
  dos.tail = " a\tb" + std::string(53, 'c');
  EXPECT_EQ(fake::run_program(dos), 1);
  EXPECT_EQ(dos.out, "");
  // 9 columns up to "B", 53 of "C" and 18 for the message make exactly 80.
  EXPECT_EQ(dos.row_text(0), "A       B" + std::string(53, 'C') + " File NOT Found...");
  EXPECT_EQ(dos.row_text(1), "Correct systax is: TEMVARO filename.ext");
  EXPECT_EQ(dos.row_text(2), "");
  EXPECT_EQ(dos.row_text(3), "TEMVARO " TEMVARO_VERSION
                             ": the sixth field of a file's first line, from minutes to seconds.");
  EXPECT_EQ(dos.row_text(4), "More: man temvaro");
  EXPECT_EQ(dos.cursor_row, 5);
  EXPECT_TRUE(dos.video_restored);
  // The screen is put back while checking is still off.
  const auto break_on = std::find(dos.calls.begin(), dos.calls.end(), "setbreak 1");
  // Without this check a missing "setbreak 1" would give the end of the log as its position, and
  // the comparison below would prove nothing.
  ASSERT_NE(break_on, dos.calls.end());
  EXPECT_LE(dos.video_restored_at, break_on - dos.calls.begin());
}

}  // namespace
