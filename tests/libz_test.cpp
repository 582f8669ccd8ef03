// Loading the system zlib: which libraries are accepted, and what a refusal records.
#include "quorin/libz.hpp"

#include <gtest/gtest.h>

namespace qd = quorin::zlib::detail;

// The first name matches no library, so passing shows the loader moving on to the next name; the
// nullptr ends the list, and a leading '1' in the recorded version shows a 1.x zlib was accepted.
TEST(LibzLoad, AcceptsZlib1AndFallsBackToTheSecondName) {
  qd::LibzApi api{};
  const char* names[] = {"libz-does-not-exist.so.1", "libz.so.1", nullptr};
  qd::libz_load_now(api, names);
  EXPECT_TRUE(api.loaded) << api.error;
  EXPECT_EQ(api.version[0], '1');
}

TEST(LibzLoad, RefusesOtherLibraries) {
  struct Case {
    const char* lib;
    std::string error;
  };
  const Case cases[] = {
      {"libz-does-not-exist.so", "no system zlib"},
      {QUORIN_FAKE_LIBZ_V2, "system zlib version 2.0.0 is not 1.x"},
      {QUORIN_FAKE_LIBZ_NOPRIME, "the system zlib lacks inflatePrime"},
  };
  // Each case gets a fresh LibzApi so no state carries over from the one before, and the refusal
  // message must match exactly.
  for (const auto& c : cases) {
    qd::LibzApi api{};
    const char* names[] = {c.lib, nullptr};
    qd::libz_load_now(api, names);
    EXPECT_FALSE(api.loaded) << c.lib;
    EXPECT_EQ(api.error, c.error);
  }
}
