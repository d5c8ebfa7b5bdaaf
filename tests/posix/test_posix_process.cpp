// The DOS environment the host hands the program: the host's entries in
// order, empty ones skipped, cut where one no longer fits a DOS environment.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/posix/commit.h"
#include "platform/posix/process.h"

namespace {

// The environment's entries, each followed by "|", walked from the first.
std::string entries_of(std::vector<std::string> environment, size_t size = 32768) {
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix::process::Environment walk;
  walk.use(envp.data(), size);
  std::string out;
  for (uint16_t i = 0; const char* e = walk.entry(i); ++i) out += std::string(e) + "|";
  return out;
}

TEST(Environment, HoldsTheHostEntriesInOrderWithoutTheEmptyOnes) {
  EXPECT_EQ(entries_of({}), "");
  EXPECT_EQ(entries_of({"PATH=/bin", "HOME=/root"}), "PATH=/bin|HOME=/root|");
  EXPECT_EQ(entries_of({"", "NO87=", "", "A=1"}), "NO87=|A=1|");
}

TEST(Environment, AnEntryTheWholeBlockCouldNotHoldIsLeftOutWithAllAfterIt) {
  // Each entry takes its bytes and a NUL, and the list's end one byte more:
  // "A=1" and "NO87=x" with the end fill 12 bytes exactly.
  EXPECT_EQ(entries_of({"A=1", "NO87=x"}, 12), "A=1|NO87=x|");
  EXPECT_EQ(entries_of({"A=1", "NO87=x"}, 11), "A=1|");
  // A long entry that does not fit ends the list even when a shorter one
  // after it would fit.
  const std::string big(40000, 'B');
  EXPECT_EQ(entries_of({"NO87=first", big, "NO87=late"}), "NO87=first|");
  EXPECT_EQ(entries_of({big, "NO87=x"}), "");
  const std::string fits = "L=" + std::string(32000, 'v');
  EXPECT_EQ(entries_of({fits}), fits + "|");
}

// Where the first entry with a prefix is, or -1: the same list as the walk.
int find_in(std::vector<std::string> environment, const std::string& prefix, size_t size = 32768) {
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix::process::Environment walk;
  walk.use(envp.data(), size);
  const uint16_t found = walk.find_environment_entry(
      reinterpret_cast<const uint8_t*>(prefix.data()), static_cast<uint8_t>(prefix.size()));
  if (found == dos::kNoEntry) return -1;
  EXPECT_EQ(std::string(walk.entry(found)).rfind(prefix, 0), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(walk.environment_piece(found, 0)), walk.entry(found));
  return found;
}

TEST(Environment, FindsTheFirstEntryWithAPrefixAmongThoseInTheList) {
  EXPECT_EQ(find_in({}, "NO87="), -1);
  EXPECT_EQ(find_in({"PATH=/bin", "", "XNO87=x", "no87=y", "NO87", "NO87=a", "NO87=b"}, "NO87="),
            4);
  EXPECT_EQ(find_in({"A=1", "NO87=x"}, "NO87=", 12), 1);
  EXPECT_EQ(find_in({"A=1", "NO87=x"}, "NO87=", 11), -1);
  const std::string big(40000, 'B');
  EXPECT_EQ(find_in({"NO87=first", big, "NO87=late"}, "NO87=l"), -1);
  EXPECT_EQ(find_in({big, "NO87=x"}, "NO87="), -1);
}

TEST(Environment, AnEntryAskedOutOfOrderIsTheSame) {
  std::vector<std::string> environment = {"A=1", "", "B=2", "C=3"};
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix::process::Environment walk;
  walk.use(envp.data());
  EXPECT_STREQ(walk.entry(2), "C=3");
  EXPECT_STREQ(walk.entry(0), "A=1");
  EXPECT_STREQ(walk.entry(1), "B=2");
  EXPECT_EQ(walk.entry(3), nullptr);
  EXPECT_STREQ(walk.entry(1), "B=2");
  // As the program reads them: from a byte on, and empty past the end.
  EXPECT_STREQ(reinterpret_cast<const char*>(walk.environment_piece(2, 2)), "3");
  EXPECT_STREQ(reinterpret_cast<const char*>(walk.environment_piece(3, 0)), "");
}

}  // namespace

// The signals that end the run are exactly those whose default action ends
// the process, less PIPE and XFSZ, and every real-time one the kernel has,
// from its first (32, below the C library's SIGRTMIN) to its last: no more,
// no less.
TEST(EndingSignals, AreTheOnesThatWouldEndTheProcess) {
  const std::vector<int> named = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                                  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT,
                                  SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
  constexpr int kFirstRealTime = 32;
  const posix::process::Signals set = posix::process::ending_signals();
  for (int s = 1; s <= posix::process::kLastSignal; ++s) {
    bool wanted = s >= kFirstRealTime && s <= SIGRTMAX;
    for (const int n : named) wanted = wanted || n == s;
    EXPECT_EQ((set & posix::process::signal_bit(s)) != 0, wanted) << s;
  }
}

// Holding is not counted: a second hold changes nothing, and one let-go gives
// back the mask the process had before both, a signal it held itself still
// held and the others let through.
TEST(EndingSignals, ASecondHoldThenOneLetGoGivesBackTheMaskFromBeforeBoth) {
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, SIGUSR2);
  sigset_t outside;
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &own, &outside), 0);
  sigset_t before;
  ASSERT_EQ(sigprocmask(SIG_BLOCK, nullptr, &before), 0);
  posix::commit::hold();
  posix::commit::hold();
  posix::commit::let_go();
  sigset_t after;
  ASSERT_EQ(sigprocmask(SIG_BLOCK, nullptr, &after), 0);
  posix::commit::reset();
  sigprocmask(SIG_SETMASK, &outside, nullptr);
  for (int s = 1; s < NSIG; ++s) {
    EXPECT_EQ(sigismember(&after, s), sigismember(&before, s)) << s;
  }
}
