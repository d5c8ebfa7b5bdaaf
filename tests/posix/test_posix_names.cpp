// The one name translation: drive, separators, "." and "..", the working
// directory taken as it is, and the lookup of typed components.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "platform/posix/lookup.h"
#include "platform/posix/names.h"
#include "posix_fixture.h"

namespace {

using posix::names::Device;
using posix::names::Resolution;
using Status = posix::names::Resolution::Status;

class Names : public posix_test::TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    make_dir("Work");
    make_dir("WORK");  // a case twin of the working directory
    make_file("other.txt");
    make_file("Work/data.txt");
    make_file("Work/Mixed.Txt");
    make_file("Work/twin.txt");
    make_file("Work/TWIN.TXT");
    make_file("Work/file");
    make_dir("Work/sub");
    make_file("Work/sub/A.txt");
    ASSERT_EQ(symlink("data.txt", at("Work/link.txt").c_str()), 0);
    enter("Work");
  }

  // The working directory as get_current_directory answers it.
  std::string dos_directory() const {
    char d[130] = {};
    EXPECT_TRUE(posix::names::current_directory(d, sizeof d - 1));
    return d;
  }
};

struct Row {
  const char* name;
  Status status;
  const char* path;   // below the tree, for kFound and kMissing
  uint16_t code;      // for kRefused
  uint16_t extended;  // for kRefused
  Device device;      // for kDevice
};

constexpr uint16_t kNone = 0;

TEST_F(Names, TableOfNamesAndWhatTheyReach) {
  const Row rows[] = {
      {"DATA.TXT", Status::kFound, "Work/data.txt", kNone, kNone, Device::kNone},
      {"data.txt", Status::kFound, "Work/data.txt", kNone, kNone, Device::kNone},
      {"MIXED.TXT", Status::kFound, "Work/Mixed.Txt", kNone, kNone, Device::kNone},
      {"LINK.TXT", Status::kFound, "Work/link.txt", kNone, kNone, Device::kNone},
      {"C:DATA.TXT", Status::kFound, "Work/data.txt", kNone, kNone, Device::kNone},
      {"c:DATA.TXT", Status::kFound, "Work/data.txt", kNone, kNone, Device::kNone},
      {".\\DATA.TXT", Status::kFound, "Work/data.txt", kNone, kNone, Device::kNone},
      {"SUB\\A.TXT", Status::kFound, "Work/sub/A.txt", kNone, kNone, Device::kNone},
      {"SUB/A.TXT", Status::kFound, "Work/sub/A.txt", kNone, kNone, Device::kNone},
      {"SUB\\\\A.TXT", Status::kFound, "Work/sub/A.txt", kNone, kNone, Device::kNone},
      {"SUB\\..\\DATA.TXT", Status::kFound, "Work/data.txt", kNone, kNone, Device::kNone},
      {"..\\OTHER.TXT", Status::kFound, "other.txt", kNone, kNone, Device::kNone},
      {"SUB\\", Status::kFound, "Work/sub", kNone, kNone, Device::kNone},
      // Blanks that end a base name or an extension name nothing.
      {"DATA.TXT ", Status::kFound, "Work/data.txt", kNone, kNone, Device::kNone},
      {"DATA  .TXT  ", Status::kFound, "Work/data.txt", kNone, kNone, Device::kNone},
      {"SUB \\A.TXT", Status::kFound, "Work/sub/A.txt", kNone, kNone, Device::kNone},
      {". \\.. \\OTHER.TXT", Status::kFound, "other.txt", kNone, kNone, Device::kNone},
      {"NUL ", Status::kDevice, nullptr, kNone, kNone, Device::kNull},
      {"DA TA.TXT", Status::kMissing, "Work/DA TA.TXT", kNone, kNone, Device::kNone},
      {" DATA.TXT", Status::kMissing, "Work/ DATA.TXT", kNone, kNone, Device::kNone},
      {"", Status::kFound, "Work", kNone, kNone, Device::kNone},
      // None, several, and what stands in the way.
      {"NOSUCH.TXT", Status::kMissing, "Work/NOSUCH.TXT", kNone, kNone, Device::kNone},
      {"SUB\\NOSUCH", Status::kMissing, "Work/sub/NOSUCH", kNone, kNone, Device::kNone},
      {"NOSUCH\\A.TXT", Status::kRefused, nullptr, 3, 3, Device::kNone},
      {"FILE\\A.TXT", Status::kRefused, nullptr, 3, 3, Device::kNone},
      {"TWIN.TXT", Status::kRefused, nullptr, 5, 5, Device::kNone},
      {"twin.txt", Status::kRefused, nullptr, 5, 5, Device::kNone},
      {"..\\WORK\\DATA.TXT", Status::kRefused, nullptr, 5, 5, Device::kNone},
      {"S*B\\A.TXT", Status::kRefused, nullptr, 3, 3, Device::kNone},
      {"S?B\\A.TXT", Status::kRefused, nullptr, 3, 3, Device::kNone},
      {"DA?A.TXT", Status::kRefused, nullptr, 2, 2, Device::kNone},
      {"\\..\\OTHER.TXT", Status::kRefused, nullptr, 3, 3, Device::kNone},
      {"D:DATA.TXT", Status::kRefused, nullptr, 3, 3, Device::kNone},
      {"D:\\DATA.TXT", Status::kRefused, nullptr, 3, 3, Device::kNone},
      {"D:NUL", Status::kRefused, nullptr, 3, 3, Device::kNone},
      // Devices, in any directory that exists and with any extension.
      {"NUL", Status::kDevice, nullptr, kNone, kNone, Device::kNull},
      {"nul.txt", Status::kDevice, nullptr, kNone, kNone, Device::kNull},
      {"NUL:", Status::kDevice, nullptr, kNone, kNone, Device::kAbsent},
      {"CON:", Status::kDevice, nullptr, kNone, kNone, Device::kAbsent},
      {"SUB\\NUL.DAT", Status::kDevice, nullptr, kNone, kNone, Device::kNull},
      {"C:\\NUL", Status::kDevice, nullptr, kNone, kNone, Device::kNull},
      {"NOSUCH\\NUL", Status::kRefused, nullptr, 3, 3, Device::kNone},
      {"CON", Status::kDevice, nullptr, kNone, kNone, Device::kConsole},
      {"CON.TXT", Status::kDevice, nullptr, kNone, kNone, Device::kConsole},
      {"AUX", Status::kDevice, nullptr, kNone, kNone, Device::kAbsent},
      {"PRN", Status::kDevice, nullptr, kNone, kNone, Device::kAbsent},
      {"COM1", Status::kDevice, nullptr, kNone, kNone, Device::kAbsent},
      {"COM4.X", Status::kDevice, nullptr, kNone, kNone, Device::kAbsent},
      {"LPT3", Status::kDevice, nullptr, kNone, kNone, Device::kAbsent},
      {"COM5", Status::kMissing, "Work/COM5", kNone, kNone, Device::kNone},
      {"LPT4", Status::kMissing, "Work/LPT4", kNone, kNone, Device::kNone},
      {"CONFIG", Status::kMissing, "Work/CONFIG", kNone, kNone, Device::kNone},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Resolution r = posix::names::resolve(row.name);
    ASSERT_EQ(r.status, row.status);
    switch (row.status) {
      case Status::kFound:
      case Status::kMissing:
        EXPECT_EQ(r.path, at(row.path));
        break;
      case Status::kRefused:
        EXPECT_EQ(r.failure.kind, posix::Failure::Kind::kRefused);
        EXPECT_EQ(r.failure.code, row.code);
        EXPECT_EQ(r.failure.extended, row.extended);
        break;
      case Status::kDevice:
        EXPECT_EQ(r.device, row.device);
        break;
    }
  }
}

// The probe and the two opens of a run look the same name up: a listing is
// kept for the next lookup while the directory's times stay as they were,
// and only when they were older than the listing by more than their
// granularity.
TEST_F(Names, ListingsKeptWhileTheDirectoryIsUnchanged) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(posix::names::resolve("SUB\\A.TXT").path, at("Work/sub/A.txt"));
  }
  EXPECT_EQ(posix::names::directories_read(), 2) << "Work and Work/sub, once each";
  const std::string full = "C:\\" + dos_directory() + "\\sub\\a.txt";
  EXPECT_EQ(posix::names::resolve(full.c_str()).path, at("Work/sub/A.txt"));
  EXPECT_EQ(posix::names::directories_read(), 2) << "a full name reaches the same listings";

  // A change shows in the directory's times: it is read again.
  make_file("Work/sub/a.TXT");
  const Resolution twin = posix::names::resolve("SUB\\A.TXT");
  EXPECT_EQ(twin.status, Status::kRefused);
  EXPECT_EQ(twin.failure.code, 5);
  EXPECT_EQ(posix::names::directories_read(), 3) << "Work/sub again, Work still kept";

  // Times not older than the listing (here set ahead of the clock): the
  // directory is read at every lookup.
  const timespec ahead[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 60, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, at("Work").c_str(), ahead, 0), 0);
  posix::names::forget();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(posix::names::resolve("DATA.TXT").path, at("Work/data.txt"));
  }
  EXPECT_EQ(posix::names::directories_read(), 2);
}

// In a directory large beside the spellings of a typed component, each
// spelling is looked up instead of reading the directory; the answers are a
// listing's. Two spellings that are one file (two links, or a file system
// that ignores case) leave it to the listing.
// A listing is kept only when the directory's times were older than the
// clock by more than their granularity (judged from the times: 2 s for whole
// seconds, else the largest power of ten their nanoseconds are a multiple
// of); a time equal to the clock may change again within the same tick.
TEST(ListingTrust, OnlyTimesOlderThanTheClockByMoreThanTheirGranularity) {
  const struct {
    timespec mtime, ctime, before;
    bool kept;
  } rows[] = {
      {{100, 4000000}, {100, 4000000}, {100, 4000000}, false},  // equal to the clock
      {{99, 4000000}, {100, 4000000}, {100, 4000000}, false},   // one of them equal
      {{100, 0}, {100, 0}, {100, 0}, false},                    // whole seconds, equal
      {{98, 0}, {98, 0}, {100, 0}, false},                      // two seconds: not more
      {{97, 0}, {97, 0}, {100, 0}, true},
      {{100, 4000000}, {100, 4000000}, {100, 5000000}, false},  // one millisecond: not more
      {{100, 4000000}, {100, 4000000}, {100, 5000001}, true},
      {{100, 123456789}, {100, 123456789}, {100, 123456791}, true},
      {{100, 5000000}, {100, 5000000}, {100, 4000000}, false},  // after the clock
  };
  for (const auto& row : rows) {
    EXPECT_EQ(posix::lookup::listing_may_be_kept(row.mtime, row.ctime, row.before), row.kept)
        << row.mtime.tv_sec << "." << row.mtime.tv_nsec << " " << row.ctime.tv_sec << "."
        << row.ctime.tv_nsec << " before " << row.before.tv_sec << "." << row.before.tv_nsec;
  }
}

TEST_F(Names, LargeDirectoryLookedUpBySpellings) {
  make_dir("Work/big");
  for (int i = 0; i < 3000; ++i) make_file("Work/big/f" + std::to_string(i));
  make_file("Work/big/data.txt");
  make_file("Work/big/Mixed.Txt");
  make_file("Work/big/1234.567");
  make_file("Work/big/hard.txt");
  ASSERT_EQ(link(at("Work/big/hard.txt").c_str(), at("Work/big/HARD.TXT").c_str()), 0);
  ASSERT_EQ(symlink("data.txt", at("Work/big/link.txt").c_str()), 0);
  ASSERT_EQ(symlink("data.txt", at("Work/big/two.txt").c_str()), 0);
  ASSERT_EQ(symlink("data.txt", at("Work/big/Two.Txt").c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  struct Case {
    const char* name;
    Status status;
    const char* path;  // kFound, kMissing
    int reads;         // directories read for it: Work's listing is kept after the first
  };
  const Case cases[] = {
      {"BIG\\DATA.TXT", Status::kFound, "Work/big/data.txt", 1},
      {"BIG\\MIXED.TXT", Status::kFound, "Work/big/Mixed.Txt", 0},
      {"big\\mixed.txt", Status::kFound, "Work/big/Mixed.Txt", 0},
      {"BIG\\LINK.TXT", Status::kFound, "Work/big/link.txt", 0},  // the link, not its target
      {"BIG\\NO.TXT", Status::kMissing, "Work/big/NO.TXT", 0},
      {"BIG\\NOSUCH.TXT", Status::kMissing, "Work/big/NOSUCH.TXT", 1},  // 512 spellings: listed
      {"BIG\\TWO.TXT", Status::kRefused, nullptr, 0},             // two links to one file are twins
      {"BIG\\HARD.TXT", Status::kRefused, nullptr, 1},            // one inode: the listing decides
      {"BIG\\1234.567", Status::kFound, "Work/big/1234.567", 1},  // no letter: listed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = posix::names::directories_read();
    const Resolution r = posix::names::resolve(c.name);
    ASSERT_EQ(r.status, c.status);
    if (c.path != nullptr) {
      EXPECT_EQ(r.path, at(c.path));
    } else {
      EXPECT_EQ(r.failure.code, 5);
    }
    EXPECT_EQ(posix::names::directories_read() - before, c.reads);
  }

  // A twin made after the existence test, or the file renamed to another
  // case, is met by the lookups that follow, still without a listing.
  const int before = posix::names::directories_read();
  EXPECT_EQ(posix::names::resolve("BIG\\DATA.TXT").status, Status::kFound);
  make_file("Work/big/DATA.txt");
  const Resolution twin = posix::names::resolve("BIG\\DATA.TXT");
  ASSERT_EQ(twin.status, Status::kRefused);
  EXPECT_EQ(twin.failure.code, 5);
  ASSERT_EQ(std::rename(at("Work/big/DATA.txt").c_str(), at("Work/big/data.txt").c_str()), 0);
  ASSERT_EQ(std::rename(at("Work/big/data.txt").c_str(), at("Work/big/Data.tXt").c_str()), 0);
  EXPECT_EQ(posix::names::resolve("BIG\\DATA.TXT").path, at("Work/big/Data.tXt"));
  EXPECT_EQ(posix::names::directories_read(), before);
}

// The channel layer's full names put the directory that get_current_directory
// answered after "C:\"; those components are the working directory's own and
// are taken as they are, even beside a case twin.
TEST_F(Names, FullNameTakesTheWorkingDirectoryAsItIs) {
  const std::string full = "C:\\" + dos_directory() + "\\DATA.TXT";
  const Resolution r = posix::names::resolve(full.c_str());
  ASSERT_EQ(r.status, Status::kFound);
  EXPECT_EQ(r.path, at("Work/data.txt"));

  const std::string sub = "C:\\" + dos_directory() + "\\SUB\\A.TXT";
  EXPECT_EQ(posix::names::resolve(sub.c_str()).path, at("Work/sub/A.txt"));

  // A ".." taken out of the full name leaves a leading part of the working
  // directory; that part is still the directory's own.
  enter("Work/sub");
  const std::string parent = dos_directory().substr(0, dos_directory().size() - 4);
  EXPECT_EQ(posix::names::resolve(("C:\\" + parent + "\\DATA.TXT").c_str()).path,
            at("Work/data.txt"));
  enter("Work");

  // The same directory typed by the user goes through the lookup and meets
  // the twin.
  std::string typed = "C:\\" + dos_directory() + "\\..\\WORK\\DATA.TXT";
  const Resolution twin = posix::names::resolve(typed.c_str());
  EXPECT_EQ(twin.status, Status::kRefused);
  EXPECT_EQ(twin.failure.code, 5);
}

TEST_F(Names, CurrentDirectoryInDosForm) {
  std::string expected;
  for (size_t i = 1; i < root_.size(); ++i) expected += root_[i] == '/' ? '\\' : root_[i];
  expected += "\\Work";
  EXPECT_EQ(dos_directory(), expected);

  // One too long for the room fills it without the NUL, so that the full
  // name it goes into cannot fit either.
  char d[130];
  std::memset(d, '#', sizeof d);
  EXPECT_TRUE(posix::names::current_directory(d, expected.size()));
  EXPECT_EQ(std::string(d, expected.size() + 1), expected + "#");
  EXPECT_TRUE(posix::names::current_directory(d, expected.size() + 1));
  EXPECT_EQ(d, expected);

  // A "\" byte in the host's directory cannot be told from a separator.
  make_dir("Work/a\\b");
  enter("Work/a\\b");
  EXPECT_FALSE(posix::names::current_directory(d, 64));
}

TEST_F(Names, RootIsTheStartOfDriveC) {
  enter("Work/sub");
  // Every component of a rooted name was typed: upper-cased, it still finds
  // the lower-case directories through the lookup.
  std::string typed = "\\" + root_.substr(1) + "\\OTHER.TXT";
  for (char& c : typed) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 0x20 : c);
  for (const std::string& name : {typed, "C:" + typed}) {
    const Resolution r = posix::names::resolve(name.c_str());
    ASSERT_EQ(r.status, Status::kFound) << name;
    EXPECT_EQ(r.path, at("other.txt"));
  }
  EXPECT_STREQ(posix::names::resolve("\\").path, "/");
  EXPECT_STREQ(posix::names::resolve("C:/").path, "/");
}

}  // namespace

namespace {

// The large-directory rule's choice: a directory's size on disk, read by the
// kind of its file system, against the spellings of the component.
TEST(LargeDirectoryRule, SpellingsWhereTheDirectoryIsLargeBesideThem) {
  using posix::lookup::kBtrfs;
  using posix::lookup::kExt;
  using posix::lookup::kTmpfs;
  using posix::lookup::kXfs;
  struct Choice {
    const char* what;
    unsigned long type;
    uint64_t size;  // as measured for that many entries of 2 to 5 bytes
    int letters;
    bool spellings;
  };
  const Choice choices[] = {
      {"tmpfs, 3,000 entries, 8 letters", kTmpfs, 60040, 8, true},
      {"ext4, 3,000 entries, 8 letters", kExt, 64512, 8, true},
      {"XFS, 3,000 entries, 8 letters", kXfs, 65536, 8, true},
      {"Btrfs, 3,000 entries, 8 letters", kBtrfs, 27780, 8, true},
      {"tmpfs, 3,000 entries, 9 letters: 512 spellings", kTmpfs, 60040, 9, false},
      {"ext4, 1,000 entries, 7 letters", kExt, 17408, 7, false},
      {"Btrfs, 1,000 entries, 6 letters", kBtrfs, 7780, 6, true},
      {"tmpfs, 300 entries, 1 letter", kTmpfs, 6040, 1, true},
      {"ext4, one block, 1 letter", kExt, 4096, 1, false},
      {"no letter", kTmpfs, 60040, 0, false},
      {"more letters than an 8.3 name", kTmpfs, 1u << 30, 12, false},
  };
  for (const Choice& r : choices) {
    EXPECT_EQ(posix::lookup::spellings_beat_listing(
                  posix::lookup::estimated_entries(r.type, r.size), r.letters),
              r.spellings)
        << r.what;
  }
  for (const unsigned long type : {kExt, kXfs, kBtrfs, kTmpfs}) {
    EXPECT_TRUE(posix::lookup::compares_exactly(type)) << type;
  }
  EXPECT_FALSE(posix::lookup::compares_exactly(0x4d44)) << "FAT folds case: always listed";
}

// The rule's answer on each file system the machine offers: a directory of
// 1,500 entries beside the target is not read.
TEST(LargeDirectoryRule, TheTargetFoundBySpellingOnEachFileSystem) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting the file systems needs root";
  char pattern[] = "/tmp/temvaro-fs-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string top = pattern;
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  std::string skipped;
  const char* kinds[] = {"tmpfs", "ext4", "xfs", "btrfs"};
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    const std::string mnt = top + "/" + kind;
    const std::string image = top + "/" + kind + ".img";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    std::string make;
    if (std::string(kind) == "tmpfs") {
      make = "mount -t tmpfs temvaro-fs " + mnt;
    } else {
      make = "truncate -s 300M " + image + " && mkfs." + kind + " -q " +
             (std::string(kind) == "ext4" ? "-F " : "-f ") + image +
             " >/dev/null 2>&1 && mount -o loop " + image + " " + mnt;
    }
    if (std::system((make + " 2>/dev/null").c_str()) != 0) {
      skipped += std::string(kind) + " (cannot be made or mounted here) ";
      continue;
    }
    const std::string big = mnt + "/big";
    ASSERT_EQ(mkdir(big.c_str(), 0755), 0);
    for (int i = 0; i < 1500; ++i) {
      const int fd = ::open((big + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    const int fd = ::open((big + "/data.txt").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(chdir(mnt.c_str()), 0);
    posix::names::forget();
    const Resolution& r = posix::names::resolve("BIG\\DATA.TXT");
    EXPECT_EQ(r.status, Status::kFound);
    EXPECT_EQ(std::string(r.path), big + "/data.txt");
    // The working directory is listed for BIG; the large one is not.
    EXPECT_EQ(posix::names::directories_read(), 1);
    ASSERT_EQ(chdir(here), 0);
    posix::names::forget();
    EXPECT_EQ(std::system(("umount " + mnt).c_str()), 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(top, ignored);
  if (!skipped.empty()) GTEST_SKIP() << "not tried: " << skipped;
}

}  // namespace
