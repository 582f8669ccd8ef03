// base64: encoding lengths and padding, lenient and strict decoding.
#include "quorin/base64.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quorin_peer.hpp"

namespace {
// Passes the string's bytes as uint8_t, so bytes such as 0xff are encoded as they are.
std::string enc(const std::string& s) {
  return deflux::base64_encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
// Copies the decoded bytes into a string so they compare with the literals.
std::string dec(const std::string& s) {
  auto v = deflux::base64_decode(s.data(), s.size());
  return std::string(v.begin(), v.end());
}
}  // namespace

TEST(Base64, EncodesWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) EXPECT_EQ(enc(c.first), c.second) << c.first;
}

TEST(Base64, DecodesLeniently) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},                    // empty
      {"\n \t", ""},               // nothing significant
      {"Zm9v\nYmFy", "foobar"},    // a line break inside
      {"Zg==Zm9v", "f"},           // groups after the padded one are ignored
      {"Zm9vYg==", "foob"},
      {"//4=", "\xff\xfe"}};
  for (const auto& c : cases) EXPECT_EQ(dec(c.first), c.second) << c.first;
}

TEST(Base64, RejectsBadCountsAndPadding) {
  // Three and five significant characters are not a whole group of four, and Z=== and ==== carry
  // too few data characters before their padding.
  for (std::string bad : {"Zm9", "Zm9vY", "Z===", "===="}) {
    try {
      dec(bad);
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "base64 decode failed");
    }
  }
}

TEST(Base64, RoundTripsEveryLength) {
  auto v = quorin_test::noise(300);
  for (size_t n = 0; n <= v.size(); n += 1) {
    std::string s = deflux::base64_encode(v.data(), n);
    // Every started group of three bytes gives four characters: n = 4 gives 8, n = 0 gives 0.
    ASSERT_EQ(s.size(), (n + 2) / 3 * 4);
    auto back = deflux::base64_decode(s.data(), s.size());
    ASSERT_EQ(back, std::vector<uint8_t>(v.begin(), v.begin() + n));
  }
}
