// The hosted DOS services over a scripted OS layer, once for each way of
// numbering handles: what the POSIX and the Windows hosts share.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fake_os.h"
#include "platform/dos.h"
#include "platform/hosted/hosted.h"
#include "platform/name_blanks.h"

namespace {

using hosted::failed;
using hosted::Failure;
using hosted::Kind;

std::vector<dos::CriticalError> criticals;

uint8_t record_critical(const dos::CriticalError& e) {
  criticals.push_back(e);
  return dos::kCritIgnore;
}

const uint8_t* name(const char* s) {
  return reinterpret_cast<const uint8_t*>(s);
}

const uint8_t kBytes[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                            '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

template <class Os>
class Hosted : public ::testing::Test {
 protected:
  void SetUp() override {
    criticals.clear();
    host_ptr = std::make_unique<hosted::Host<Os>>(fake_os);
    const uint8_t tail[2] = {' ', 0x0D};
    host_ptr->prepare(tail, 1, false);
    host_ptr->set_critical_vector(record_critical);
  }

  // Opens what the OS layer is scripted to give; the DOS handle.
  uint16_t open_as(const hosted::Opened<typename Os::Native>& o) {
    fake_os.opens.push_back(o);
    const dos::Answer a = host_ptr->open_file(name("X"), dos::kOpenRead);
    EXPECT_FALSE(a.carry);
    return a.ax;
  }
  uint16_t open_kind(Kind kind, bool readable = true, bool writable = true) {
    return open_as(Os::file(kind, readable, writable));
  }

  bool logged(const std::string& line) const {
    return std::find(fake_os.log.begin(), fake_os.log.end(), line) != fake_os.log.end();
  }
  size_t count_of(const std::string& prefix) const {
    return static_cast<size_t>(
        std::count_if(fake_os.log.begin(), fake_os.log.end(),
                      [&](const auto& l) { return l.rfind(prefix, 0) == 0; }));
  }

  Os fake_os;
  std::unique_ptr<hosted::Host<Os>> host_ptr;
};

using Policies = ::testing::Types<hosted_test::FakeOs<hosted::Numbering::kByDescriptor>,
                                  hosted_test::FakeOs<hosted::Numbering::kLowestFrom5>>;
TYPED_TEST_SUITE(Hosted, Policies);

TYPED_TEST(Hosted, HandlesAreNumberedByThePolicyAndNoneBeyondTheTable) {
  auto& os = this->fake_os;
  auto& host = *this->host_ptr;
  constexpr bool kByDescriptor = TypeParam::kNumbering == hosted::Numbering::kByDescriptor;
  const uint16_t first = this->open_as(TypeParam::file(Kind::kFile, true, false, 7));
  const uint16_t second = this->open_as(TypeParam::file(Kind::kFile, true, false, 9));
  EXPECT_EQ(first, kByDescriptor ? 7 : 5);
  EXPECT_EQ(second, kByDescriptor ? 9 : 6);
  EXPECT_FALSE(host.close_file(first).carry);
  EXPECT_EQ(this->open_as(TypeParam::file(Kind::kFile, true, false, 8)), kByDescriptor ? 8 : 5);

  // No number left: what was opened is closed again (a rewrite abandoned),
  // and the answer is 4.
  if (kByDescriptor) {
    os.opens.push_back(TypeParam::file(Kind::kFile, true, false, 256));
    os.opens.push_back(TypeParam::file(Kind::kRewrite, false, true, 300));
  } else {
    for (int i = 7; i < 256; ++i) this->open_kind(Kind::kFile);
    os.opens.push_back(TypeParam::file(Kind::kFile, true, false));
    os.opens.push_back(TypeParam::file(Kind::kRewrite, false, true));
  }
  os.log.clear();
  const dos::Answer plain = host.open_file(name("X"), dos::kOpenRead);
  const dos::Answer rewrite = host.open_file(name("X"), dos::kOpenWrite);
  EXPECT_TRUE(plain.carry);
  EXPECT_EQ(plain.ax, dos::kTooManyOpenFiles);
  EXPECT_TRUE(rewrite.carry);
  EXPECT_EQ(rewrite.ax, dos::kTooManyOpenFiles);
  EXPECT_EQ(this->count_of("close "), 1u);
  EXPECT_EQ(this->count_of("release "), 1u);
}

// The AH bits and the attribute word a critical error hands the handler, by
// the kind of device and the direction, and the answer the call then gives.
TYPED_TEST(Hosted, ACriticalErrorTellsTheDeviceKindAndTheDirection) {
  auto& os = this->fake_os;
  auto& host = *this->host_ptr;
  const Failure crit = hosted::critical(dos::kCritGeneralFailure);
  struct Case {
    const char* what;
    Kind kind;
    const char* call;
    uint8_t ah;
    uint16_t attributes;
  };
  const Case cases[] = {
      {"disk read", Kind::kFile, "read", 0x3E, 0x0000},
      {"disk write", Kind::kFile, "write", 0x3F, 0x0000},
      {"disk cut", Kind::kFile, "cut", 0x3F, 0x0000},
      {"disk close", Kind::kFile, "close", 0x3E, 0x0000},
      {"rewrite write", Kind::kRewrite, "write", 0x3F, 0x0000},
      {"console read", Kind::kConsole, "read", 0xB8, 0x8080},
      {"console write", Kind::kConsole, "write", 0xB9, 0x8080},
      {"null device close", Kind::kNull, "close", 0xB8, 0x8080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    criticals.clear();
    const bool rewrite = c.kind == Kind::kRewrite;
    const uint16_t h = this->open_as(TypeParam::file(c.kind, !rewrite, true));
    if (rewrite) {
      EXPECT_FALSE(host.write_file(h, kBytes, 0).carry);  // the rewrite starts
    }
    os.outcomes[c.call].push_back(failed(crit));
    dos::Answer a;
    uint8_t buffer[4];
    const std::string call = c.call;
    if (call == "read") a = host.read_file(h, buffer, 4);
    if (call == "write") a = host.write_file(h, kBytes, 4);
    if (call == "cut") a = host.write_file(h, kBytes, 0);
    if (call == "close") a = host.close_file(h);
    EXPECT_TRUE(a.carry);
    EXPECT_EQ(a.ax, 0x53);
    EXPECT_EQ(host.get_extended_error(), 0x13 + dos::kCritGeneralFailure);
    ASSERT_EQ(criticals.size(), 1u);
    EXPECT_EQ(criticals[0].code, dos::kCritGeneralFailure);
    EXPECT_EQ(criticals[0].ah, c.ah);
    EXPECT_EQ(criticals[0].device_attributes, c.attributes);
    if (call != "close") (void)host.close_file(h);
  }
  // An open that meets one, as the OS layer says, and a standard handle's
  // read, which is a character device's unless it is a disk file.
  criticals.clear();
  os.opens.push_back(hosted::Opened<hosted_test::FakeNative>::refusal(
      hosted::critical(dos::kCritWriteProtect), false, true));
  os.opens.push_back(hosted::Opened<hosted_test::FakeNative>::refusal(
      hosted::critical(dos::kCritNotReady), true, false));
  EXPECT_EQ(host.open_file(name("X"), dos::kOpenWrite).ax, 0x53);
  EXPECT_EQ(host.open_file(name("X"), dos::kOpenRead).ax, 0x53);
  os.outcomes["read"].push_back(failed(crit));
  os.outcomes["read"].push_back(failed(crit));
  uint8_t buffer[4];
  EXPECT_EQ(host.read_file(0, buffer, 4).ax, 0x53);
  os.standard_character = false;
  EXPECT_EQ(host.read_file(0, buffer, 4).ax, 0x53);
  ASSERT_EQ(criticals.size(), 4u);
  EXPECT_EQ(criticals[0].ah, 0x3F);
  EXPECT_EQ(criticals[1].ah, 0xB8);
  EXPECT_EQ(criticals[1].device_attributes, 0x8080);
  EXPECT_EQ(criticals[2].ah, 0xB8);
  EXPECT_EQ(criticals[3].ah, 0x3E);
  // Without a handler installed the call still fails the same way.
  host.set_critical_vector(nullptr);
  os.outcomes["read"].push_back(failed(crit));
  EXPECT_EQ(host.read_file(0, buffer, 4).ax, 0x53);
}

// The first failure poisons a rewrite: a short write gives its bytes, later
// writes give none and reach no file, and the close leaves the target as it
// was; a refusal comes back on every later write.
TYPED_TEST(Hosted, AFailurePoisonsTheRewrite) {
  auto& os = this->fake_os;
  auto& host = *this->host_ptr;
  uint16_t h = this->open_as(TypeParam::file(Kind::kRewrite, false, true));
  EXPECT_FALSE(host.write_file(h, kBytes, 0).carry);
  EXPECT_TRUE(this->logged("start 0"));
  os.outcomes["write"].push_back(failed(Failure{Failure::Kind::kShortWrite, 0, 0, 0}, 4));
  dos::Answer a = host.write_file(h, kBytes, 10);
  EXPECT_FALSE(a.carry);
  EXPECT_EQ(a.ax, 4);
  const size_t writes = this->count_of("write ");
  a = host.write_file(h, kBytes, 10);
  EXPECT_FALSE(a.carry);
  EXPECT_EQ(a.ax, 0);
  EXPECT_FALSE(host.write_file(h, kBytes, 0).carry);
  EXPECT_EQ(this->count_of("write "), writes);
  EXPECT_EQ(this->count_of("cut "), 0u);
  EXPECT_FALSE(host.close_file(h).carry);
  EXPECT_TRUE(this->logged("release 0"));
  EXPECT_EQ(this->count_of("finish"), 0u);

  h = this->open_as(TypeParam::file(Kind::kRewrite, false, true));
  EXPECT_FALSE(host.write_file(h, kBytes, 0).carry);
  os.outcomes["write"].push_back(failed(hosted::refused(5, 0x20)));
  EXPECT_EQ(host.write_file(h, kBytes, 10).ax, 5);
  EXPECT_EQ(host.get_extended_error(), 0x20);
  EXPECT_TRUE(host.write_file(h, kBytes, 3).carry);
  EXPECT_EQ(host.get_extended_error(), 0x20);
  EXPECT_FALSE(host.close_file(h).carry);
  EXPECT_TRUE(this->logged("release 1"));

  // A start that fails poisons as well; one that goes on in place writes the
  // target, and its close ends it there (its order is pinned below).
  h = this->open_as(TypeParam::file(Kind::kRewrite, false, true));
  os.start_as = hosted::RewriteStart::Kind::kFailed;
  EXPECT_TRUE(host.write_file(h, kBytes, 0).carry);
  EXPECT_TRUE(host.write_file(h, kBytes, 4).carry);
  EXPECT_FALSE(host.close_file(h).carry);
  EXPECT_TRUE(this->logged("release 2"));
  os.start_as = hosted::RewriteStart::Kind::kInPlace;
  h = this->open_as(TypeParam::file(Kind::kRewrite, false, true, 40));
  EXPECT_FALSE(host.write_file(h, kBytes, 0).carry);
  EXPECT_FALSE(host.write_file(h, kBytes, 4).carry);
  EXPECT_TRUE(this->logged("write 40 4"));
  EXPECT_FALSE(host.write_file(h, kBytes, 0).carry);
  os.outcomes["flush"].push_back(failed(hosted::refused(5, 5)));
  EXPECT_TRUE(host.close_file(h).carry);
  EXPECT_TRUE(this->logged("release 3"));
  EXPECT_EQ(this->count_of("finish"), 0u);
  // Through the private file, the writes go there and the close finishes.
  os.start_as = hosted::RewriteStart::Kind::kPrivate;
  h = this->open_as(TypeParam::file(Kind::kRewrite, false, true));
  EXPECT_FALSE(host.write_file(h, kBytes, 0).carry);
  EXPECT_FALSE(host.write_file(h, kBytes, 4).carry);
  EXPECT_TRUE(this->logged("write 100 4"));
  EXPECT_FALSE(host.close_file(h).carry);
  EXPECT_TRUE(this->logged("finish 0"));
}

// In place the new bytes go over the old ones, and the file is cut where
// they end only after a flush (and flushed again when that changed it); a
// failure while writing cuts it at once where the writing stopped, unless no
// new byte had been written yet.
TYPED_TEST(Hosted, InPlaceTheCutComesAfterTheFlush) {
  auto& os = this->fake_os;
  os.start_as = hosted::RewriteStart::Kind::kInPlace;
  const hosted::Outcome refusal = failed(hosted::refused(5, 0x20));
  const hosted::Outcome full = failed(Failure{Failure::Kind::kShortWrite, 0, 0, 0});
  struct Case {
    const char* what;
    uint64_t old_size;
    bool gives_back;
    const char* failing;  // the primitive scripted to fail once, or null
    hosted::Outcome failure;
    dos::Answer write;                  // the answer of the write of 33 bytes
    std::vector<std::string> at_write;  // what the write called
    bool close_fails;
    std::vector<std::string> at_close;  // what the close called
    uint64_t size_after;
    bool unconfirmed;  // a run that ends with 2 then ends with 3
  };
  const std::vector<std::string> written = {"reserve 40 33", "write 40 33"};
  const Case cases[] = {
      {"shorter: flushed, cut, flushed again",
       44,
       false,
       nullptr,
       {},
       {false, 33},
       written,
       false,
       {"flush 40", "size 40", "cut 40 33", "give back 40", "flush 40", "release 0"},
       33,
       false},
      {"as long: one flush, no cut",
       33,
       false,
       nullptr,
       {},
       {false, 33},
       written,
       false,
       {"flush 40", "size 40", "give back 40", "release 0"},
       33,
       false},
      {"as long, the mode given back: flushed again",
       33,
       true,
       nullptr,
       {},
       {false, 33},
       written,
       false,
       {"flush 40", "size 40", "give back 40", "flush 40", "release 0"},
       33,
       false},
      {"the first flush fails: still cut, not confirmed",
       44,
       false,
       "flush",
       refusal,
       {false, 33},
       written,
       true,
       {"flush 40", "size 40", "cut 40 33", "give back 40", "release 0"},
       33,
       true},
      {"the cut fails: reported, old bytes after the new, not confirmed",
       44,
       false,
       "cut",
       refusal,
       {false, 33},
       written,
       true,
       {"flush 40", "size 40", "cut 40 33", "release 0"},
       44,
       true},
      {"the size unknown: cut",
       33,
       false,
       "size",
       refusal,
       {false, 33},
       written,
       false,
       {"flush 40", "size 40", "cut 40 33", "give back 40", "flush 40", "release 0"},
       33,
       false},
      // A failed write is cut before the call returns, not at the close.
      {"a refused write: cut at once where it stopped, not confirmed",
       44,
       false,
       "write",
       failed(hosted::refused(5, 0x20), 4),
       {true, 5},
       {"reserve 40 33", "write 40 33", "cut 40 4"},
       false,
       {"release 0"},
       4,
       true},
      {"refused before any byte was written: nothing cut, the old bytes whole",
       44,
       false,
       "write",
       failed(hosted::refused(5, 0x20), 0),
       {true, 5},
       written,
       false,
       {"release 0"},
       44,
       false},
      {"a short write: the same as a refused one",
       44,
       false,
       "write",
       failed(Failure{Failure::Kind::kShortWrite, 0, 0, 0}, 4),
       {false, 4},
       {"reserve 40 33", "write 40 33", "cut 40 4"},
       false,
       {"release 0"},
       4,
       true},
      {"no room: a short write of nothing before any byte, the old bytes whole",
       44,
       false,
       "reserve",
       full,
       {false, 0},
       {"reserve 40 33"},
       false,
       {"release 0"},
       44,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    os.start_run();
    this->SetUp();
    auto& host = *this->host_ptr;
    os.old_size = c.old_size;
    os.gives_back = c.gives_back;
    const uint16_t h = this->open_as(TypeParam::file(Kind::kRewrite, false, true, 40));
    EXPECT_FALSE(host.write_file(h, kBytes, 0).carry);
    EXPECT_TRUE(this->logged("position 40"));
    os.log.clear();
    if (c.failing != nullptr) os.outcomes[c.failing].push_back(c.failure);
    const dos::Answer w = host.write_file(h, kBytes, 33);
    EXPECT_EQ(w.carry, c.write.carry);
    EXPECT_EQ(w.ax, c.write.ax);
    EXPECT_EQ(os.log, c.at_write);
    os.log.clear();
    EXPECT_EQ(host.close_file(h).carry, c.close_fails);
    EXPECT_EQ(os.log, c.at_close);
    EXPECT_EQ(os.size_of(0), c.size_after);
    EXPECT_THROW(host.terminate(2, false), int);
    EXPECT_EQ(os.ended, c.unconfirmed ? 3 : 2);
  }
}

// The room for all the new contents the program told of is taken at the
// first write, before its bytes go out, on both paths; a refusal there is a
// short write of nothing, and the file is as it was.
TYPED_TEST(Hosted, RoomForWhatTheProgramToldOfComesFirst) {
  auto& os = this->fake_os;
  const std::vector<uint8_t> bytes(700, 'x');  // the bytes are gathered
  int slot = 0;
  for (const auto start :
       {hosted::RewriteStart::Kind::kPrivate, hosted::RewriteStart::Kind::kInPlace}) {
    for (const bool room : {true, false}) {
      SCOPED_TRACE(room ? "room" : "no room");
      this->SetUp();  // a run of its own
      auto& host = *this->host_ptr;
      os.start_as = start;
      const uint16_t h = this->open_as(TypeParam::file(Kind::kRewrite, false, true, 40));
      EXPECT_FALSE(host.reserve_space(h, 700).carry);
      EXPECT_FALSE(host.write_file(h, kBytes, 0).carry);
      os.log.clear();
      if (!room) {
        os.outcomes["reserve"].push_back(failed(Failure{Failure::Kind::kShortWrite, 0, 0, 0}));
      }
      const std::string file =
          start == hosted::RewriteStart::Kind::kInPlace ? "40" : std::to_string(100 + slot);
      slot = (slot + 1) % TypeParam::kRewrites;
      std::vector<std::string> log = {"reserve " + file + " 700"};
      EXPECT_EQ(host.write_file(h, bytes.data(), 512).ax, room ? 512 : 0);
      EXPECT_EQ(host.write_file(h, bytes.data(), 188).ax, room ? 188 : 0);
      // Through the private file the two are gathered into one write.
      if (room && start == hosted::RewriteStart::Kind::kPrivate) {
        log.push_back("write " + file + " 700");
      }
      if (room && start == hosted::RewriteStart::Kind::kInPlace) {
        log.insert(log.end(), {"write " + file + " 512", "write " + file + " 188"});
      }
      EXPECT_EQ(os.log, log);
      EXPECT_FALSE(host.close_file(h).carry);
      EXPECT_THROW(host.terminate(2, false), int);
      EXPECT_EQ(os.ended, 2) << "the file as it was";
      os.outcomes.clear();
    }
  }
}

// In place the move to the end answers where the program sees the end, not
// the old bytes still after it; a later truncating write moves that end
// without a cut; a refused move, like any rewrite given up, cuts there first.
TYPED_TEST(Hosted, InPlaceTheEndIsWhereTheProgramSeesIt) {
  auto& os = this->fake_os;
  auto& host = *this->host_ptr;
  os.start_as = hosted::RewriteStart::Kind::kInPlace;
  os.old_size = 44;
  os.start_at = 10;
  uint16_t h = this->open_as(TypeParam::file(Kind::kRewrite, false, true, 40));
  EXPECT_FALSE(host.write_file(h, kBytes, 0).carry);
  EXPECT_FALSE(host.write_file(h, kBytes, 5).carry);
  uint32_t position = 0;
  dos::Answer a = host.move_file_pointer(h, dos::kSeekEnd, 0, position);
  EXPECT_FALSE(a.carry);
  EXPECT_EQ(position, 15u);
  EXPECT_EQ(a.ax, 15);
  EXPECT_TRUE(this->logged("seek 40 15"));
  EXPECT_FALSE(host.write_file(h, kBytes, 0).carry);
  EXPECT_EQ(this->count_of("cut "), 0u);
  EXPECT_FALSE(host.close_file(h).carry);
  EXPECT_TRUE(this->logged("cut 40 15"));
  EXPECT_EQ(os.size_of(0), 15u);

  // Given up: the refused move, or a start whose position is unknown (then
  // nothing is cut).
  h = this->open_as(TypeParam::file(Kind::kRewrite, false, true, 40));
  EXPECT_FALSE(host.write_file(h, kBytes, 0).carry);
  EXPECT_FALSE(host.write_file(h, kBytes, 5).carry);
  os.log.clear();
  os.outcomes["seek"].push_back(failed(hosted::refused(6)));
  EXPECT_EQ(host.move_file_pointer(h, dos::kSeekEnd, 0, position).ax, 6);
  EXPECT_EQ(os.log, (std::vector<std::string>{"seek 40 15", "cut 40 15", "release 1"}));
  EXPECT_EQ(host.close_file(h).ax, dos::kInvalidHandle);

  h = this->open_as(TypeParam::file(Kind::kRewrite, false, true, 40));
  os.outcomes["position"].push_back(failed(hosted::refused(5, 0x20)));
  EXPECT_EQ(host.write_file(h, kBytes, 0).ax, 5);
  EXPECT_TRUE(host.write_file(h, kBytes, 5).carry);
  EXPECT_FALSE(host.close_file(h).carry);
  EXPECT_EQ(this->count_of("cut "), 1u);
  EXPECT_EQ(this->count_of("write "), 0u);
  EXPECT_TRUE(this->logged("release 2"));
}

// A refused move to the end closes the rewrite and frees its handle, so that
// the ending cannot meet it again; so does a position past 32 bits.
TYPED_TEST(Hosted, AFailedMoveReleasesItsHandle) {
  auto& os = this->fake_os;
  auto& host = *this->host_ptr;
  for (const hosted::Outcome& refusal :
       {failed(hosted::refused(6)), hosted::done(uint64_t{1} << 32)}) {
    const uint16_t h = this->open_as(TypeParam::file(Kind::kRewrite, false, true));
    EXPECT_FALSE(host.write_file(h, kBytes, 0).carry);
    os.outcomes["seek"].push_back(refusal);
    uint32_t position = 7;
    const dos::Answer a = host.move_file_pointer(h, dos::kSeekEnd, 0, position);
    EXPECT_TRUE(a.carry);
    EXPECT_EQ(a.ax, refusal.failed ? 6 : 5);
    EXPECT_EQ(position, 7u);
    EXPECT_EQ(this->count_of("release "), refusal.failed ? 1u : 2u);
    EXPECT_EQ(host.close_file(h).ax, dos::kInvalidHandle);
    EXPECT_EQ(host.get_device_info(h).ax, dos::kInvalidHandle);
  }
  // A rewrite moves only to its end.
  const uint16_t h = this->open_as(TypeParam::file(Kind::kRewrite, false, true));
  uint32_t position = 0;
  EXPECT_EQ(host.move_file_pointer(h, dos::kSeekStart, 0, position).ax, 1);
  EXPECT_EQ(host.move_file_pointer(h, dos::kSeekEnd, 0, position).ax, 0);
}

// A signal that came while the commit held it gives the key prompt up: no
// pause, no key wait, and the key reads as 0 (without one, both are made:
// see the console's output below).
TYPED_TEST(Hosted, ASignalInTheCommitGivesThePromptUp) {
  auto& os = this->fake_os;
  auto& host = *this->host_ptr;
  os.signalled = true;
  host.pause();
  EXPECT_EQ(host.flush_and_wait_key(), 0);
  EXPECT_TRUE(os.log.empty());
}

// Raw mode on a console handle goes to the OS layer only when it changes,
// and is left at the close; DH bits, a file and a refusal are answered.
TYPED_TEST(Hosted, RawModeChangesReachTheOsLayerOnce) {
  auto& os = this->fake_os;
  auto& host = *this->host_ptr;
  const uint16_t con = this->open_as(TypeParam::file(Kind::kConsole, true, true, 12));
  EXPECT_EQ(host.get_device_info(con).ax, 0x0083);
  EXPECT_FALSE(host.set_device_info(con, 0x00A3).carry);
  EXPECT_FALSE(host.set_device_info(con, 0x00A3).carry);
  EXPECT_EQ(host.get_device_info(con).ax, 0x00A3);
  EXPECT_EQ(this->count_of("raw on 12"), 1u);
  const dos::Answer dh = host.set_device_info(con, 0x80A3);
  EXPECT_TRUE(dh.carry);
  EXPECT_EQ(dh.ax, 0x0D);
  EXPECT_FALSE(host.close_file(con).carry);
  EXPECT_EQ(this->count_of("raw off 12"), 1u);
  EXPECT_LT(std::find(os.log.begin(), os.log.end(), "raw off 12"),
            std::find(os.log.begin(), os.log.end(), "close 12"));

  const uint16_t again = this->open_as(TypeParam::file(Kind::kConsole, true, true, 13));
  os.raw_refused = true;
  EXPECT_EQ(host.set_device_info(again, 0x00A3).ax, 0x0D);
  EXPECT_EQ(host.get_device_info(again).ax, 0x0083);
  EXPECT_FALSE(host.close_file(again).carry);
  EXPECT_EQ(this->count_of("raw off 13"), 0u);

  const uint16_t file = this->open_kind(Kind::kFile);
  EXPECT_EQ(host.set_device_info(file, 0x0020).ax, 1);
  // A standard handle that is a character device keeps its raw bit here.
  EXPECT_FALSE(host.set_device_info(0, 0x00A0).carry);
  EXPECT_EQ(host.get_device_info(0).ax, 0x00A0);
  os.standard_kind = hosted::Standard::kDisk;
  EXPECT_EQ(host.set_device_info(2, 0x0020).ax, 1);
}

// Console output on handle 1 is kept until the next call that is not
// drawing, and goes out before it; the renderer's gathered output is flushed
// only when standard output is drawn.
TYPED_TEST(Hosted, ConsoleOutputGoesOutBeforeTheNextCall) {
  auto& os = this->fake_os;
  auto& host = *this->host_ptr;
  host.direct_console_output('a');
  EXPECT_FALSE(host.write_file(1, kBytes, 3).carry);
  EXPECT_TRUE(os.log.empty());
  host.pause();
  EXPECT_EQ(os.log, (std::vector<std::string>{"standard 1 4", "pause"}));
  EXPECT_EQ(os.standard_out, "a012");

  const uint8_t tail[2] = {' ', 0x0D};
  host.prepare(tail, 1, true);
  os.log.clear();
  const uint8_t line[3] = {'x', 0x0D, 0x0A};
  EXPECT_FALSE(host.write_file(1, line, 3).carry);
  (void)host.get_extended_error();
  EXPECT_TRUE(os.log.empty());
  (void)host.flush_and_wait_key();
  EXPECT_EQ(os.log, (std::vector<std::string>{"measure", "locate", "draw 24 0 x", "scroll 1",
                                              "cursor 24 0", "flush", "key"}));
}

// Blanks that end a base name or an extension, before a ".", a separator of
// either kind or the end, name nothing; the hosts that take a name whole
// (Windows) rely on the separators being among them.
TEST(NameBlanks, DroppedBeforeADotASeparatorOrTheEnd) {
  const struct {
    const char* typed;
    const char* kept;
  } rows[] = {
      {"DATA.TXT", "DATA.TXT"},
      {"DATA.TXT  ", "DATA.TXT"},
      {"DATA  .TXT", "DATA.TXT"},
      {"SUB \\DATA.TXT", "SUB\\DATA.TXT"},
      {"SUB /DATA.TXT", "SUB/DATA.TXT"},
      {"C:\\SUB  /. \\DATA .TXT ", "C:\\SUB/.\\DATA.TXT"},
      {"DA TA.TXT", "DA TA.TXT"},
      {" DATA.TXT", " DATA.TXT"},
      {"   ", ""},
  };
  for (const auto& row : rows) {
    std::string name = row.typed;
    name.resize(dos::drop_end_blanks(name.data(), name.size()));
    EXPECT_EQ(name, row.kept) << '"' << row.typed << '"';
  }
}

}  // namespace

namespace {

hosted::FileSeen file_seen(uint64_t file, uint64_t owner = 1000, uint64_t size = 17) {
  hosted::FileSeen s;
  s.volume = 8;
  s.file = file;
  s.owner = owner;
  s.size = size;
  s.modified = 100;
  s.changed = 100;
  return s;
}

// The rules of the run's one file, open by open: the existence test, the
// open for reading that makes the run's file, and the opens after it.
TEST(OneFile, EachOpenIsJudgedAgainstTheFileRead) {
  struct Open {
    hosted::Role role;
    uint64_t place;
    uint64_t file;
    uint64_t owner;
    bool admitted;
  };
  using R = hosted::Role;
  struct Case {
    const char* what;
    std::vector<Open> opens;
  };
  const Case cases[] = {
      {"the plain run",
       {{R::kTest, 1, 10, 1000, true},
        {R::kRead, 1, 10, 1000, true},
        {R::kWrite, 1, 10, 1000, true}}},
      {"written through another file",
       {{R::kTest, 1, 10, 1000, true},
        {R::kRead, 1, 10, 1000, true},
        {R::kWrite, 1, 11, 1000, false}}},
      {"read from another owner's file than the test's",
       {{R::kTest, 1, 10, 1000, true}, {R::kRead, 1, 11, 0, false}}},
      {"rewritten by another run between the test and the read",
       {{R::kTest, 1, 10, 1000, true},
        {R::kRead, 1, 11, 1000, true},
        {R::kWrite, 1, 11, 1000, true}}},
      {"the test's name cut to another name",
       {{R::kTest, 2, 20, 0, true}, {R::kRead, 1, 10, 1000, true}}},
      {"another name is written as it is",
       {{R::kRead, 1, 10, 1000, true}, {R::kWrite, 3, 30, 0, true}}},
      {"a second read of the name",
       {{R::kRead, 1, 10, 1000, true}, {R::kRead, 1, 11, 1000, false}}},
  };
  for (const Case& c : cases) {
    hosted::OneFile<int> one;
    for (size_t i = 0; i < c.opens.size(); ++i) {
      const Open& o = c.opens[i];
      bool run_file = false;
      EXPECT_EQ(one.admits(o.role, o.place, file_seen(o.file, o.owner), 5, run_file), o.admitted)
          << c.what << ", open " << i;
    }
  }
  hosted::OneFile<int> one;
  bool run_file = false;
  EXPECT_TRUE(one.may_create(1));
  EXPECT_TRUE(one.admits(R::kRead, 1, file_seen(10), 5, run_file));
  EXPECT_TRUE(run_file);
  EXPECT_FALSE(one.may_create(1)) << "the name read is not made again";
  EXPECT_TRUE(one.may_create(2));
}

TEST(OneFile, AChangeSinceTheReadIsSeenInTheTimesOrTheBytes) {
  const auto same = [](uint64_t, uint64_t) { return true; };
  const auto differ = [](uint64_t, uint64_t) { return false; };
  bool run_file = false;
  hosted::OneFile<int> one;
  ASSERT_TRUE(one.admits(hosted::Role::kRead, 1, file_seen(10), 5, run_file));
  EXPECT_TRUE(one.unchanged_since(file_seen(10), differ)) << "old times: the bytes are not asked";
  EXPECT_FALSE(one.unchanged_since(file_seen(10, 1000, 18), same));
  hosted::FileSeen later = file_seen(10);
  later.changed = 101;
  EXPECT_FALSE(one.unchanged_since(later, same));
  EXPECT_TRUE(one.unchanged_since(later, same, true)) << "the run's own rename moves the time";
  EXPECT_FALSE(one.still_named(file_seen(11), file_seen(10), same));
  EXPECT_TRUE(one.still_named(file_seen(10), file_seen(10), same));

  hosted::OneFile<int> recent;
  hosted::FileSeen fresh = file_seen(10);
  fresh.recent = true;
  ASSERT_TRUE(recent.admits(hosted::Role::kRead, 1, fresh, 5, run_file));
  EXPECT_FALSE(recent.unchanged_since(fresh, differ)) << "times within their tick: bytes compared";
  EXPECT_TRUE(recent.unchanged_since(fresh, same));
}

}  // namespace

// Through the host: the read's close keeps the file open and refuses a file
// changed while it was read; the commit is refused when the name no longer
// names it; no file is made by the name read.
TYPED_TEST(Hosted, TheFileReadIsKeptAndLookedAtBeforeTheCommit) {
  auto& os = this->fake_os;
  auto& host = *this->host_ptr;
  auto file = [](Kind kind, bool readable, bool writable, uint64_t id, uint64_t place) {
    auto o = TypeParam::file(kind, readable, writable);
    o.identified = true;
    o.seen = file_seen(id);
    o.place = place;
    return o;
  };
  os.content = "a b c d e 1.5 x\r\n";
  os.now = {file_seen(10)};
  os.opens.push_back(file(Kind::kFile, true, false, 10, 1));
  const dos::Answer read = host.open_file(name("X"), dos::kOpenRead);
  ASSERT_FALSE(read.carry);
  uint8_t buffer[512];
  EXPECT_EQ(host.read_file(read.ax, buffer, sizeof buffer).ax, 17);
  EXPECT_FALSE(host.close_file(read.ax).carry);
  EXPECT_EQ(this->count_of("close "), 0u) << "the file read stays open";

  os.opens.push_back(file(Kind::kRewrite, false, true, 11, 1));
  dos::Answer w = host.open_file(name("X"), dos::kOpenWrite);
  EXPECT_EQ(std::make_pair(w.carry, w.ax), std::make_pair(true, uint16_t{5}));
  EXPECT_EQ(host.get_extended_error(), 0x05);
  EXPECT_TRUE(this->logged("release 0"));

  os.create_place = 1;
  EXPECT_TRUE(host.create_file(name("X"), 0).carry);
  EXPECT_TRUE(this->logged("create refused X"));

  os.opens.push_back(file(Kind::kRewrite, false, true, 10, 1));
  w = host.open_file(name("X"), dos::kOpenWrite);
  ASSERT_FALSE(w.carry);
  EXPECT_FALSE(host.write_file(w.ax, kBytes, 0).carry);
  EXPECT_FALSE(host.write_file(w.ax, kBytes, 4).carry);
  os.named = file_seen(12);  // the name now names another file
  const dos::Answer closed = host.close_file(w.ax);
  EXPECT_EQ(std::make_pair(closed.carry, closed.ax), std::make_pair(true, uint16_t{5}));
  EXPECT_EQ(host.get_extended_error(), 0x20);
  EXPECT_TRUE(this->logged("refused before the rename"));

  host.forget_run_file();
  EXPECT_TRUE(this->logged("give up 3") || this->logged("give up 5"));
}

TYPED_TEST(Hosted, AFileChangedWhileReadIsPermissionDenied) {
  auto& os = this->fake_os;
  auto& host = *this->host_ptr;
  auto o = TypeParam::file(Kind::kFile, true, false);
  o.identified = true;
  o.seen = file_seen(10);
  o.place = 1;
  os.now = {file_seen(10, 1000, 40)};
  os.opens.push_back(o);
  const dos::Answer read = host.open_file(name("X"), dos::kOpenRead);
  ASSERT_FALSE(read.carry);
  const dos::Answer closed = host.close_file(read.ax);
  EXPECT_EQ(std::make_pair(closed.carry, closed.ax), std::make_pair(true, uint16_t{5}));
  EXPECT_EQ(host.get_extended_error(), 0x20);
}

// The file read is read ahead: the first read takes the first block alone
// (a line that ends there reads no more of the file), each later one as much
// as DOS has taken, up to 8 KiB. DOS sees the bytes, counts and positions of
// its own reads, a move of the position included.
TYPED_TEST(Hosted, TheFileReadIsReadAheadAsDosSeesItsOwnReads) {
  auto& os = this->fake_os;
  auto& host = *this->host_ptr;
  auto open_read = [&] {
    auto o = TypeParam::file(Kind::kFile, true, false);
    o.identified = true;
    o.seen = file_seen(10, 1000, os.content.size());
    o.place = 1;
    os.now = {o.seen};
    os.opens.push_back(o);
    const dos::Answer a = host.open_file(name("X"), dos::kOpenRead);
    EXPECT_FALSE(a.carry);
    return a.ax;
  };
  auto reads = [&] {
    std::vector<std::string> r;
    for (const auto& l : os.log) {
      if (l.rfind("read ", 0) == 0) r.push_back(l.substr(l.rfind(' ') + 1));
    }
    return r;
  };
  uint8_t block[512];

  os.content = "a b c d e 1.5 x\r\n" + std::string(100000, 'y');
  uint16_t h = open_read();
  EXPECT_EQ(host.read_file(h, block, sizeof block).ax, 512);
  EXPECT_EQ(reads(), std::vector<std::string>{"512"});
  EXPECT_FALSE(host.close_file(h).carry);
  host.forget_run_file();

  std::string content;
  for (int i = 0; i < 20000; ++i) content += static_cast<char>('!' + i % 91);
  os.content = content;
  os.start_run();
  h = open_read();
  std::string seen;
  std::vector<uint16_t> counts;
  for (;;) {
    const dos::Answer a = host.read_file(h, block, sizeof block);
    ASSERT_FALSE(a.carry);
    if (a.ax == 0) break;
    counts.push_back(a.ax);
    seen.append(reinterpret_cast<const char*>(block), a.ax);
  }
  EXPECT_TRUE(seen == content);
  EXPECT_EQ(counts.size(), 40u);
  EXPECT_EQ(counts.back(), 20000 % 512);
  EXPECT_EQ(reads(), (std::vector<std::string>{"512", "512", "1024", "2048", "4096", "8192", "8192",
                                               "8192"}));
  EXPECT_FALSE(host.close_file(h).carry);
  host.forget_run_file();

  // Three blocks taken, four read: DOS is at 1536, and reads on from there.
  os.start_run();
  h = open_read();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(host.read_file(h, block, sizeof block).ax, 512);
  uint32_t at = 0;
  ASSERT_FALSE(host.move_file_pointer(h, dos::kSeekCurrent, 0, at).carry);
  EXPECT_EQ(at, 1536u);
  ASSERT_EQ(host.read_file(h, block, 10).ax, 10);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block), 10), content.substr(1536, 10));
  ASSERT_FALSE(host.move_file_pointer(h, dos::kSeekStart, 100, at).carry);
  EXPECT_EQ(at, 100u);
  ASSERT_EQ(host.read_file(h, block, 10).ax, 10);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block), 10), content.substr(100, 10));
  EXPECT_FALSE(host.close_file(h).carry);
}

// Through the private file, the bytes that the reservation said are coming
// are gathered and written at once by the DOS write that completes them,
// which answers for them all; bytes still gathered at the end are written by
// the close, which answers for them. In place every write goes out alone.
TYPED_TEST(Hosted, ThroughThePrivateFileTheReservedBytesAreWrittenAtOnce) {
  auto& os = this->fake_os;
  auto& host = *this->host_ptr;
  const hosted::Outcome io_error = failed(hosted::refused(0x1D, 0x1D));
  const hosted::Outcome disk_full = failed(Failure{Failure::Kind::kShortWrite, 0, 0, 0}, 700);
  struct Case {
    const char* what;
    hosted::RewriteStart::Kind start;
    uint32_t reserved;
    std::vector<hosted::Outcome> write;  // the scripted write outcomes
    std::vector<std::string> writes;     // the writes made
    bool last_refused;                   // the third DOS write
    uint16_t last_count;
    bool close_refused;
  };
  using K = hosted::RewriteStart::Kind;
  const std::vector<Case> cases = {
      {"all at the last", K::kPrivate, 1100, {}, {"write 100 1100"}, false, 76, false},
      {"an I/O error at the last",
       K::kPrivate,
       1100,
       {io_error},
       {"write 100 1100"},
       true,
       0,
       false},
      {"a full disk at the last",
       K::kPrivate,
       1100,
       {disk_full},
       {"write 100 1100"},
       false,
       0,
       false},
      {"fewer than reserved", K::kPrivate, 2000, {}, {"write 100 1100"}, false, 76, false},
      {"fewer, an I/O error at the close",
       K::kPrivate,
       2000,
       {io_error},
       {"write 100 1100"},
       false,
       76,
       true},
      {"more than reserved",
       K::kPrivate,
       600,
       {},
       {"write 100 512", "write 100 512", "write 100 76"},
       false,
       76,
       false},
      {"in place",
       K::kInPlace,
       1100,
       {},
       {"write 3 512", "write 3 512", "write 3 76"},
       false,
       76,
       false},
  };
  std::string bytes;
  for (int i = 0; i < 1100; ++i) bytes += static_cast<char>('a' + i % 26);
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    os.start_run();
    os.keep_written = true;
    os.written.clear();
    os.start_as = c.start;
    const uint16_t h = this->open_as(TypeParam::file(Kind::kRewrite, false, true, 3));
    ASSERT_FALSE(host.reserve_space(h, c.reserved).carry);
    ASSERT_FALSE(host.write_file(h, b, 0).carry);
    for (const auto& o : c.write) os.outcomes["write"].push_back(o);
    EXPECT_EQ(host.write_file(h, b, 512).ax, 512);
    EXPECT_EQ(host.write_file(h, b + 512, 512).ax, 512);
    const dos::Answer last = host.write_file(h, b + 1024, 76);
    EXPECT_EQ(last.carry, c.last_refused);
    if (!c.last_refused) {
      EXPECT_EQ(last.ax, c.last_count);
    }
    if (!last.carry && last.ax == 76) {
      uint32_t at = 0;
      ASSERT_FALSE(host.move_file_pointer(h, dos::kSeekEnd, 0, at).carry);
      // The fake's private file ends at 0: past it, what is still gathered.
      if (c.start == K::kPrivate) {
        EXPECT_EQ(at, c.reserved > 1100 ? 1100u : 0u);
      }
    }
    EXPECT_EQ(host.close_file(h).carry, c.close_refused);
    std::vector<std::string> writes;
    for (const auto& l : os.log) {
      if (l.rfind("write ", 0) == 0) writes.push_back(l);
    }
    EXPECT_EQ(writes, c.writes);
    const bool whole = c.write.empty();
    if (whole) {
      EXPECT_EQ(os.written[c.start == K::kPrivate ? 100 : 3], bytes);
    }
    EXPECT_EQ(this->count_of("finish"), whole && c.start == K::kPrivate ? 1u : 0u);
  }
}
