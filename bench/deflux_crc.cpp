// deflux-crc: CRC-32 and Adler-32 throughput of the deflate library over a file, on one
// thread and on THREADS threads; prints one JSON line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "quorin/checksum.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: deflux-crc FILE [THREADS]\n");
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary);
  std::vector<uint8_t> in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const int threads = argc > 2 ? std::atoi(argv[2]) : 0;
  auto time_ms = [&](bool crc, int t, uint32_t* out) {
    double best = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
      auto t0 = std::chrono::steady_clock::now();
      *out = quorin::zlib::detail::checksum(crc, in.data(), in.size(), t);
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (ms < best) best = ms;
    }
    return best;
  };
  uint32_t c1, cn, a1, an;
  double crc1 = time_ms(true, 1, &c1), crcn = time_ms(true, threads, &cn);
  double ad1 = time_ms(false, 1, &a1), adn = time_ms(false, threads, &an);
  std::printf("{\"bytes\":%zu,\"crc_1t_ms\":%.3f,\"crc_nt_ms\":%.3f,\"adler_1t_ms\":%.3f,\"adler_nt_ms\":%.3f,"
              "\"same\":%s}\n",
              in.size(), crc1, crcn, ad1, adn, (c1 == cn && a1 == an) ? "true" : "false");
  return 0;
}
