#include "platform/posix/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include "platform/dos.h"
#include "platform/hosted/command_tail.h"

namespace posix::process {
namespace {

constexpr int kTimeoutMs = 1000;
bool dropped = false;

int64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// What the standard descriptors are, asked once each.
struct stat standard[3];
bool standard_known[3] = {false, false, false};

// Whether a standard handle is a pipe or a socket.
bool is_stream(int fd) {
  struct stat st {};
  return standard_stat(fd, st) && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

bool standard_stat(int fd, struct stat& st) {
  if (fd < 0 || fd > 2) return fstat(fd, &st) == 0;
  if (!standard_known[fd]) standard_known[fd] = fstat(fd, &standard[fd]) == 0;
  st = standard[fd];
  return standard_known[fd];
}

void forget_standard() {
  for (bool& known : standard_known) known = false;
}

bool fill_standard_handles() {
  // The fstat that tells what a descriptor is tells also that it is open.
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st {};
    if (standard_stat(fd, st) || errno != EBADF) continue;
    int got = open("/dev/null", O_RDWR);
    if (got < 0) got = open("/", O_RDONLY | O_DIRECTORY);
    if (got != fd) {
      if (got >= 0) close(got);
      return false;
    }
  }
  return true;
}

uint8_t build_tail(int argc, char** argv, uint8_t* tail) {
  // One byte past the limit is enough to tell that the tail does not fit.
  constexpr size_t kOver = hosted::kTailLimit + 1;
  size_t n = 0;
  for (int i = 1; i < argc && n < kOver; ++i) {
    tail[n++] = ' ';
    for (const char* a = argv[i]; *a != 0 && n < kOver; ++a) tail[n++] = static_cast<uint8_t>(*a);
  }
  return hosted::finish_tail(tail, n);
}

void Environment::use(char** envp, size_t size) {
  envp_ = envp;
  next_ = envp;
  size_ = size;
  taken_bytes_ = 0;
  taken_ = 0;
  last_ = nullptr;
  found_ = -1;
  found_entry_ = nullptr;
}

uint16_t Environment::find_environment_entry(const uint8_t* prefix_bytes, uint8_t length) {
  const char* prefix = reinterpret_cast<const char*>(prefix_bytes);
  int index = 0;
  char** counted = envp_;  // the first entry not yet measured
  size_t whole = 0;        // what the entries measured fill
  // Most entries differ at their first byte: that test comes first, and
  // counts the entry unless it is empty (not in the list).
  const char first = prefix[0];
  for (char** e = envp_; e != nullptr && *e != nullptr; ++e) {
    const char* entry = *e;
    if (*entry != first) {
      if (*entry != 0) ++index;
      continue;
    }
    size_t n = 1;
    while (n < length && entry[n] == prefix[n]) ++n;
    if (n < length) {
      ++index;
      continue;
    }
    // In the list only when every entry up to it fits, the way a copy of
    // them all would have been cut.
    for (; counted <= e; ++counted) {
      const size_t bytes = std::strlen(*counted);
      if (bytes == 0) continue;
      if (whole + bytes + 2 > size_) return dos::kNoEntry;
      whole += bytes + 1;
    }
    found_ = index;
    found_entry_ = entry;
    return static_cast<uint16_t>(index);
  }
  return dos::kNoEntry;
}

const uint8_t* Environment::environment_piece(uint16_t entry_number, uint32_t at) {
  const char* e = entry(entry_number);
  return reinterpret_cast<const uint8_t*>(e != nullptr ? e + at : "");
}

const char* Environment::entry(uint16_t index) {
  if (index == found_) return found_entry_;
  if (index + 1 < taken_) use(envp_, size_);  // an earlier entry: the walk starts again
  while (taken_ <= index) {
    while (next_ != nullptr && *next_ != nullptr && **next_ == 0) ++next_;
    if (next_ == nullptr || *next_ == nullptr) return nullptr;
    const size_t length = std::strlen(*next_);
    if (taken_bytes_ + length + 2 > size_) return nullptr;
    taken_bytes_ += length + 1;
    last_ = *next_++;
    ++taken_;
  }
  return last_;
}

size_t Output::write_standard(uint16_t handle, const uint8_t* bytes, size_t count) {
  const int fd = handle;
  if (dropped) return 0;
  // A pipe or a socket is written only when it has room for the next piece,
  // so that a reader who never reads cannot hold the run.
  const bool stream = is_stream(fd);
  const int64_t deadline = now_ms() + kTimeoutMs;
  size_t done = 0;
  while (done < count) {
    size_t piece = count - done;
    if (stream) {
      if (piece > PIPE_BUF) piece = PIPE_BUF;
      pollfd p{fd, POLLOUT, 0};
      const int64_t left = deadline - now_ms();
      const int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        dropped = true;
        break;
      }
    }
    const ssize_t n = write(fd, bytes + done, piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && stream) continue;
      dropped = true;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

bool console_dropped() {
  return dropped;
}

namespace {

// The signals whose default action does not end the process, and those
// the run ignores.
constexpr int kOtherSignals[] = {SIGKILL, SIGSTOP, SIGPIPE, SIGCHLD, SIGCONT, SIGTSTP,
                                 SIGTTIN, SIGTTOU, SIGURG,  SIGXFSZ, SIGWINCH};
constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

constexpr Signals kEnding = [] {
  Signals set = ~Signals{0};
  for (const int s : kOtherSignals) set &= ~signal_bit(s);
  return set;
}();

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__) || defined(__i386__))
#define TEMVARO_KERNEL_SIGNALS 1

// A signal's action as the kernel's own call takes it.
struct KernelAction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  Signals mask;
};

int kernel_action(int number, const KernelAction* action, KernelAction* was) {
  return static_cast<int>(syscall(SYS_rt_sigaction, number, action, was, sizeof(Signals)));
}

int kernel_mask(int how, const Signals* set, Signals* was) {
  return static_cast<int>(syscall(SYS_rt_sigprocmask, how, set, was, sizeof(Signals)));
}

#else

// Without the kernel's calls, the C library's sets: they hold what it lets
// a program use.
sigset_t to_set(Signals signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s = 1; s <= kLastSignal && s < NSIG; ++s) {
    if ((signals & signal_bit(s)) != 0) sigaddset(&set, s);
  }
  return set;
}

Signals from_set(const sigset_t& set) {
  Signals signals = 0;
  for (int s = 1; s <= kLastSignal && s < NSIG; ++s) {
    if (sigismember(&set, s) == 1) signals |= signal_bit(s);
  }
  return signals;
}

int kernel_mask(int how, const Signals* set, Signals* was) {
  sigset_t want = to_set(set != nullptr ? *set : 0);
  sigset_t before;
  const int got = sigprocmask(how, set != nullptr ? &want : nullptr, &before);
  if (was != nullptr) *was = from_set(before);
  return got;
}

#endif

struct sigaction stop_action(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  for (const int s : kStopSignals) sigaddset(&action.sa_mask, s);
  return action;
}

void (*ending_handler)(int) = nullptr;
void (*stop_handler)(int) = nullptr;
bool is_armed = false;

// Sends each of `signals` to `action`'s handler, reading the disposition it
// replaces in the same call; one the caller set to be ignored is set back.
void set_handlers(Signals signals, const struct sigaction& action) {
  for (int s = 1; s <= kLastSignal && s < NSIG; ++s) {
    if ((signals & signal_bit(s)) == 0) continue;
    struct sigaction was {};
    if (sigaction(s, &action, &was) == 0 && was.sa_handler == SIG_IGN) sigaction(s, &was, nullptr);
  }
}

// The ending handler for every ending signal, all of them held while it runs.
void set_ending_handlers() {
  struct sigaction action {};
  action.sa_handler = ending_handler;
  sigfillset(&action.sa_mask);
#ifdef TEMVARO_KERNEL_SIGNALS
  // One handler is set through the C library, which gives it this machine's
  // way back from a handler; read back, the kernel's form of that action,
  // with the whole set as its mask, serves every ending signal.
  struct sigaction was {};
  if (sigaction(SIGHUP, &action, &was) != 0) return;
  KernelAction ours{};
  if (kernel_action(SIGHUP, nullptr, &ours) != 0) return;
  ours.mask = kEnding;
  for (int s = 1; s <= kLastSignal; ++s) {
    if ((kEnding & signal_bit(s)) == 0) continue;
    if (s == SIGHUP) {
      if (was.sa_handler == SIG_IGN) {
        sigaction(SIGHUP, &was, nullptr);
      } else {
        kernel_action(SIGHUP, &ours, nullptr);
      }
      continue;
    }
    KernelAction before{};
    if (kernel_action(s, &ours, &before) == 0 && before.handler == SIG_IGN) {
      kernel_action(s, &before, nullptr);
    }
  }
#else
  set_handlers(kEnding, action);
#endif
}

Signals stop_signals() {
  Signals set = 0;
  for (const int s : kStopSignals) set |= signal_bit(s);
  return set;
}

}  // namespace

Signals ending_signals() {
  return kEnding;
}

Signals hold(Signals set) {
  Signals was = 0;
  kernel_mask(SIG_BLOCK, &set, &was);
  return was;
}

void set_mask(Signals mask) {
  kernel_mask(SIG_SETMASK, &mask, nullptr);
}

Signals waiting() {
#ifdef TEMVARO_KERNEL_SIGNALS
  Signals set = 0;
  if (syscall(SYS_rt_sigpending, &set, sizeof set) != 0) return 0;
  return set;
#else
  sigset_t set;
  return sigpending(&set) == 0 ? from_set(set) : 0;
#endif
}

bool ignored(int number) {
#ifdef TEMVARO_KERNEL_SIGNALS
  KernelAction now{};
  return kernel_action(number, nullptr, &now) == 0 && now.handler == SIG_IGN;
#else
  struct sigaction now {};
  return sigaction(number, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
#endif
}

void ignore_write_signals() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

void use_handlers(void (*ending)(int), void (*stop)(int)) {
  ending_handler = ending;
  stop_handler = stop;
}

void arm() {
  if (is_armed || ending_handler == nullptr) return;
  is_armed = true;
  // Held meanwhile, so that none meets a handler half set.
  const Signals before = hold(kEnding | stop_signals());
  set_ending_handlers();
  if (stop_handler != nullptr) set_handlers(stop_signals(), stop_action(stop_handler));
  set_mask(before);
}

bool armed() {
  return is_armed;
}

void end_for_signal(int number) {
  if (is_armed && ending_handler != nullptr) ending_handler(number);
  end_by_signal(number);
}

void end_by_signal(int number) {
  // Its default action again, sent again (it waits while it is held, as in
  // its own handler), then let through: it ends the process.
#ifdef TEMVARO_KERNEL_SIGNALS
  KernelAction by_default{};
  by_default.handler = SIG_DFL;
  kernel_action(number, &by_default, nullptr);
  syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), number);
#else
  signal(number, SIG_DFL);
  kill(getpid(), number);
#endif
  const Signals only = signal_bit(number);
  kernel_mask(SIG_UNBLOCK, &only, nullptr);
  _exit(128 + number);  // only where the signal could not end it
}

void stop_here(int number, void (*handler)(int)) {
  struct sigaction action = stop_action(SIG_DFL);
  (void)sigaction(number, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, number);
  // Held while its handler runs: raised, it stops the process when it is let
  // through, and the process goes on from here when it is continued.
  (void)raise(number);
  (void)sigprocmask(SIG_UNBLOCK, &only, nullptr);
  (void)sigprocmask(SIG_BLOCK, &only, nullptr);
  action = stop_action(handler);
  (void)sigaction(number, &action, nullptr);
}

}  // namespace posix::process
