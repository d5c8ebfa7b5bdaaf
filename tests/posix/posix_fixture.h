// A temporary directory tree for the host's tests, and the working
// directory set to it for the length of a test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/posix/commit.h"
#include "platform/posix/locks.h"
#include "platform/posix/names.h"
#include "platform/posix/platform.h"

namespace posix_test {

class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/temvaro-host-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    was_ = here;
  }
  void TearDown() override {
    // Each test is a run of its own: the locks it took end with it.
    posix::locks::release_all();
    posix::forget_run_file();
    posix::commit::reset();
    ASSERT_EQ(chdir(was_.c_str()), 0);
    posix::names::forget();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::string at(const std::string& relative) const { return root_ + "/" + relative; }

  void make_dir(const std::string& relative) {
    ASSERT_EQ(mkdir(at(relative).c_str(), 0755), 0) << relative;
  }
  void make_file(const std::string& relative, const std::string& bytes = "") {
    std::ofstream(at(relative), std::ios::binary) << bytes;
  }
  std::string bytes_of(const std::string& relative) const {
    std::ifstream in(at(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void enter(const std::string& relative) {
    ASSERT_EQ(chdir(at(relative).c_str()), 0);
    posix::names::forget();  // a new working directory, as at the start of a run
  }

  // The entries of a directory, sorted, one string.
  std::string entries(const std::string& relative) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(at(relative))) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::string all;
    for (const auto& n : names) all += n + " ";
    return all;
  }

  std::string root_;
  std::string was_;
};

}  // namespace posix_test
