#include "platform/win32/keyboard.h"

namespace win32 {
namespace {

constexpr DWORD kPauseMilliseconds = 200;

// The input modes while keys are waited for: no line editing, no echo, and
// Ctrl-C a key rather than an event.
constexpr DWORD kCookedInput = ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT;

HANDLE input_changed = nullptr;  // the handle whose modes are borrowed
DWORD input_found = 0;

// Where the prompt stands, for a Ctrl-C or Ctrl-Break that comes as an
// event: 0 not at the prompt, 1 in the pause, 2 in the wait.
volatile LONG prompt_phase = 0;
HANDLE control_keyed = nullptr;  // set when such an event is the key
volatile LONG control_key = 0;

bool borrow_input(HANDLE in) {
  DWORD mode = 0;
  if (!GetConsoleMode(in, &mode)) return false;
  input_found = mode;
  input_changed = in;
  SetConsoleMode(in, mode & ~kCookedInput);
  return true;
}

void give_back_input() {
  HANDLE in = input_changed;
  if (in != nullptr) SetConsoleMode(in, input_found);
  input_changed = nullptr;
}

bool is_modifier(WORD key) {
  switch (key) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
    case VK_LWIN:
    case VK_RWIN:
    case VK_LSHIFT:
    case VK_RSHIFT:
    case VK_LCONTROL:
    case VK_RCONTROL:
    case VK_LMENU:
    case VK_RMENU:
      return true;
    default:
      return false;
  }
}

uint8_t byte_of(wchar_t c) {
  if (c == 0) return 0;
  char b = 0;
  BOOL lossy = FALSE;
  if (WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, &c, 1, &b, 1, nullptr, &lossy) != 1 ||
      lossy) {
    return '?';
  }
  return static_cast<uint8_t>(b);
}

}  // namespace

void Keyboard::pause() {
  InterlockedExchange(&prompt_phase, 1);
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  const bool borrowed = in != nullptr && in != INVALID_HANDLE_VALUE && borrow_input(in);
  // Keys that arrive meanwhile are discarded as they come, so that none
  // typed before the prompt can end the wait.
  const ULONGLONG end = GetTickCount64() + kPauseMilliseconds;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    if (now >= end) break;
    const DWORD left = static_cast<DWORD>(end - now);
    if (!borrowed || WaitForSingleObject(in, left) != WAIT_OBJECT_0) {
      Sleep(borrowed ? 0 : left);
      if (!borrowed) break;
      continue;
    }
    FlushConsoleInputBuffer(in);
  }
  if (borrowed) give_back_input();
  // Still the prompt: the wait follows.
}

uint8_t Keyboard::wait_key() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return 0;
  if (!borrow_input(in)) {
    uint8_t b = 0;
    DWORD n = 0;
    return ReadFile(in, &b, 1, &n, nullptr) && n == 1 ? b : 0;
  }
  FlushConsoleInputBuffer(in);
  if (control_keyed == nullptr) control_keyed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (control_keyed != nullptr) ResetEvent(control_keyed);
  InterlockedExchange(&prompt_phase, 2);
  uint8_t key = 0;
  for (;;) {
    // A key record, or Ctrl-C or Ctrl-Break as an event.
    const HANDLE both[2] = {in, control_keyed};
    const DWORD woke =
        WaitForMultipleObjects(control_keyed != nullptr ? 2 : 1, both, FALSE, INFINITE);
    if (woke == WAIT_OBJECT_0 + 1) {
      key = static_cast<uint8_t>(control_key);
      break;
    }
    if (woke != WAIT_OBJECT_0) break;
    INPUT_RECORD record{};
    DWORD n = 0;
    if (!PeekConsoleInputW(in, &record, 1, &n)) break;
    if (n == 0) continue;
    if (!ReadConsoleInputW(in, &record, 1, &n)) break;
    if (n == 0 || record.EventType != KEY_EVENT) continue;
    const KEY_EVENT_RECORD& k = record.Event.KeyEvent;
    if (!k.bKeyDown || is_modifier(k.wVirtualKeyCode)) continue;
    key = byte_of(k.uChar.UnicodeChar);
    break;
  }
  // The key's release and anything typed with it are not left for the shell.
  Sleep(30);
  FlushConsoleInputBuffer(in);
  InterlockedExchange(&prompt_phase, 0);
  give_back_input();
  return key;
}

bool Keyboard::take_control_key(DWORD event) {
  const LONG phase = prompt_phase;
  if (phase == 0) return false;
  if (phase == 2 && control_keyed != nullptr) {
    // Ctrl-C as the byte a DOS read without echo gives for it; Ctrl-Break
    // as the empty key the keyboard gives for it.
    InterlockedExchange(&control_key, event == CTRL_C_EVENT ? 0x03 : 0x00);
    SetEvent(control_keyed);
  }
  return true;
}

void Keyboard::restore_on_signal() {
  give_back_input();
}

}  // namespace win32
