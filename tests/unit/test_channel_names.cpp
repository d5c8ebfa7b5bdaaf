// Full names: how a typed name becomes the name handed to DOS.
#include <gtest/gtest.h>

#include <string>

#include "channel_helpers.h"
#include "fake/fake_dos.h"
#include "support/channel_names.h"
#include "support/errors.h"

namespace {

struct Outcome {
  std::string full;
  uint16_t error = 0;
};

Outcome full_name_of(fake::FakeDos& dos, const std::string& typed) {
  dos::use(dos);
  channel::FullName f;
  Outcome o;
  o.error = channel::full_name(reinterpret_cast<const uint8_t*>(typed.data()),
                               static_cast<int16_t>(typed.size()), f);
  if (o.error == 0) {
    o.full.assign(reinterpret_cast<const char*>(f.bytes), static_cast<size_t>(f.length));
    EXPECT_EQ(f.bytes[f.length], 0) << "NUL-ended";
  }
  return o;
}

constexpr uint16_t kBad = err::kBadFileName;

struct Row {
  const char* typed;
  const char* full;  // nullptr: refused with `error`
  uint16_t error = 0;
};

// From drive C, working directory "WORK\Sub" (its case is kept: only typed
// bytes are made upper-case).
const Row kRows[] = {
    {"a.txt", "C:\\WORK\\Sub\\A.TXT"},
    {"Ab\\cD.eF", "C:\\WORK\\Sub\\AB\\CD.EF"},
    {"c:a.txt", "C:\\WORK\\Sub\\A.TXT"},
    {"c:", "C:\\WORK\\Sub\\"},
    {"c:\\a.txt", "C:\\A.TXT"},
    {"\\dir\\a.txt", "C:\\DIR\\A.TXT"},
    {"/dir/a.txt", "C:/DIR/A.TXT"},  // separators are kept as typed
    {"dir/a.txt", "C:\\WORK\\Sub\\DIR/A.TXT"},
    {"d:\\x", "D:\\X"},
    {"d:x", nullptr, err::kDeviceUnavailable},  // drive D has no readable directory
    {"a b", "C:\\WORK\\Sub\\A B"},
    {"\x82\xe9.txt", "C:\\WORK\\Sub\\\x82\xe9.TXT"},
    // "." and "..", also past the root and into the working directory.
    {".", "C:\\WORK\\Sub\\"},
    {".\\a", "C:\\WORK\\Sub\\A"},
    {"a\\.\\b", "C:\\WORK\\Sub\\A\\B"},
    {"a/./b", "C:\\WORK\\Sub\\A/B"},
    {"..\\a", "C:\\WORK\\A"},
    {"..\\..\\a", "C:\\A"},
    {"..\\..\\..\\a", nullptr, kBad},
    {"\\..\\a", nullptr, kBad},
    {"c:\\x\\..\\..", nullptr, kBad},
    {"x\\..", "C:\\WORK\\Sub\\"},
    {"x\\..\\y", "C:\\WORK\\Sub\\Y"},
    {"\\x\\y\\..\\..\\z", "C:\\Z"},
    {".x", nullptr, kBad},
    {"..x", nullptr, kBad},
    {"...", nullptr, kBad},
    {"a\\.x\\b", nullptr, kBad},
    // Dots and the 8.3 edges: a long base or extension is refused, never cut.
    {"a.", "C:\\WORK\\Sub\\A."},
    {"12345678.123", "C:\\WORK\\Sub\\12345678.123"},
    {"123456789", nullptr, kBad},
    {"123456789.txt", nullptr, kBad},
    {"12345678.1234", nullptr, kBad},
    {"123456789\\a", nullptr, kBad},
    {"abc.defg\\a", nullptr, kBad},
    {"a.b.c", nullptr, kBad},
    {"a..", nullptr, kBad},
    // Blanks that end a base name or an extension are dropped, as DOS pads
    // 8.3 names with them; any other byte beyond 8 or 3 is still refused.
    {"data.txt ", "C:\\WORK\\Sub\\DATA.TXT"},
    {"data  .txt   ", "C:\\WORK\\Sub\\DATA.TXT"},
    {"12345678 .123 ", "C:\\WORK\\Sub\\12345678.123"},
    {"dir \\a.txt", "C:\\WORK\\Sub\\DIR\\A.TXT"},
    {"a b.c d", "C:\\WORK\\Sub\\A B.C D"},
    {". \\.. \\a", "C:\\WORK\\A"},
    {"   ", "C:\\WORK\\Sub\\"},
    {"12345678 x", nullptr, kBad},
    {"abc.txt x", nullptr, kBad},
    {"abc.tx  x", nullptr, kBad},
    {". x", nullptr, kBad},
    {"a .b .c", nullptr, kBad},
    // Wildcards: refused in the last component, passed on in earlier ones.
    {"*.txt", nullptr, kBad},
    {"a?.txt", nullptr, kBad},
    {"dir\\a*", nullptr, kBad},
    {"*\\a.txt", "C:\\WORK\\Sub\\*\\A.TXT"},
    {"d?r\\", "C:\\WORK\\Sub\\D?R\\"},
};

TEST(ChannelNames, Table) {
  for (const Row& row : kRows) {
    fake::FakeDos dos;
    dos.current_directory = "WORK\\Sub";
    const Outcome o = full_name_of(dos, row.typed);
    if (row.full != nullptr) {
      EXPECT_EQ(o.error, 0) << row.typed;
      EXPECT_EQ(o.full, row.full) << row.typed;
    } else {
      EXPECT_EQ(o.error, row.error) << row.typed << " gave " << o.full;
    }
  }
}

TEST(ChannelNames, EveryRefusedByte) {
  std::string refused = "\"+,:;<=>[]|";
  for (int b = 0; b < 0x20; ++b) refused += static_cast<char>(b);
  for (char b : refused) {
    fake::FakeDos dos;
    EXPECT_EQ(full_name_of(dos, std::string("ab") + b + "c").error, kBad) << int(b);
    EXPECT_EQ(full_name_of(dos, std::string("\\d") + b + "\\x").error, kBad) << int(b);
  }
  for (int b = 0x20; b < 0x100; ++b) {
    if (refused.find(static_cast<char>(b)) != std::string::npos) continue;
    if (b == '\\' || b == '/' || b == '.' || b == '*' || b == '?') continue;
    fake::FakeDos dos;
    EXPECT_EQ(full_name_of(dos, std::string("a") + static_cast<char>(b)).error, 0) << b;
  }
}

TEST(ChannelNames, WorkingDirectoryIsTakenAsItIs) {
  fake::FakeDos dos;
  dos.current_directory = "Long directory.name\\x.y.z";
  EXPECT_EQ(full_name_of(dos, "a").full, "C:\\Long directory.name\\x.y.z\\A");
  EXPECT_EQ(full_name_of(dos, "..\\a").full, "C:\\Long directory.name\\A");
  dos.current_directory = "";
  EXPECT_EQ(full_name_of(dos, "a").full, "C:\\A");
  EXPECT_EQ(full_name_of(dos, "..").error, kBad);
  dos.directory_readable = false;
  EXPECT_EQ(full_name_of(dos, "a").error, err::kDeviceUnavailable);
  EXPECT_EQ(full_name_of(dos, "\\a").full, "C:\\A") << "a rooted name needs no directory";
}

// The current directory may be longer than DOS's 64 bytes, as long as the
// full name fits 129; one too long for the call's room fails the same way.
TEST(ChannelNames, DeepCurrentDirectory) {
  struct Case {
    size_t directory;  // its bytes
    const char* typed;
    size_t full;  // 0: refused with "Bad file name"
  };
  const Case cases[] = {
      {64, "a", 69},    {100, "a", 105}, {124, "a", 129}, {125, "a", 0},
      {125, "c:", 129}, {126, "c:", 0},  {129, "a", 0},   {200, "a", 0},
  };
  for (const Case& c : cases) {
    fake::FakeDos dos;
    std::string directory;
    while (directory.size() < c.directory) directory += "Dir45678\\";
    directory.resize(c.directory);
    if (directory.back() == '\\') directory.back() = 'x';
    dos.current_directory = directory;
    const Outcome o = full_name_of(dos, c.typed);
    SCOPED_TRACE(std::to_string(c.directory) + " " + c.typed);
    if (c.full == 0) {
      EXPECT_EQ(o.error, kBad);
    } else {
      EXPECT_EQ(o.error, 0);
      EXPECT_EQ(o.full, "C:\\" + directory + "\\" + (c.typed[1] == ':' ? "" : "A"));
      EXPECT_EQ(o.full.size(), c.full);
    }
  }
  // ".." reaches into a deep directory as into a short one.
  fake::FakeDos dos;
  dos.current_directory = std::string(100, 'd') + "\\sub";
  EXPECT_EQ(full_name_of(dos, "..\\a").full, "C:\\" + std::string(100, 'd') + "\\A");
}

TEST(ChannelNames, AsksDosOnlyForWhatIsMissing) {
  struct Case {
    const char* typed;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"a", {"drive", "cwd 3"}}, {"\\a", {"drive"}}, {"c:a", {"cwd 3"}},
      {"b:a", {"cwd 2"}},        {"c:\\a", {}},
  };
  for (const Case& c : cases) {
    fake::FakeDos dos;
    (void)full_name_of(dos, c.typed);
    EXPECT_EQ(dos.calls, c.calls) << c.typed;
  }
}

// The full name holds at most 129 bytes, the inserted directory counted.
TEST(ChannelNames, LimitOf129Bytes) {
  fake::FakeDos dos;
  dos.current_directory = "TESTDIR\\SUB";  // "C:\TESTDIR\SUB\" is 15 bytes
  std::string typed;
  for (int i = 0; i < 12; ++i) typed += "ABCDEFGH\\";
  const std::string fits = typed + "ABCDEF";  // 114 typed bytes
  const Outcome o = full_name_of(dos, fits);
  EXPECT_EQ(o.error, 0);
  EXPECT_EQ(o.full.size(), 129u);
  EXPECT_EQ(full_name_of(dos, fits + "G").error, kBad);
  EXPECT_EQ(full_name_of(dos, fits + "  ").full.size(), 129u) << "dropped blanks do not count";
  EXPECT_EQ(full_name_of(dos, fits + "\\").error, kBad);
  // The same bytes rooted need no directory, so there is room for more.
  EXPECT_EQ(full_name_of(dos, "\\" + fits + "G").error, 0);
  // Bytes that ".." removes again no longer count.
  EXPECT_EQ(full_name_of(dos, typed + "..\\ABCDEFGH").error, 0);
}

}  // namespace
