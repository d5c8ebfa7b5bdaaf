// The environment block the host hands the program: of the whole DOS
// environment (the host's entries in order, cut where one no longer fits the
// block, empty ones skipped), the entries that begin with "NO87=".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/posix/process.h"

namespace {

// The block's entries, each followed by "|".
std::string entries_of(std::vector<std::string> environment, size_t size = 32768) {
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<uint8_t> block(size + 1, 0xEE);
  posix::process::build_environment(envp.data(), block.data(), size);
  std::string out;
  for (size_t at = 0; block[at] != 0;) {
    const std::string entry(reinterpret_cast<const char*>(block.data() + at));
    out += entry + "|";
    at += entry.size() + 1;
  }
  return out;
}

TEST(EnvironmentBlock, HoldsTheNo87EntriesOfTheWholeBlockInOrder) {
  EXPECT_EQ(entries_of({}), "");
  EXPECT_EQ(entries_of({"PATH=/bin", "HOME=/root"}), "");
  EXPECT_EQ(entries_of({"PATH=/bin", "NO87=  off ", "XNO87=x", "no87=y", "NO87", "NO87=second"}),
            "NO87=  off |NO87=second|");
  EXPECT_EQ(entries_of({"", "NO87=", ""}), "NO87=|");
}

TEST(EnvironmentBlock, AnEntryTheWholeBlockCouldNotHoldIsLeftOutWithAllAfterIt) {
  // Each entry takes its bytes and a NUL, and the list's end one byte more:
  // "A=1" and "NO87=x" with the end fill 12 bytes exactly.
  EXPECT_EQ(entries_of({"A=1", "NO87=x"}, 12), "NO87=x|");
  EXPECT_EQ(entries_of({"A=1", "NO87=x"}, 11), "");
  // A long entry that does not fit ends the block even when a shorter one
  // after it would.
  const std::string big(40000, 'B');
  EXPECT_EQ(entries_of({"NO87=first", big, "NO87=late"}), "NO87=first|");
  EXPECT_EQ(entries_of({big, "NO87=x"}), "");
}

// The host first tries a short block of its own and writes the large one
// only when the entries kept do not fit there.
TEST(EnvironmentBlock, TooLittleRoomIsToldAndNoByteBeyondItWritten) {
  std::string long_value = "NO87=" + std::string(200, 'v');
  std::vector<char*> envp = {long_value.data(), nullptr};
  std::vector<uint8_t> block(130, 0xEE);
  EXPECT_FALSE(posix::process::build_environment(envp.data(), block.data(), 32768, 128));
  EXPECT_EQ(block[128], 0xEE);
  EXPECT_EQ(entries_of({long_value}), long_value + "|");
  std::string short_value = "NO87=x";
  std::vector<char*> short_envp = {short_value.data(), nullptr};
  EXPECT_TRUE(posix::process::build_environment(short_envp.data(), block.data(), 32768, 128));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data())), short_value);
}

}  // namespace
