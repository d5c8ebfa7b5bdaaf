#include "tool/driver.h"

#include "platform/dos.h"
#include "support/channel.h"
#include "support/console.h"
#include "support/errors.h"
#include "support/number.h"
#include "support/text.h"
#include "tool/extract.h"
#include "tool/probe.h"

namespace driver {

const frame::ModuleDescriptor kModule = {{'T', 'E', 'M', 'V', 'A', 'R', 'O', ' '}, 0x1000};

namespace {

using text::Text;

// Call sites of the failing operations, one per call, in the order the run
// makes them. The manual page lists them.
namespace site {
constexpr uint16_t kUsageLine = 0x0030;
constexpr uint16_t kOpenInput = 0x0040;
constexpr uint16_t kReadLine = 0x0050;
constexpr uint16_t kCloseInput = 0x0060;
constexpr uint16_t kSeparator = 0x0070;
constexpr uint16_t kCountBlanks = 0x0074;
constexpr uint16_t kNoSixthField = 0x0078;
constexpr uint16_t kBefore = 0x0080;
constexpr uint16_t kAfter = 0x0090;
constexpr uint16_t kFieldMid = 0x00A0;
constexpr uint16_t kFieldTrimTrailing = 0x00A2;
constexpr uint16_t kFieldTrimLeading = 0x00A4;
constexpr uint16_t kNumberTrimTrailing = 0x00B0;
constexpr uint16_t kNumberTrimLeading = 0x00B2;
constexpr uint16_t kNumberOfText = 0x00B4;
constexpr uint16_t kRound = 0x00B6;
constexpr uint16_t kSecondsText = 0x00C0;
constexpr uint16_t kSecondsTrimTrailing = 0x00C2;
constexpr uint16_t kSecondsTrimLeading = 0x00C4;
constexpr uint16_t kJoinFirst = 0x00D0;
constexpr uint16_t kJoinSecond = 0x00D2;
constexpr uint16_t kOpenOutput = 0x00E0;
constexpr uint16_t kWriteLine = 0x00F0;
constexpr uint16_t kCloseOutput = 0x0100;
constexpr uint16_t kEnd = 0x0110;
}  // namespace site

constexpr int16_t kChannel = 1;
constexpr int16_t kFieldNumber = 6;

const text::Constant kEmptyText = text::constant("");
const text::Constant kBlank = text::constant(" ");
const text::Constant kNotFound = text::constant(" File NOT Found...");
const text::Constant kSyntax = text::constant("Correct systax is: TEMVARO filename.ext");
// The usage block's last two lines: the version, which the build gives from the
// project's, and where help is. A program that comes with README.TXT rather
// than a manual page is built with TEMVARO_MORE_README.
#ifndef TEMVARO_VERSION
#error "the build defines TEMVARO_VERSION, the project's version as a string"
#endif
const text::Constant kCredit =
    text::constant("TEMVARO " TEMVARO_VERSION
                   ": the sixth field of a file's first line, from minutes to seconds.");
#ifdef TEMVARO_MORE_README
const text::Constant kContact = text::constant("More: README.TXT beside TEMVARO.EXE");
#else
const text::Constant kContact = text::constant("More: man temvaro");
#endif

// The module's variables.
Text file_name;
int16_t exists;
Text first_line;
Text separator;
int16_t field_number;
int16_t field_start;
int16_t field_length;
Text before_field;
Text after_field;
Text field_text;
int32_t seconds;
Text seconds_text;
Text new_line;

void at(uint16_t offset) {
  frame::call_site(offset);
}

[[noreturn]] void write_usage() {
  at(site::kUsageLine);
  console::console_line(text::text_concat(file_name, kNotFound));
  console::console_line(kSyntax);
  console::console_line(kEmptyText);
  console::console_line(kCredit);
  console::console_line(kContact);
  frame::note_usage_written();
  at(site::kEnd);
  frame::end_program();
}

// A first line with fewer than five blanks has no sixth field; rather than
// glue the seconds to the front of its last field, the driver stops.
void require_sixth_field() {
  int16_t from = 1;
  for (int blanks = 0; blanks < 5; ++blanks) {
    at(site::kCountBlanks);
    const int16_t pos = text::text_find(from, first_line, kBlank);
    if (pos == 0) {
      at(site::kNoSixthField);
      frame::raise_error(err::kInputPastEnd);
    }
    from = static_cast<int16_t>(pos + 1);
  }
}

}  // namespace

// The text variables are emptied by the store's setup.
void reset() {
  exists = 0;
  field_number = 0;
  field_start = 0;
  field_length = 0;
  seconds = 0;
}

text::Temp command_tail() {
  dos::Dos& d = dos::sys();
  const uint8_t* tail = d.command_tail();
  const int available = d.command_tail_length();
  int from = 0;
  while (from < available && tail[from] == 0x20) ++from;
  int to = from;
  while (to < available && tail[to] != 0x0D && tail[to] != 0x00) ++to;
  const text::Temp name = text::make_temp(static_cast<int16_t>(to - from));
  uint8_t* bytes = text::temp_bytes(name);
  for (int i = from; i < to; ++i) {
    const uint8_t b = tail[i];
    bytes[i - from] = (b >= 'a' && b <= 'z') ? static_cast<uint8_t>(b - 0x20) : b;
  }
  return name;
}

void run() {
  // The file name from the command tail, the existence probe, and the usage
  // block when the file cannot be opened.
  text::assign(file_name, command_tail());
  probe::probe_file(file_name, exists);
  if (exists == 0) write_usage();

  // The first line read, the file opened and closed around it.
  at(site::kOpenInput);
  channel::open_for_input(file_name, kChannel);
  at(site::kReadLine);
  text::assign(first_line, channel::read_line(kChannel));
  at(site::kCloseInput);
  channel::close_channel(kChannel);

  // Where the sixth field lies.
  at(site::kSeparator);
  text::assign(separator, kBlank);
  field_number = kFieldNumber;
  extract::EXTRACT(first_line, separator, field_number, field_start, field_length);
  text::discard(separator);
  require_sixth_field();

  // The line cut around the field, and the field trimmed.
  at(site::kBefore);
  text::assign(before_field, text::text_left(first_line, static_cast<int16_t>(field_start - 1)));
  const auto rest = static_cast<int16_t>(
      static_cast<int16_t>(static_cast<int16_t>(text::text_length(first_line) - field_length) -
                           field_start) +
      1);
  at(site::kAfter);
  text::assign(after_field, text::text_right(first_line, rest));
  at(site::kFieldMid);
  const text::Temp mid = text::text_mid(first_line, field_start, field_length);
  at(site::kFieldTrimTrailing);
  const text::Temp mid_trailing = text::trim_trailing(mid);
  at(site::kFieldTrimLeading);
  text::assign(field_text, text::trim_leading(mid_trailing));

  // Minutes to seconds.
  at(site::kNumberTrimTrailing);
  const text::Temp number_trailing = text::trim_trailing(field_text);
  at(site::kNumberTrimLeading);
  const text::Temp number_text = text::trim_leading(number_trailing);
  at(site::kNumberOfText);
  const double minutes = number::number_of_text(number_text);
  at(site::kRound);
  seconds = number::round_to_int32(number::times_60(minutes));

  // The seconds as text, joined into the new line.
  at(site::kSecondsText);
  const text::Temp digits = number::text_of_int32(seconds);
  at(site::kSecondsTrimTrailing);
  const text::Temp digits_trailing = text::trim_trailing(digits);
  at(site::kSecondsTrimLeading);
  text::assign(seconds_text, text::trim_leading(digits_trailing));
  at(site::kJoinFirst);
  const text::Temp head = text::text_concat(before_field, seconds_text);
  at(site::kJoinSecond);
  text::assign(new_line, text::text_concat(head, after_field));

  // The file rewritten as that one line.
  at(site::kOpenOutput);
  channel::open_for_output(file_name, kChannel);
  at(site::kWriteLine);
  channel::write_line(kChannel, new_line);
  at(site::kCloseOutput);
  channel::close_channel(kChannel);

  // The end of the run.
  at(site::kEnd);
  frame::end_program();
}

frame::Program program() {
  return frame::Program{&kModule, &reset, &run};
}

}  // namespace driver
