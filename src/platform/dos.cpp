#include "platform/dos.h"

namespace dos {
namespace {
Dos* current = nullptr;
}

void use(Dos& platform) {
  current = &platform;
}
Dos& sys() {
  return *current;
}

void end_process(uint8_t status, bool old) {
  current->terminate(status, old);
  __builtin_trap();
}

}  // namespace dos
