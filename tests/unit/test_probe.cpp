#include <gtest/gtest.h>

#include "fake/fake_dos.h"
#include "tool/probe.h"

namespace {

uint8_t other_handler(const dos::CriticalError&) {
  return 3;
}

// Runs the probe on `name` inside a started frame; gives its answer.
int16_t probe(fake::FakeDos& dos, const std::string& name) {
  // 7 is neither answer, so a probe that never writes its result shows up in the caller's
  // comparison.
  int16_t result = 7;
  fake::run_in_frame(dos, [&] {
    static text::Text t;
    text::Temp temp = text::make_temp(static_cast<int16_t>(name.size()));
    // Copied by count, so a NUL inside the name reaches the probe.
    for (size_t i = 0; i < name.size(); ++i) {
      text::temp_bytes(temp)[i] = static_cast<uint8_t>(name[i]);
    }
    text::assign(t, temp);
    const dos::CriticalHandler before = dos.get_critical_vector();
    probe::probe_file(t, result);
    EXPECT_EQ(dos.get_critical_vector(), before) << "the vector is given back";
    EXPECT_EQ(dos.open_handles(), 0) << "nothing is left open";
  });
  return result;
}

TEST(Probe, Answers) {
  fake::FakeDos dos;
  dos.add_file("DATA.TXT", "x");
  EXPECT_EQ(probe(dos, "DATA.TXT"), -1);
  EXPECT_EQ(probe(dos, "MISSING.TXT"), 0);
  EXPECT_EQ(probe(dos, ""), 0);
  EXPECT_EQ(probe(dos, "NUL"), -1);
  dos.directories.insert("C:\\WORK\\SUB");
  EXPECT_EQ(probe(dos, "SUB"), 0);
}

TEST(Probe, EmptyNameMakesNoDosCall) {
  fake::FakeDos dos;
  dos.calls.clear();
  EXPECT_EQ(probe(dos, ""), 0);
  for (const auto& c : dos.calls) EXPECT_NE(c.rfind("open", 0), 0u) << c;
}

TEST(Probe, NameIsCutAtNulAndAfter79Bytes) {
  fake::FakeDos dos;
  dos.add_file("AB", "x");
  // The explicit 5 keeps the bytes after the NUL; the answer is -1 only because the name is cut to
  // AB, the file that exists.
  EXPECT_EQ(probe(dos, std::string("AB\0CD", 5)), -1);
  const std::string hundred(100, 'N');
  dos.calls.clear();
  probe(dos, hundred);
  bool seen = false;
  for (const auto& c : dos.calls) {
    if (c.rfind("open ", 0) == 0) {
      EXPECT_EQ(c, "open " + std::string(79, 'N') + " 40");
      seen = true;
    }
  }
  // Without this the loop would pass even if no open was logged.
  EXPECT_TRUE(seen);
}

TEST(Probe, OpenModeFollowsTheDosVersion) {
  fake::FakeDos dos;
  dos.add_file("A", "x");
  dos.version = {2, 10};
  dos.calls.clear();
  probe(dos, "A");
  // Under version 2.10 the mode is 00, against 40 in the test above.
  EXPECT_NE(std::find(dos.calls.begin(), dos.calls.end(), "open A 00"), dos.calls.end());
}

TEST(Probe, CriticalErrorCountsAsNotOpenedAndAsksNobody) {
  fake::FakeDos dos;
  dos.add_file("A", "x");
  fake::Script s;
  s.call = "open";
  s.critical = dos::CriticalError{dos::kCritNotReady, 0, 0};
  s.answer = dos::Answer{false, 99};  // DOS answers success: the flag alone decides
  dos.scripts.push_back(s);
  dos.set_critical_vector(other_handler);
  // Calls the probe directly because the helper drops the frame's exit code, which is checked
  // here.
  const uint16_t code = fake::run_in_frame(dos, [&] {
    static text::Text t;
    text::assign(t, text::constant("A"));
    int16_t result = 7;
    const dos::CriticalHandler before = dos.get_critical_vector();
    probe::probe_file(t, result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(dos.get_critical_vector(), before);
  });
  EXPECT_EQ(code, 0) << dos.out;
}

// The note of a critical error is the one probe's: a second probe in the
// same run answers as if there had been none.
TEST(Probe, AfterACriticalErrorTheNextProbeAnswersAsUsual) {
  fake::FakeDos dos;
  dos.add_file("A", "x");
  dos.scripts.push_back({"open", 1, {}, dos::CriticalError{dos::kCritNotReady, 0, 0}, {}, ""});
  int16_t first = 7;
  int16_t second = 7;
  fake::run_in_frame(dos, [&] {
    static text::Text t;
    text::assign(t, text::constant("A"));
    probe::probe_file(t, first);
    probe::probe_file(t, second);
  });
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, -1);
}

// A critical error during the close is noted like one during the open, but
// the file was opened: the answer stays -1, and nobody is asked.
TEST(Probe, CriticalErrorDuringTheCloseStillAnswersOpened) {
  fake::FakeDos dos;
  dos.add_file("A", "x");
  dos.scripts.push_back(
      {"close", 1, {}, dos::CriticalError{dos::kCritGeneralFailure, 0, 0}, {}, ""});
  EXPECT_EQ(probe(dos, "A"), -1);
  EXPECT_EQ(dos.critical_answers, std::vector<uint8_t>{dos::kCritIgnore});
}

}  // namespace
