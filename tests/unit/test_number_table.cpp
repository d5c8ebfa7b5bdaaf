// The checked-in powers of ten against exact integer arithmetic: each entry
// must be the power taken to the nearest extended value, ties to even.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/number_pow10.h"

namespace {

// A nonnegative integer of any size, 32-bit limbs from the lowest.
struct Big {
  std::vector<uint32_t> limbs;

  explicit Big(uint64_t v) {
    limbs = {static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
    trim();
  }
  void trim() {
    while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
  }
  Big& times(uint32_t m) {
    uint64_t carry = 0;
    for (uint32_t& l : limbs) {
      const uint64_t v = uint64_t{l} * m + carry;
      l = static_cast<uint32_t>(v);
      carry = v >> 32;
    }
    if (carry != 0) limbs.push_back(static_cast<uint32_t>(carry));
    trim();
    return *this;
  }
  Big& shifted_left(int bits) {
    for (; bits >= 32; bits -= 32) limbs.insert(limbs.begin(), 0);
    if (bits > 0) times(uint32_t{1} << bits);
    trim();
    return *this;
  }
  // Adds 1 or takes 1 away (the value must stay nonnegative).
  Big& step(bool up) {
    for (uint32_t& l : limbs) {
      const bool carries = up ? l == UINT32_MAX : l == 0;
      l = up ? l + 1 : l - 1;
      if (!carries) break;
    }
    if (up && (limbs.empty() || limbs.back() == 0)) limbs.push_back(1);
    trim();
    return *this;
  }
  friend Big operator*(const Big& a, const Big& b) {
    Big r(0);
    r.limbs.assign(a.limbs.size() + b.limbs.size() + 1, 0);
    for (std::size_t i = 0; i < a.limbs.size(); ++i) {
      uint64_t carry = 0;
      for (std::size_t j = 0; j < b.limbs.size(); ++j) {
        const uint64_t v = uint64_t{a.limbs[i]} * b.limbs[j] + r.limbs[i + j] + carry;
        r.limbs[i + j] = static_cast<uint32_t>(v);
        carry = v >> 32;
      }
      for (std::size_t k = i + b.limbs.size(); carry != 0; ++k) {
        const uint64_t v = uint64_t{r.limbs[k]} + carry;
        r.limbs[k] = static_cast<uint32_t>(v);
        carry = v >> 32;
      }
    }
    r.trim();
    return r;
  }
  friend int compare(const Big& a, const Big& b) {
    if (a.limbs.size() != b.limbs.size()) return a.limbs.size() < b.limbs.size() ? -1 : 1;
    for (std::size_t i = a.limbs.size(); i-- > 0;) {
      if (a.limbs[i] != b.limbs[i]) return a.limbs[i] < b.limbs[i] ? -1 : 1;
    }
    return 0;
  }
};

Big power_of_ten(int p) {
  Big b(1);
  for (int i = 0; i < p; ++i) b.times(10);
  return b;
}

// significand x 2^(exponent - 63) is the nearest extended value to a / b.
void expect_nearest(const number::pow10::Power& e, const Big& a, const Big& b, int p) {
  ASSERT_GE(e.significand, uint64_t{1} << 63) << "1e" << p;
  // |a/b - sig x 2^s| <= 2^s / 2  <=>  (2 sig - 1) 2^s b <= 2a <= (2 sig + 1) 2^s b.
  // (Only 10^0 has the significand 2^63, below which the units halve; it is
  // exact.)
  const int s = e.exponent - 63;
  Big low = Big(e.significand).times(2).step(false) * b;
  Big high = Big(e.significand).times(2).step(true) * b;
  Big twice_a = a * Big(2);
  if (s >= 0) {
    low.shifted_left(s);
    high.shifted_left(s);
  } else {
    twice_a.shifted_left(-s);
  }
  const int below = compare(low, twice_a);
  const int above = compare(twice_a, high);
  EXPECT_LE(below, 0) << "1e" << p;
  EXPECT_LE(above, 0) << "1e" << p;
  if (below == 0 || above == 0) {
    EXPECT_EQ(e.significand & 1, 0u) << "a tie goes to even: 1e" << p;
  }
}

TEST(NumberTable, EveryPowerIsTheNearestExtendedValue) {
  for (std::size_t g = 0; g < number::pow10::kPositions; ++g) {
    for (std::size_t d = 0; d < 8; ++d) {
      int p = static_cast<int>(d);
      for (std::size_t i = 0; i < g; ++i) p *= 8;
      expect_nearest(number::pow10::kPositive[g][d], power_of_ten(p), Big(1), p);
      expect_nearest(number::pow10::kNegative[g][d], Big(1), power_of_ten(p), -p);
    }
  }
}

}  // namespace
