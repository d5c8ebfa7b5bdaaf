// The frame: start-up, the report, the message table, the prompt and the
// ending.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake/fake_dos.h"
#include "support/channel.h"
#include "support/errors.h"
#include "support/frame.h"
#include "support/text.h"
#include "tool/extract.h"

namespace {

// The first eight bytes are the name DATA.TXT, so `kUsage.substr(8)` is the block printed for an
// empty command tail, which starts at " File NOT Found...". The slices further down depend on that
// length.
const std::string kUsage =
    "DATA.TXT File NOT Found...\r\n"
    "Correct systax is: TEMVARO filename.ext\r\n"
    "\r\n"
    "TEMVARO " TEMVARO_VERSION
    ": the sixth field of a file's first line, from minutes to seconds.\r\n"
    "More: man temvaro\r\n";
const std::string kTooOld = "\r\nRequires DOS 2.10 or later\r\n";
const std::string kPrompt = "\r\nHit any key to return to system\r\n";

// The report of an ordinary error raised in the test module at `offset`.
std::string report(const std::string& text, const std::string& offset) {
  // The module name is padded with blanks to eight characters, so TEST takes four more before " at
  // address ". The segment 0100 is that of the test module that `run_in_frame` makes current.
  return "\r\n" + text + " in module TEST     at address 0100:" + offset + "\r\n";
}

// The exit status the run ended with.
int status_of(const fake::FakeDos& dos) {
  // The search runs from the back so that the last "terminate" call counts. Its status starts at
  // index 10, just past the prefix: "terminate 2" gives 2. A run that recorded no such call gives
  // -1, which no expected status equals.
  for (auto it = dos.calls.rbegin(); it != dos.calls.rend(); ++it) {
    if (it->rfind("terminate ", 0) == 0) return std::stoi(it->substr(10));
  }
  return -1;
}

bool called(const fake::FakeDos& dos, const std::string& prefix) {
  // `rfind` with position 0 can match only at the start of the string, so this is a prefix test:
  // "open" covers an open of any name and mode.
  return std::any_of(dos.calls.begin(), dos.calls.end(),
                     [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
}

long position_of(const fake::FakeDos& dos, const std::string& call) {
  // Unlike `called`, this compares the whole recorded call, arguments included, and takes the
  // first match. An absent call gives -1.
  const auto it = std::find(dos.calls.begin(), dos.calls.end(), call);
  return it == dos.calls.end() ? -1 : it - dos.calls.begin();
}

// The vector DOS had before the program started.
uint8_t dos_own_handler(const dos::CriticalError&) {
  // What matters is the function's address: `expect_state_given_back` compares the vector with it
  // after a run to see that the frame put back what it found.
  return 3;
}

// A fake with a convertible file, DOS's own critical-error handler in place
// and checking on.
fake::FakeDos machine() {
  fake::FakeDos dos;
  dos.tail = " data.txt";
  dos.add_file("DATA.TXT", "a b c d e 45 x\r\n");
  dos.set_critical_vector(&dos_own_handler);
  // The flag starts at 1 because the frame sets it to 0 while the program runs. Starting from 0, a
  // missing restore would not show.
  dos.break_flag = 1;
  return dos;
}

// Only for a fake built by `machine()`, which sets the flag and the vector that are expected here.
// It is called after the run has ended, since during the run both hold the frame's own values.
void expect_state_given_back(fake::FakeDos& dos) {
  EXPECT_EQ(dos.break_flag, 1);
  EXPECT_EQ(dos.vector_at_start, &dos_own_handler);
  EXPECT_EQ(dos.get_critical_vector(), &dos_own_handler);
}

// --- start-up ---

TEST(FrameStartUp, DosBefore200EndsAtOnceWithoutAWord) {
  for (const dos::Version v : {dos::Version{1, 0}, dos::Version{1, 25}, dos::Version{0, 0}}) {
    fake::FakeDos dos = machine();
    dos.version = v;
    // The entry is there to be ignored: were the environment read before the version is checked,
    // "shown" would appear in the output.
    dos.environment_entries = {"NO87=shown"};
    EXPECT_EQ(fake::run_program(dos), 2);
    EXPECT_TRUE(dos.ended_old) << "the old-style end";
    EXPECT_EQ(dos.out, "");
    // Comparing the complete call list proves more than the status does: nothing is written, no
    // device is queried and break checking is not touched between the version query and the end.
    EXPECT_EQ(dos.calls, (std::vector<std::string>{"version", "terminate 2"}));
    EXPECT_EQ(dos.resized, 0);
    expect_state_given_back(dos);
  }
}

TEST(FrameStartUp, Dos200To209RefusesWithTheOneReport) {
  for (const dos::Version v : {dos::Version{2, 0}, dos::Version{2, 9}}) {
    for (const bool echo : {false, true}) {
      fake::FakeDos dos = machine();
      dos.version = v;
      dos.stdin_info = dos.stdout_info = 0x0083;  // even on the console: no prompt
      // The echo comes before the refusal, so with this entry the output is "x y", a line end and
      // then the report. Without it the report stands alone.
      if (echo) dos.environment_entries = {"NO87=x y"};
      EXPECT_EQ(fake::run_program(dos), 2);
      EXPECT_FALSE(dos.ended_old);
      EXPECT_EQ(dos.out, (echo ? "x y\r\n" : "") + kTooOld);
      EXPECT_EQ(frame::reported_code(), err::kRequiresDos210);
      // The refusal falls before device information is read and before break checking is switched
      // off. A start-up step moved ahead of the version check would show up here.
      EXPECT_FALSE(called(dos, "open") || called(dos, "create") || called(dos, "info") ||
                   called(dos, "setbreak") || called(dos, "waitkey"));
      EXPECT_EQ(dos.pauses, 0);
      EXPECT_EQ(dos.file("DATA.TXT"), "a b c d e 45 x\r\n");
      expect_state_given_back(dos);
    }
  }
}

TEST(FrameStartUp, Dos210AndLaterRun) {
  // The minor number counts hundredths, so {2, 10} is the lowest version accepted, while {2, 9} in
  // the test above is 2.09 and still refused.
  for (const dos::Version v :
       {dos::Version{2, 10}, dos::Version{2, 11}, dos::Version{3, 0}, dos::Version{5, 0}}) {
    fake::FakeDos dos = machine();
    dos.version = v;
    EXPECT_EQ(fake::run_program(dos), 0) << dos.out;
    EXPECT_EQ(dos.out, "");
    EXPECT_EQ(dos.file("DATA.TXT"), "a b c d e 2700 x\r\n");
    expect_state_given_back(dos);
  }
}

TEST(FrameStartUp, StepsInOrder) {
  fake::FakeDos dos = machine();
  dos.environment_entries = {"NO87=z"};
  dos::CriticalHandler frames = nullptr;
  fake::run_in_frame(dos, [&] {
    // The vector has to be read inside the body: by the time `run_in_frame` returns, the ending
    // has already put DOS's own handler back.
    frames = dos.get_critical_vector();
    EXPECT_EQ(dos.break_flag, 0) << "checking is off while the program runs";
  });
  EXPECT_NE(frames, &dos_own_handler) << "the frame's handler is in force";
  ASSERT_NE(frames, nullptr);
  EXPECT_EQ(dos.vector_at_first_info, frames) << "in force before the first device information";
  const long version = position_of(dos, "version");
  // The value "z" is one byte, so its echo is recorded as a write of 1 byte to handle 1. The line
  // end follows as a separate write of 2 bytes.
  const long echo = position_of(dos, "write 1 1");
  const long info_out = position_of(dos, "info 1");
  const long info_in = position_of(dos, "info 0");
  const long break_off = position_of(dos, "setbreak 0");
  // With the version query fixed at 0, each later position must be greater than the one before. A
  // step that never happened has position -1 and breaks the chain.
  EXPECT_EQ(version, 0);
  EXPECT_LT(version, echo);
  EXPECT_LT(echo, info_out);
  EXPECT_LT(info_out, info_in);
  EXPECT_LT(info_in, break_off);
  // The position size - 2 is the last but one, so only the terminate call may follow the restoring
  // of the break flag.
  EXPECT_EQ(position_of(dos, "setbreak 1"), static_cast<long>(dos.calls.size()) - 2);
  expect_state_given_back(dos);
}

TEST(FrameStartUp, ConsoleFlagsFromTheDeviceInformation) {
  struct Case {
    uint16_t info;
    bool console;
  };
  // A handle counts as the console when bit 7 (character device) and at least one of the two
  // lowest bits are set. 00D3h has bits 7, 1 and 0 and passes; 0084h has bit 7 but neither low
  // bit; 0002h has a low bit without bit 7, where it is only part of a drive number.
  const Case cases[] = {
      {0x0083, true},  {0x0081, true}, {0x0082, true}, {0x00D3, true}, {0x0080, false},  // a pipe
      {0x0084, false},                                                                   // NUL
      {0x00C0, false},  // another character device
      {0x0002, false},  // a file on drive C
      {0x0001, false},  // a file on drive B: the low bits are the drive
      {0x0003, false},
  };
  for (const Case& c : cases) {
    for (const bool on_stdin : {false, true}) {
      // Just one of the two handles gets the value in each run, so a flag computed from the wrong
      // handle fails the expectation for the other.
      fake::FakeDos dos;
      (on_stdin ? dos.stdin_info : dos.stdout_info) = c.info;
      fake::run_in_frame(dos, [] {});
      EXPECT_EQ(frame::stdin_is_console(), on_stdin && c.console) << std::hex << c.info;
      EXPECT_EQ(frame::stdout_is_console(), !on_stdin && c.console) << std::hex << c.info;
    }
  }
  fake::FakeDos dos;
  // The device word would say console if the query were answered. The scripted refusal therefore
  // shows that the flag depends on the query succeeding, not only on the bits.
  dos.stdout_info = 0x0083;
  dos.scripts.push_back({"info", 1, dos::Answer{true, 6}, {}, {}, ""});
  fake::run_in_frame(dos, [] {});
  EXPECT_FALSE(frame::stdout_is_console()) << "a refused query is no console";
}

TEST(FrameStartUp, TheStoreEndsWhereTheGrantedMemoryEnds) {
  // The part of a full 64 KB block that is not string store. It keeps its size when memory is
  // short, so the store alone shrinks: with 8000h bytes granted it gets 8000h - `beside`, which is
  // 8000h less than `kStoreSize`. A grant above 10000h is cut back to 10000h, so 30000h gives no
  // larger store.
  const uint32_t beside = 0x10000 - text::kStoreSize;
  struct Case {
    uint32_t granted;
    uint32_t kept;
    uint16_t store;
  };
  const Case cases[] = {
      {0x30000, 0x10000, text::kStoreSize},
      {0x10000, 0x10000, text::kStoreSize},
      {0x8000, 0x8000, static_cast<uint16_t>(0x8000 - beside)},
  };
  for (const Case& c : cases) {
    fake::FakeDos dos;
    dos.granted = c.granted;
    uint16_t store = 0;
    fake::run_in_frame(dos, [&] { store = text::store_size(); });
    EXPECT_EQ(dos.resized, 1);
    EXPECT_EQ(dos.resized_bytes, c.kept);
    EXPECT_EQ(store, c.store);
  }
}

TEST(FrameStartUp, EveryRunStartsFromZeroedState) {
  fake::FakeDos first = machine();
  first.tail = " missing.txt";
  EXPECT_EQ(fake::run_program(first), 1);
  // Both runs share one process, so whatever the first leaves in static variables is still there
  // when the second starts. Start-up has to clear it, or the status 1 and the usage path would
  // carry over.
  fake::FakeDos second = machine();
  EXPECT_EQ(fake::run_program(second), 0) << "the usage record of the run before is gone";
  EXPECT_EQ(frame::reported_code(), 0);
}

// --- the "NO87=" entry ---

TEST(FrameNo87, EchoedBeforeEverythingElse) {
  struct Case {
    std::vector<std::string> entries;
    std::string echo;
  };
  // The cases fix these rules: leading blanks go but trailing ones stay, the first matching entry
  // wins, a value that is empty or all blanks writes nothing, not even a line end, and the name
  // must match exactly, in upper case, from the entry's first byte and with its equals sign.
  const Case cases[] = {
      {{"PATH=C:\\DOS", "NO87=  Coprocessor off  ", "COMSPEC=C:\\COMMAND.COM"},
       "Coprocessor off  \r\n"},
      {{"NO87=\tx"}, "\tx\r\n"},  // only blanks are skipped
      {{"NO87=1", "NO87=2"}, "1\r\n"},
      {{"NO87=    "}, ""},
      {{"NO87="}, ""},
      {{"XNO87=on"}, ""},
      {{"no87=on"}, ""},
      {{"NO87"}, ""},
      {{"NO8"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    fake::FakeDos dos = machine();
    dos.tail = "";
    dos.environment_entries = c.entries;
    EXPECT_EQ(fake::run_program(dos), 1);
    EXPECT_EQ(dos.out, c.echo + kUsage.substr(8)) << c.echo;
  }
  {  // longer than any DOS environment: written whole, in pieces
    fake::FakeDos dos = machine();
    dos.tail = "";
    // 70,000 is more than a 16-bit length can hold (65,535), so neither the measuring nor the
    // writing of the value can rest on a single 16-bit count.
    dos.environment_entries = {"NO87=" + std::string(70000, 'a')};
    EXPECT_EQ(fake::run_program(dos), 1);
    EXPECT_EQ(dos.out, std::string(70000, 'a') + "\r\n" + kUsage.substr(8));
  }
  {  // handed out in the least pieces a platform may give: blanks and value
     // across them, and the entries before it
    fake::FakeDos dos = machine();
    dos.tail = "";
    dos.environment_piece_limit = 255;
    const std::string value = std::string(300, 'v') + "w";
    // The entries are longer than the 255-byte piece limit, except "NO8", which breaks off inside
    // the name searched for. The 400 blanks and the 301-byte value cannot fit in one piece either,
    // and the closing "w" shows that the last byte was not lost.
    dos.environment_entries = {std::string(600, 'P'), "NO8",
                               "NO87=" + std::string(400, ' ') + value};
    EXPECT_EQ(fake::run_program(dos), 1);
    EXPECT_EQ(dos.out, value + "\r\n" + kUsage.substr(8));
    dos = machine();
    dos.tail = "";
    dos.environment_piece_limit = 255;
    // The first entry is all blanks and runs over a piece boundary. It still counts as found, so
    // the search must not go on to the second entry.
    dos.environment_entries = {"NO87=" + std::string(300, ' '), "NO87=second"};
    EXPECT_EQ(fake::run_program(dos), 1);
    EXPECT_EQ(dos.out, kUsage.substr(8)) << "only the first NO87= entry counts";
  }
  // Before a report as well, through DOS on handle 1.
  fake::FakeDos dos = machine();
  dos.environment_entries = {"NO87=on"};
  EXPECT_EQ(fake::run_in_frame(dos,
                               [] {
                                 frame::call_site(0x0012);
                                 frame::raise_error(err::kOverflow);
                               }),
            err::kOverflow);
  EXPECT_EQ(dos.out, "on\r\n" + report("Overflow", "0012"));
  // Call 0 is the version query. The value "on" and the CR LF after it are two bytes each, which
  // is why calls 1 and 2 look the same.
  EXPECT_EQ(dos.calls[1], "write 1 2");
  EXPECT_EQ(dos.calls[2], "write 1 2");
}

// --- the report ---

TEST(FrameReport, ByteForByte) {
  struct Case {
    uint16_t code;
    uint16_t offset;
    std::string out;
  };
  // Codes without a text of their own print "Unprintable error", and the offset is always four
  // upper-case hex digits, so 0Ah comes out as 000A. From 9800h the location part is dropped
  // altogether, as 9801h shows.
  const Case cases[] = {
      {62, 0x0050, report("Input past end of file", "0050")},
      {1, 0x00AB, report("Unprintable error", "00AB")},
      {100, 0xBEEF, report("Unprintable error", "BEEF")},
      {255, 0x0000, report("Unprintable error", "0000")},
      {254, 0xF00D, report("Unprintable error", "F00D")},
      {0x0123, 0x000A, report("Unprintable error", "000A")},  // looked up under itself
      {0x9801, 0x000A, "\r\nUnprintable error\r\n"},          // no location from 9800h on
      {0, 0x0001, report("Unprintable error", "0001")},
  };
  for (const Case& c : cases) {
    fake::FakeDos dos;
    const uint16_t raised = fake::run_in_frame(dos, [&] {
      frame::call_site(c.offset);
      frame::raise_error(c.code);
    });
    EXPECT_EQ(dos.out, c.out) << c.code;
    EXPECT_EQ(status_of(dos), 2) << c.code;
    // `run_in_frame` returns 0 for a body that ended normally, so an error raised with code 0 has
    // to come back as another value or it would pass for success.
    EXPECT_EQ(raised, c.code == 0 ? err::kUnprintable : c.code) << "0 never ends as a success";
  }
}

TEST(FrameReport, NamesTheCurrentModule) {
  fake::FakeDos dos;
  fake::run_in_frame(dos, [] {
    // `enter_module` returns the module that was current before, here the test module with segment
    // 0100h. The report then takes both name and segment from the module current when the error is
    // raised, hence EXTRACT and 1100.
    const frame::ModuleDescriptor* was = frame::enter_module(&extract::kModule);
    EXPECT_EQ(was->segment, 0x0100);
    frame::call_site(0x0024);
    frame::raise_error(err::kIllegalFunctionCall);
  });
  EXPECT_EQ(dos.out, "\r\nIllegal function call in module EXTRACT  at address 1100:0024\r\n");
}

TEST(FrameMessages, TheTableByKey) {
  const std::vector<std::pair<uint16_t, std::string>> ordinary = {
      {5, "Illegal function call"},
      {6, "Overflow"},
      {7, "Out of memory"},
      {13, "Type mismatch"},
      {14, "Out of string space"},
      {16, "String formula too complex"},
      {24, "Device timeout"},
      {25, "Device fault"},
      {27, "Out of paper"},
      {52, "Bad file name or number"},
      {53, "File not found"},
      {54, "Bad file mode"},
      {55, "File already open"},
      {57, "Device I/O error"},
      {61, "Disk full"},
      {62, "Input past end of file"},
      {63, "Bad record number"},
      {64, "Bad file name"},
      {67, "Too many files"},
      {68, "Device unavailable"},
      {70, "Permission denied"},
      {71, "Disk not ready"},
      {72, "Disk-media error"},
      {75, "Path/File access error"},
      {76, "Path not found"},
      {255, "Unprintable error"},
  };
  // These codes have entries in the table, but they share the text "Internal error" instead of
  // naming a specific condition.
  const std::vector<uint16_t> unreachable = {2,  3,  4,  9,  10, 11, 19, 20, 39,
                                             40, 50, 51, 56, 58, 59, 69, 73, 74};
  int entries = 0;
  for (uint16_t code = 0; code <= 0xFF; ++code) {
    // Ordinary errors are stored under 1000h plus their code, so code 5 is looked up as 1005h.
    // Null means that the table has no entry; the fallback to "Unprintable error" belongs to the
    // report, not to this lookup.
    const char* text = frame::message_text(static_cast<uint16_t>(0x1000 + code));
    const auto it = std::find_if(ordinary.begin(), ordinary.end(),
                                 [&](const auto& e) { return e.first == code; });
    if (it != ordinary.end()) {
      ASSERT_NE(text, nullptr) << code;
      EXPECT_EQ(std::string(text), it->second);
    } else if (std::find(unreachable.begin(), unreachable.end(), code) != unreachable.end()) {
      ASSERT_NE(text, nullptr) << code;
      EXPECT_EQ(std::string(text), "Internal error");
    } else {
      EXPECT_EQ(text, nullptr) << code;
    }
    if (text != nullptr) ++entries;
  }
  // 26 texts of their own and 18 times "Internal error" make 44. Adding a message means extending
  // one of the two lists and this total.
  EXPECT_EQ(entries, 44);
  // The report joins these parts itself: text, " in ", "module ", the padded name, " at address ".
  // The line ends are not part of the stored texts.
  const std::vector<std::pair<uint16_t, std::string>> pieces = {
      {0x8007, "Hit any key to return to system"},
      {0x8008, " in "},
      {0x800B, "module "},
      {0x800C, " at address "},
      {0x9800, "Requires DOS 2.10 or later"},
  };
  for (const auto& [key, text] : pieces) {
    ASSERT_NE(frame::message_text(key), nullptr) << key;
    EXPECT_EQ(std::string(frame::message_text(key)), text);
  }
  // Near misses: 0005h is an error code without its 1000h, 1100h lies just past the last ordinary
  // key, and 8009h and 9801h are next to keys that exist.
  for (const uint16_t key :
       std::vector<uint16_t>{0x0000, 0x0005, 0x0100, 0x1100, 0x8000, 0x8009, 0x9801, 0xFFFF}) {
    EXPECT_EQ(frame::message_text(key), nullptr) << key;
  }
}

// --- the ending ---

TEST(FrameEnding, PromptOnlyAfterAnErrorOnTheConsole) {
  enum class End { kError, kNormal, kRefused };
  struct Case {
    uint16_t in;
    uint16_t out;
    End end;
    bool prompt;
  };
  // The prompt needs an error raised by the program and the console on both handles. One
  // redirected side is enough to suppress it, and a normal end or a version refusal does so even
  // when both are the console.
  const Case cases[] = {
      {0x0083, 0x0083, End::kError, true},   {0x0081, 0x0082, End::kError, true},
      {0x0002, 0x0083, End::kError, false},  {0x0083, 0x0002, End::kError, false},
      {0x0084, 0x0083, End::kError, false},  {0x0080, 0x0083, End::kError, false},
      {0x0083, 0x0083, End::kNormal, false}, {0x0083, 0x0083, End::kRefused, false},
  };
  for (const Case& c : cases) {
    fake::FakeDos dos = machine();
    dos.stdin_info = c.in;
    dos.stdout_info = c.out;
    // Supplies the key that the wait consumes in the cases where the prompt appears.
    dos.keys = {'x'};
    if (c.end == End::kRefused) dos.version = {2, 0};
    fake::run_in_frame(dos, [&] {
      frame::call_site(0x0033);
      if (c.end == End::kError) frame::raise_error(err::kDiskFull);
    });
    std::string expected;
    if (c.end == End::kError) expected = report("Disk full", "0033");
    if (c.end == End::kRefused) expected = kTooOld;
    if (c.prompt) expected += kPrompt;
    EXPECT_EQ(dos.out, expected) << std::hex << c.in << " " << c.out;
    EXPECT_EQ(dos.pauses, c.prompt ? 1 : 0);
    EXPECT_EQ(dos.key_waits, c.prompt ? 1 : 0);
    EXPECT_EQ(status_of(dos), c.end == End::kNormal ? 0 : 2);
  }
}

// The prompt's steps in their order: the text, the pause, the wait for a key
// (which discards what was typed before), then CR LF.
TEST(FrameEnding, ThePromptPausesThenWaitsThenEndsTheLine) {
  fake::FakeDos dos = machine();
  dos.stdin_info = dos.stdout_info = 0x0083;
  dos.keys = {'x'};
  fake::run_in_frame(dos, [] {
    frame::call_site(0x0033);
    frame::raise_error(err::kDiskFull);
  });
  // The report and the prompt text form one stretch of output before the pause, and the line end
  // comes only after the key. Handle 1 is committed and closed because the report went to it, and
  // this precedes the restoring of the break flag.
  const std::vector<std::string> last = {
      "out " + report("Disk full", "0033") + "\r\nHit any key to return to system",
      "pause",
      "waitkey",
      "out \r\n",
      "commit 1",
      "close 1",
      "setbreak 1",
      "terminate 2"};
  ASSERT_GE(dos.sequence.size(), last.size());
  EXPECT_EQ(std::vector<std::string>(dos.sequence.end() - static_cast<long>(last.size()),
                                     dos.sequence.end()),
            last);
}

TEST(FrameEnding, TheStateGivenBackAfterEveryEnd) {
  {  // the conversion
    fake::FakeDos dos = machine();
    EXPECT_EQ(fake::run_program(dos), 0);
    expect_state_given_back(dos);
  }
  {  // the usage block
    fake::FakeDos dos = machine();
    dos.tail = " missing";
    EXPECT_EQ(fake::run_program(dos), 1);
    expect_state_given_back(dos);
  }
  {  // a report, on the console
    fake::FakeDos dos = machine();
    // An empty file has no first line to read, so the run ends with "Input past end of file" and
    // status 2. With both handles on the console, this path also goes through the prompt.
    dos.add_file("DATA.TXT", "");
    dos.stdin_info = dos.stdout_info = 0x0083;
    EXPECT_EQ(fake::run_program(dos), 2);
    EXPECT_EQ(dos.key_waits, 1);
    expect_state_given_back(dos);
  }
  {  // a critical error
    fake::FakeDos dos = machine();
    // The critical error strikes during the read, while the file is open. The frame turns it into
    // the ordinary error "Disk not ready", and the handle must still be closed on the way out.
    dos.scripts.push_back({"read", 1, {}, dos::CriticalError{0x02, 0, 0}, {}, ""});
    EXPECT_EQ(fake::run_program(dos), 2);
    EXPECT_EQ(frame::reported_code(), err::kDiskNotReady);
    EXPECT_EQ(dos.open_handles(), 0);
    expect_state_given_back(dos);
  }
}

// Every channel left open is closed at the end, written out first.
TEST(FrameEnding, ClosesWhatIsLeftOpen) {
  static const text::Constant kName = text::constant("OUT.TXT");
  static const text::Constant kLine = text::constant("kept");
  static const text::Constant kInput = text::constant("IN.TXT");
  for (const bool error : {false, true}) {
    fake::FakeDos dos = machine();
    dos.add_file("OUT.TXT", "old contents\r\n");
    dos.add_file("IN.TXT", "in\r\n");
    fake::run_in_frame(dos, [&] {
      // The channel numbers 3 and 200 lie far apart and neither is the first, so the closing has
      // to find open channels whatever their numbers.
      channel::open_for_output(kName, 3);
      channel::write_line(3, kLine);
      channel::open_for_input(kInput, 200);
      if (error) frame::raise_error(err::kOverflow);
    });
    EXPECT_EQ(dos.open_handles(), 0);
    EXPECT_EQ(dos.file("OUT.TXT"), "kept\r\n");
    EXPECT_EQ(status_of(dos), error ? 2 : 0);
  }
}

// The ending closes the channels while the frame's critical-error handler is
// still in place: a critical error in the ending's write-out is reported as
// its row says, and DOS's own handler (its question) is never entered.
TEST(FrameEnding, ClosesUnderTheFramesCriticalErrorHandler) {
  static const text::Constant kName = text::constant("OUT.TXT");
  static const text::Constant kLine = text::constant("new");
  for (const bool error : {false, true}) {
    fake::FakeDos dos = machine();
    dos.add_file("OUT.TXT", "old\r\n");
    // The written line waits in the channel's buffer until the ending closes it, so this fault
    // strikes in the ending and not in `write_line`. That is why "Overflow" is printed first when
    // an error was raised, and why a run without one still ends with a report.
    dos.scripts.push_back({"write", 1, {}, dos::CriticalError{0x02, 0x00, 0x0000}, {}, "OUT.TXT"});
    fake::run_in_frame(dos, [&] {
      channel::open_for_output(kName, 1);
      channel::write_line(1, kLine);
      frame::call_site(0x0077);
      if (error) frame::raise_error(err::kOverflow);
    });
    EXPECT_EQ(dos.out,
              (error ? report("Overflow", "0077") : "") + report("Disk not ready", "0077"));
    EXPECT_EQ(frame::reported_code(), err::kDiskNotReady);
    EXPECT_TRUE(dos.critical_answers.empty()) << "no handler came back";
    EXPECT_EQ(dos.file("OUT.TXT"), "old\r\n");
    EXPECT_EQ(dos.open_handles(), 0);
    expect_state_given_back(dos);
  }
}

// A close that fails during the ending is reported with the same module and
// location, and the ending runs again: the channel whose close failed was
// released, so the second pass ends the run.
TEST(FrameEnding, AFailingCloseIsReportedAndTheEndingRunsAgain) {
  static const text::Constant kName = text::constant("OUT.TXT");
  static const text::Constant kLine = text::constant("new");
  for (const bool error : {false, true}) {
    fake::FakeDos dos = machine();
    dos.add_file("OUT.TXT", "old\r\n");
    dos.stdin_info = dos.stdout_info = 0x0083;
    // DOS error 5 (access denied) on the write comes back as "Path/File access error". The handle
    // stays open at that moment, so the ending has to release it as well.
    dos.scripts.push_back({"write", 0, dos::Answer{true, 5}, {}, uint16_t{5}, "OUT.TXT"});
    fake::run_in_frame(dos, [&] {
      channel::open_for_output(kName, 1);
      channel::write_line(1, kLine);
      frame::call_site(0x0077);
      if (error) frame::raise_error(err::kOverflow);
    });
    const std::string second = report("Path/File access error", "0077");
    // The prompt follows the second report only, because the channels are closed before the prompt
    // is reached. The first pass breaks off at the close, so a single key is waited for, and the
    // later code replaces `kOverflow` as the reported one.
    EXPECT_EQ(dos.out, (error ? report("Overflow", "0077") : "") + second + kPrompt);
    EXPECT_EQ(frame::reported_code(), err::kPathFileAccessError);
    EXPECT_EQ(dos.key_waits, 1);
    EXPECT_EQ(status_of(dos), 2);
    EXPECT_EQ(dos.open_handles(), 0);
    EXPECT_EQ(dos.file("OUT.TXT"), "old\r\n");
    expect_state_given_back(dos);
  }
}

// Before the ending puts the system state back, it commits (DOS 3.30 and
// later) and closes each handle the run wrote and may have left open,
// failures ignored: standard output once anything went to it, and a
// channel's handle whose close DOS refused. A critical error there is
// answered with ignore and changes neither the report nor the status.
TEST(FrameEnding, CommitsAndClosesTheHandlesItWrote) {
  static const text::Constant kName = text::constant("OUT.TXT");
  static const text::Constant kLine = text::constant("new");
  enum class Run { kConversion, kEcho, kUsageBlock, kReport, kRefusedClose };
  struct Case {
    const char* what;
    Run run;
    dos::Version version;
    std::vector<fake::Script> scripts;
    std::vector<std::string> last;  // the calls between the run's own and "setbreak 1"
    int status;
  };
  const fake::Script refused_close{"close", 1, dos::Answer{true, 5}, {}, {}, ""};
  const fake::Script critical_commit{"commit", 1, {}, dos::CriticalError{0x02, 0, 0}, {}, ""};
  // In the refused close, handle 1 is there because the report was written to it, and handle 5 is
  // the file's, still open since DOS refused to close it. Below 3.30 the commit is left out but
  // the close remains. In the last case "critical 2" is recorded between commit and close, and the
  // status stays 0.
  const Case cases[] = {
      {"a conversion writes no handle", Run::kConversion, {5, 0}, {}, {}, 0},
      {"the echo", Run::kEcho, {5, 0}, {}, {"commit 1", "close 1"}, 0},
      {"the usage block", Run::kUsageBlock, {3, 30}, {}, {"commit 1", "close 1"}, 1},
      {"a report before 3.30", Run::kReport, {3, 20}, {}, {"close 1"}, 2},
      {"a report under 2.11", Run::kReport, {2, 11}, {}, {"close 1"}, 2},
      {"a refused close",
       Run::kRefusedClose,
       {5, 0},
       {refused_close},
       {"commit 1", "close 1", "commit 5", "close 5"},
       2},
      {"a critical error there",
       Run::kEcho,
       {5, 0},
       {critical_commit},
       {"commit 1", "critical 2", "close 1"},
       0},
  };
  for (const Case& c : cases) {
    fake::FakeDos dos = machine();
    dos.version = c.version;
    dos.scripts = c.scripts;
    if (c.run == Run::kEcho) dos.environment_entries = {"NO87=on"};
    if (c.run == Run::kUsageBlock) dos.tail = " missing";
    if (c.run == Run::kReport) dos.add_file("DATA.TXT", "");
    if (c.run == Run::kRefusedClose) {
      dos.add_file("OUT.TXT", "old\r\n");
      fake::run_in_frame(dos, [&] {
        channel::open_for_output(kName, 1);
        channel::write_line(1, kLine);
        // The close is made by the body, not by the ending, so its refusal is raised as an
        // ordinary error. That accounts for the report on handle 1 and for status 2.
        channel::close_channel(1);
      });
    } else {
      fake::run_program(dos);
    }
    const long end = position_of(dos, "setbreak 1");
    // Guards the iterator arithmetic below: with "setbreak 1" absent or too near the start, the
    // slice would begin before the first call.
    ASSERT_GE(end, static_cast<long>(c.last.size())) << c.what;
    EXPECT_EQ(std::vector<std::string>(dos.calls.begin() + end - static_cast<long>(c.last.size()),
                                       dos.calls.begin() + end),
              c.last)
        << c.what;
    // Standard input is never written, so handle 0 must be neither committed nor closed.
    EXPECT_FALSE(called(dos, "commit 0") || called(dos, "close 0")) << c.what;
    EXPECT_EQ(status_of(dos), c.status) << c.what;
    if (c.run == Run::kEcho) {
      EXPECT_EQ(dos.file("DATA.TXT"), "a b c d e 2700 x\r\n") << c.what;
    }
    expect_state_given_back(dos);
  }
}

}  // namespace
