// The text values, the text store and the eight text operations.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake/fake_dos.h"
#include "support/channel.h"
#include "support/errors.h"
#include "support/text.h"

namespace {

using text::Temp;
using text::Text;

// Text variables are made once and kept: each names a descriptor of the
// store for the run. Each body starts in a store set up afresh, which empties
// them.
Text vars[64];
Text& a = vars[0];
Text& b = vars[1];
Text& c = vars[2];

std::string bytes_of(const Text& t) {
  const text::Ref r(t);
  return {reinterpret_cast<const char*>(r.bytes()), static_cast<size_t>(r.length())};
}
std::string bytes_of(Temp t) {
  return {reinterpret_cast<const char*>(text::temp_bytes(t)),
          static_cast<size_t>(text::temp_length(t))};
}

// The bytes of a constant text live in `kept` for the whole test program.
std::vector<std::string>& kept() {
  static std::vector<std::string> strings;
  strings.reserve(256);
  return strings;
}
text::Constant constant(const std::string& s) {
  auto& strings = kept();
  if (strings.size() == strings.capacity()) strings.reserve(strings.size() * 2);
  strings.push_back(s);
  return text::constant(strings.back().data(), static_cast<int16_t>(s.size()));
}
// A variable holding s, made inside a frame.
void set(Text& v, const std::string& s) {
  text::assign(v, constant(s));
}

// Runs body inside a started frame with every variable empty; the error it
// raised, 0 for none.
uint16_t in_frame(const std::function<void()>& body) {
  fake::FakeDos dos;
  return fake::run_in_frame(dos, [&] { body(); });
}

uint16_t block(int n) {
  return n == 0 ? 0 : static_cast<uint16_t>(2 + ((n + 1) & ~1));
}

// --- errors and their order ---

struct ErrorCase {
  const char* name;
  std::function<void()> body;
  uint16_t code;
};

TEST(TextErrors, RaisedBeforeAnythingElse) {
  const std::string half(16384, 'h');
  const ErrorCase cases[] = {
      {"find start 0 in the empty text", [] { text::text_find(0, constant(""), constant("")); },
       err::kIllegalFunctionCall},
      {"find start -1", [] { text::text_find(-1, constant("abc"), constant("b")); },
       err::kIllegalFunctionCall},
      {"left count -1", [] { text::text_left(constant("abc"), -1); }, err::kIllegalFunctionCall},
      {"right count -1", [] { text::text_right(constant("abc"), -1); }, err::kIllegalFunctionCall},
      {"mid start 0, count 0", [] { text::text_mid(constant("abc"), 0, 0); },
       err::kIllegalFunctionCall},
      {"mid start 1, count -1", [] { text::text_mid(constant("abc"), 1, -1); },
       err::kIllegalFunctionCall},
      {"mid start 5 past the end, count -1", [] { text::text_mid(constant("abc"), 5, -1); },
       err::kIllegalFunctionCall},
      // 16,384 + 16,384 is too long: error 5, although the store could not
      // hold the result either and every intermediate slot is taken.
      {"concat of 16,384 + 16,384 with no room and no slot for it",
       [&] {
         set(a, half);
         set(b, half);
         for (int i = 0; i < text::kIntermediateSlots; ++i) text::text_left(a, 1);
         text::text_concat(a, b);
       },
       err::kIllegalFunctionCall},
      {"concat of 16,383 + 16,384 fits the length, not the store",
       [&] {
         set(a, half);
         set(b, half);
         text::text_concat(text::text_left(a, 16383), b);
       },
       err::kOutOfStringSpace},
  };
  for (const ErrorCase& k : cases) {
    EXPECT_EQ(in_frame(k.body), k.code) << k.name;
  }
}

TEST(TextErrors, ConcatOfTheLongestTextSucceeds) {
  Temp joined;
  EXPECT_EQ(in_frame([&] {
              joined = text::text_concat(constant(std::string(16383, 'a')),
                                         constant(std::string(16384, 'b')));
            }),
            0);
  EXPECT_EQ(text::temp_length(joined), 32767);
  EXPECT_EQ(bytes_of(joined), std::string(16383, 'a') + std::string(16384, 'b'));
}

// --- results ---

struct FindCase {
  int16_t start;
  std::string t;
  std::string p;
  int16_t found;
};

TEST(TextFind, Positions) {
  const FindCase cases[] = {
      {1, "abc", "c", 3},
      {3, "abc", "c", 3},
      {4, "abc", "c", 0},    // one past the end: 0, no error
      {4, "abc", "", 0},     // one past the end, empty pattern
      {3, "abc", "", 3},     // empty pattern: the start
      {1, "", "", 0},        // empty text: 0 even for the empty pattern
      {1, "", "a", 0},       //
      {9, "abc", "", 0},     // far past the end
      {2, "abc", "bcd", 0},  // pattern longer than what is left
      {2, "abab", "ab", 3},
      {1, "aab", "ab", 2},  // overlaps an earlier partial match
      {1, "ABC", "b", 0},   // case counts
      {1, "a\tb", " ", 0},  // a tab is no blank
      {1, std::string("a\0b", 3), std::string("\0", 1), 2},
      {32767, "abc", "", 0},
  };
  for (const FindCase& k : cases) {
    int16_t found = -1;
    EXPECT_EQ(in_frame([&] { found = text::text_find(k.start, constant(k.t), constant(k.p)); }), 0);
    EXPECT_EQ(found, k.found) << "find(" << k.start << ", \"" << k.t << "\", \"" << k.p << "\")";
  }
}

struct ResultCase {
  const char* name;
  std::function<Temp()> op;
  std::string expected;
};

TEST(TextOperations, Results) {
  const auto t = [] { return constant("abc"); };
  const ResultCase cases[] = {
      {"left 0", [&] { return text::text_left(t(), 0); }, ""},
      {"left 2", [&] { return text::text_left(t(), 2); }, "ab"},
      {"left past the end", [&] { return text::text_left(t(), 9); }, "abc"},
      {"right 0", [&] { return text::text_right(t(), 0); }, ""},
      {"right 2", [&] { return text::text_right(t(), 2); }, "bc"},
      {"right past the end", [&] { return text::text_right(t(), 32767); }, "abc"},
      {"mid 2,1", [&] { return text::text_mid(t(), 2, 1); }, "b"},
      {"mid 2, more than remains", [&] { return text::text_mid(t(), 2, 9); }, "bc"},
      {"mid count 0", [&] { return text::text_mid(t(), 1, 0); }, ""},
      {"mid one past the end", [&] { return text::text_mid(t(), 4, 0); }, ""},
      {"mid far past the end", [&] { return text::text_mid(t(), 100, 5); }, ""},
      {"mid of the empty text", [&] { return text::text_mid(constant(""), 1, 1); }, ""},
      {"trim_trailing keeps a tab", [] { return text::trim_trailing(constant("ab\t")); }, "ab\t"},
      {"trim_trailing", [] { return text::trim_trailing(constant("\tab  ")); }, "\tab"},
      {"trim_leading keeps a tab", [] { return text::trim_leading(constant("  \tab ")); }, "\tab "},
      {"trim_leading keeps a NUL",
       [] { return text::trim_leading(constant(std::string("\0 a", 3))); }, std::string("\0 a", 3)},
      {"trim_leading of blanks only", [] { return text::trim_leading(constant("   ")); }, ""},
      {"trim_trailing of blanks only", [] { return text::trim_trailing(constant("   ")); }, ""},
      {"both trims of blanks only",
       [] { return text::trim_leading(text::trim_trailing(constant("    "))); }, ""},
      {"trim of the empty text", [] { return text::trim_leading(constant("")); }, ""},
      {"concat", [] { return text::text_concat(constant("ab"), constant("cd")); }, "abcd"},
      {"concat with an empty one", [] { return text::text_concat(constant(""), constant("cd")); },
       "cd"},
      {"concat of two empty ones", [] { return text::text_concat(constant(""), constant("")); },
       ""},
      {"every byte value passes",
       [] {
         std::string all;
         for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
         return text::text_mid(constant(all), 1, 256);
       },
       [] {
         std::string all;
         for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
         return all;
       }()},
  };
  for (const ResultCase& k : cases) {
    Temp result;
    EXPECT_EQ(in_frame([&] { result = k.op(); }), 0) << k.name;
    EXPECT_EQ(bytes_of(result), k.expected) << k.name;
    // Only a non-empty result takes a slot and room.
    EXPECT_EQ(text::temps_alive(), k.expected.empty() ? 0 : 1) << k.name;
    EXPECT_EQ(text::bytes_in_use(), block(static_cast<int>(k.expected.size()))) << k.name;
  }
}

TEST(TextOperations, ConsumeIntermediateArguments) {
  EXPECT_EQ(in_frame([] {
              set(a, "  x y  ");
              const Temp inner = text::trim_trailing(a);
              text::assign(b, text::trim_leading(inner));
              EXPECT_EQ(text::temps_alive(), 0);
              EXPECT_EQ(text::text_length(text::text_left(b, 2)), 2);
              EXPECT_EQ(text::text_find(1, text::text_right(b, 1), constant("y")), 1);
              EXPECT_EQ(text::temps_alive(), 0);
              EXPECT_EQ(bytes_of(a), "  x y  ");
              EXPECT_EQ(bytes_of(b), "x y");
              EXPECT_EQ(text::bytes_in_use(), block(7) + block(3));
            }),
            0);
}

// --- the store ---

TEST(TextStore, BlockSizes) {
  EXPECT_EQ(in_frame([] {
              EXPECT_EQ(text::store_size(), 61194);
              set(a, "");
              EXPECT_EQ(text::bytes_in_use(), 0);
              set(a, "x");
              EXPECT_EQ(text::bytes_in_use(), 4);
              set(b, "xy");
              EXPECT_EQ(text::bytes_in_use(), 8);
              set(c, "xyz");
              EXPECT_EQ(text::bytes_in_use(), 14);
              text::discard(b);
              EXPECT_EQ(text::bytes_in_use(), 10);
              EXPECT_EQ(text::text_length(b), 0);
            }),
            0);
}

Temp made[text::kIntermediateSlots];

TEST(TextStore, TwentyIntermediateTextsAndNoMore) {
  // The 21st non-empty intermediate text is error 16; an empty one needs no
  // slot; an operation on an intermediate text needs a slot for its result
  // while its argument still holds one.
  struct Case {
    const char* name;
    std::function<void()> last;
    uint16_t code;
  };
  const Case cases[] = {
      {"a 21st", [] { text::text_left(a, 1); }, err::kFormulaTooComplex},
      {"a 21st that is empty", [] { text::text_left(a, 0); }, 0},
      {"a 21st from a 20th", [] { text::trim_leading(made[19]); }, err::kFormulaTooComplex},
      {"a 21st of the store", [] { text::make_temp(1); }, err::kFormulaTooComplex},
      {"a variable still gets a copy", [] { text::assign(b, a); }, 0},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(in_frame([&] {
                set(a, "abc");
                for (Temp& t : made) t = text::text_left(a, 1);
                EXPECT_EQ(text::temps_alive(), 20);
                k.last();
              }),
              k.code)
        << k.name;
  }
}

TEST(TextStore, ExactFillToTheLastByte) {
  // 32,767 bytes take 32,770; the 28,424 bytes left hold a text of 28,421 or
  // 28,422 bytes exactly, and not one of 28,423.
  for (const int16_t second : {int16_t{28421}, int16_t{28422}, int16_t{28423}}) {
    bool filled = false;
    EXPECT_EQ(
        in_frame([&] {
          set(a, std::string(32767, 'a'));
          text::assign(
              b, text::text_left(constant(std::string(static_cast<size_t>(second), 'b')), second));
          filled = text::bytes_in_use() == 61194;
          text::assign(c, constant(""));  // the empty text still fits
          text::text_left(a, 0);
          text::text_left(a, 1);
        }),
        err::kOutOfStringSpace)
        << second;
    EXPECT_EQ(filled, second <= 28422) << second;
    EXPECT_EQ(bytes_of(a), std::string(32767, 'a'));
    EXPECT_EQ(bytes_of(b), filled ? std::string(static_cast<size_t>(second), 'b') : "") << second;
  }
}

std::string pattern(int i, int n) {
  return std::string(static_cast<size_t>(n), static_cast<char>('A' + i % 26));
}

TEST(TextStore, CompactionAfterScatteredReleases) {
  // 60 texts of 1,000 bytes leave 1,074 bytes free; every other one is
  // released, leaving holes of 1,002 bytes. A text of 31,000 bytes fits only
  // once the rest is moved together, and every text keeps its bytes.
  EXPECT_EQ(in_frame([] {
              for (int i = 3; i < 63; ++i) set(vars[i], pattern(i, 1000));
              for (int i = 3; i < 63; i += 2) text::discard(vars[i]);
              EXPECT_EQ(text::bytes_in_use(), 30 * 1002);
              set(a, std::string(31000, 'z'));
              EXPECT_EQ(text::bytes_in_use(), 30 * 1002 + 31002);
            }),
            0);
  for (int i = 4; i < 63; i += 2) EXPECT_EQ(bytes_of(vars[i]), pattern(i, 1000)) << i;
  EXPECT_EQ(bytes_of(a), std::string(31000, 'z'));
  // One byte more than the total left is error 14 after compaction, and
  // nothing changes.
  EXPECT_EQ(in_frame([] {
              for (int i = 3; i < 63; ++i) set(vars[i], pattern(i, 1000));
              for (int i = 3; i < 63; i += 2) text::discard(vars[i]);
              set(a, std::string(31132, 'z'));  // 31,134 of 31,134 free: fits
              text::discard(a);
              set(a, std::string(31133, 'z'));
            }),
            err::kOutOfStringSpace);
  for (int i = 4; i < 63; i += 2) EXPECT_EQ(bytes_of(vars[i]), pattern(i, 1000)) << i;
  EXPECT_EQ(text::text_length(a), 0);
}

TEST(TextStore, FailingOperationsLeaveEveryTextUnchanged) {
  // b and c hold 24,000 and 12,000 bytes with a hole between them; each case
  // fails, and afterwards every variable holds what it held before.
  struct Case {
    const char* name;
    std::function<void()> op;
    uint16_t code;
  };
  const Case cases[] = {
      // With c's old bytes released first the copy would fit.
      {"a copy that does not fit beside the old text", [] { text::assign(c, b); },
       err::kOutOfStringSpace},
      {"a copy of itself", [] { text::assign(b, b); }, err::kOutOfStringSpace},
      {"a concatenation", [] { text::text_concat(c, c); }, err::kOutOfStringSpace},
      {"a left part", [] { text::assign(c, text::text_left(b, 30000)); }, err::kOutOfStringSpace},
      {"too long a concatenation", [] { text::text_concat(b, b); }, err::kIllegalFunctionCall},
      {"a 21st intermediate text",
       [] {
         for (int i = 0; i <= text::kIntermediateSlots; ++i) text::text_left(a, 1);
       },
       err::kFormulaTooComplex},
      {"a bad count", [] { text::assign(b, text::text_mid(c, 1, -1)); }, err::kIllegalFunctionCall},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(in_frame([&] {
                set(a, "first");
                set(vars[3], std::string(20000, '-'));
                set(b, std::string(24000, 'b'));
                set(c, std::string(12000, 'c'));
                text::discard(vars[3]);
                set(vars[4], std::string(2000, '4'));
                k.op();
              }),
              k.code)
        << k.name;
    EXPECT_EQ(bytes_of(a), "first") << k.name;
    EXPECT_EQ(bytes_of(b), std::string(24000, 'b')) << k.name;
    EXPECT_EQ(bytes_of(c), std::string(12000, 'c')) << k.name;
    EXPECT_EQ(bytes_of(vars[4]), std::string(2000, '4')) << k.name;
    EXPECT_EQ(text::text_length(vars[3]), 0) << k.name;
  }
}

TEST(TextStore, AssignmentCopiesOrPasses) {
  EXPECT_EQ(in_frame([] {
              set(a, std::string(20000, 'a'));
              set(c, std::string(20000, 'c'));
              // 60,006 bytes in use: a copy of 20,000 bytes would not fit, the
              // intermediate text passes its bytes.
              text::assign(b, text::text_left(a, 20000));
              EXPECT_EQ(text::temps_alive(), 0);
              EXPECT_EQ(text::bytes_in_use(), 3 * 20002);
              text::assign(c, constant(""));
              EXPECT_EQ(text::bytes_in_use(), 2 * 20002);
              text::assign(c, b);  // a copy of its own
              EXPECT_EQ(text::bytes_in_use(), 3 * 20002);
              text::assign(b, text::text_left(b, 0));
              EXPECT_EQ(text::bytes_in_use(), 2 * 20002);
              set(b, "xy");
              text::assign(b, b);
            }),
            0);
  EXPECT_EQ(bytes_of(a), std::string(20000, 'a'));
  EXPECT_EQ(bytes_of(b), "xy");
  EXPECT_EQ(bytes_of(c), std::string(20000, 'a'));
}

TEST(TextStore, Holders) {
  EXPECT_EQ(in_frame([] {
              for (int i = 0; i < text::kIntermediateSlots; ++i) text::make_temp(1);
              EXPECT_TRUE(text::claim(a, 530));  // no slot needed
              EXPECT_EQ(text::bytes_in_use(), 20 * 4 + 532);
              text::block_bytes(a)[529] = 7;
              EXPECT_FALSE(text::claim(b, 32768));
              EXPECT_FALSE(text::claim(b, 61194));
              EXPECT_EQ(text::text_length(b), 0);
              for (int i = 0; i < text::kIntermediateSlots; ++i) {
                text::release(Temp{static_cast<int8_t>(i)});
              }
              set(vars[3], std::string(30000, 'x'));
              // 30,660 bytes are left, scattered.
              EXPECT_FALSE(text::claim(b, 30659));
              EXPECT_TRUE(text::claim(b, 30658));
              EXPECT_EQ(text::block_bytes(a)[529], 7);
              text::discard(b);
              text::discard(a);
              EXPECT_EQ(text::bytes_in_use(), 30002);
            }),
            0);
}

TEST(TextStore, AVariableFromAnEarlierStoreOwnsNothing) {
  // The store is set up afresh at every start; a variable that still holds
  // the figures of the last run must not release bytes of the new one.
  static Text stale;
  static Text holder;
  EXPECT_EQ(in_frame([] {
              set(stale, std::string(3000, 's'));
              ASSERT_TRUE(text::claim(holder, 600));
            }),
            0);
  struct Case {
    std::function<void()> last;
    int grows;
  };
  const Case cases[] = {
      {[] { text::discard(stale); }, 0},
      {[] { text::assign(stale, constant("new")); }, 6},
      {[] { text::assign(stale, text::text_left(b, 2)); }, 4},
      {[] { ASSERT_TRUE(text::claim(holder, 10)); }, 0},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(in_frame([&] {
                set(b, std::string(5000, 'b'));
                k.last();
                text::discard(holder);
                EXPECT_EQ(text::bytes_in_use(), 5002 + k.grows);
              }),
              0);
    EXPECT_EQ(bytes_of(b), std::string(5000, 'b'));
  }
}

// A line gathered in pieces of 255 bytes, as the line input does, beside a
// channel's record and buffer and a file name of 8 bytes: 30,345 bytes fit,
// 30,346 do not.
TEST(TextStore, GatheringALine) {
  for (const int length : {30345, 30346}) {
    EXPECT_EQ(in_frame([&] {
                set(a, "DATA.TXT");
                ASSERT_TRUE(text::claim(b, channel::kRecordSize));
                static uint8_t piece[255];
                Temp gathered;
                for (int done = 0; done < length;) {
                  const int n = length - done < 255 ? length - done : 255;
                  for (int i = 0; i < n; ++i) {
                    piece[i] = static_cast<uint8_t>('0' + (done + i) % 10);
                  }
                  gathered =
                      text::text_concat(gathered, text::view(piece, static_cast<int16_t>(n)));
                  done += n;
                }
                text::assign(c, gathered);
              }),
              length == 30345 ? 0 : err::kOutOfStringSpace)
        << length;
  }
}

// A text that grows in place fails exactly where a join of the text and the
// piece would fail, with the same error, and leaves the same bytes in use:
// around the last byte of room, in a store with a hole below the text or a
// block above it, and with 19 or 20 intermediate slots taken. (Over 32,767
// bytes it is 14, as the line input has it, where a join says 5.)
TEST(TextStore, AppendFailsWhereTheJoinWould) {
  constexpr uint16_t kSize = 3000;
  static uint8_t piece[255];
  for (int i = 0; i < 255; ++i) piece[i] = static_cast<uint8_t>('a' + i % 26);
  struct Outcome {
    uint16_t code = 0;
    std::string result;
    std::string others;  // the variables beside it
    uint16_t in_use = 0;
    int temps = 0;
    bool operator==(const Outcome&) const = default;
  };
  for (const int had : {0, 7, 254, 1000}) {
    for (const int16_t count : {int16_t{1}, int16_t{255}}) {
      for (const bool above : {false, true}) {
        for (const bool hole : {false, true}) {
          for (const int taken : {0, 18, 19}) {
            // The filler that leaves exactly the room a join needs.
            const int edge =
                kSize - block(had) - block(had + count) - (above ? block(10) : 0) - 4 * taken - 2;
            bool fitted = false;
            bool failed = false;
            for (int filler = edge - 6; filler <= edge + 6; ++filler) {
              Outcome got[2];
              for (int joined = 0; joined < 2; ++joined) {
                Outcome& o = got[joined];
                o.code = in_frame([&] {
                  text::setup(kSize);
                  set(a, std::string(static_cast<size_t>(filler), 'f'));
                  if (hole) set(c, "hh");
                  Temp line =
                      text::text_left(constant(std::string(1000, 'L')), static_cast<int16_t>(had));
                  if (above) set(b, "0123456789");
                  text::discard(c);
                  for (int i = 0; i < taken; ++i) made[i] = text::text_left(a, 1);
                  if (joined != 0) {
                    line = text::text_concat(line, text::view(piece, count));
                  } else {
                    line = text::append(line, piece, count);
                  }
                  o.result = bytes_of(line);
                });
                o.others = bytes_of(a) + "|" + bytes_of(b);
                o.in_use = text::bytes_in_use();
                o.temps = text::temps_alive();
              }
              EXPECT_TRUE(got[0] == got[1])
                  << had << "+" << count << " above " << above << " hole " << hole << " taken "
                  << taken << " filler " << filler << ": " << got[0].code << " " << got[1].code;
              (got[0].code == 0 ? fitted : failed) = true;
            }
            // The fillers reach from room to spare to too little.
            EXPECT_TRUE(failed && (fitted || (taken == 19 && had > 0)))
                << had << "+" << count << " above " << above << " hole " << hole << " taken "
                << taken;
          }
        }
      }
    }
  }
  // Beyond the longest text: 14 before anything else.
  EXPECT_EQ(in_frame([] {
              const Temp line = text::text_left(constant(std::string(32700, 'L')), 32700);
              set(a, "x");
              text::append(line, piece, 68);
            }),
            err::kOutOfStringSpace);
  EXPECT_EQ(bytes_of(a), "x");
}

}  // namespace
