/*
 * Sends teletype bytes unchanged to descriptor 1, while drawing calls do nothing and cursor and
 * key queries answer zero. The one piece of state is the flag that start sets; active answers
 * false until then.
 */
#include "platform/host/terminal.h"

#include <unistd.h>

namespace host::terminal {
namespace {
bool on_terminal = false;
}

void start(bool stdout_is_terminal) { on_terminal = stdout_is_terminal; }
bool active() { return on_terminal; }

void teletype(const uint8_t* bytes, size_t count) { (void)!::write(1, bytes, count); }

dos::VideoInfo video_info() { return {}; }
void get_cursor(uint8_t& row, uint8_t& column) {
  row = 0;
  column = 0;
}
void set_cursor(uint8_t, uint8_t) {}
void scroll_up(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t) {}
void put_cell(uint8_t, uint8_t, uint8_t, uint8_t) {}
void restore_video() {}
void pause() {}
uint8_t flush_and_wait_key() { return 0; }
void restore_on_signal() {}

}  // namespace host::terminal
