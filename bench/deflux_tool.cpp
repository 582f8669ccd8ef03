// deflux-tool: compresses or decompresses a whole file through the deflux front end and
// prints one JSON line with the sizes and the milliseconds spent.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quorin/deflux.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: deflux-tool c|d [-f gzip|zlib|raw] [-l LEVEL] [-t THREADS] IN OUT\n");
  return 2;
}

bool read_file(const char* path, std::vector<uint8_t>& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

bool write_file(const char* path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (std::strcmp(argv[1], "c") != 0 && std::strcmp(argv[1], "d") != 0)) return usage();
  const bool compress = argv[1][0] == 'c';
  quorin::zlib::Format format = quorin::zlib::Format::gzip;
  const char* fname = "gzip";
  std::string level = "6";
  std::vector<const char*> files;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-f" || a == "-l" || a == "-t") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "-f") {
        if (v == "gzip") format = quorin::zlib::Format::gzip;
        else if (v == "zlib") format = quorin::zlib::Format::zlib;
        else if (v == "raw") format = quorin::zlib::Format::raw;
        else return usage();
        fname = argv[i];
      } else if (a == "-l") {
        level = v;
      } else {
        setenv("DEFLUX_THREADS", v.c_str(), 1);
      }
    } else {
      files.push_back(argv[i]);
    }
  }
  if (files.size() != 2) return usage();
  std::vector<uint8_t> in;
  if (!read_file(files[0], in)) {
    std::fprintf(stderr, "deflux-tool: cannot read %s\n", files[0]);
    return 1;
  }
  std::vector<uint8_t> out;
  auto t0 = std::chrono::steady_clock::now();
  try {
    if (compress) {
      out = deflux::detail::deflate(in.data(), in.size(), format, std::atoi(level.c_str()));
    } else {
      out = deflux::detail::inflate(in.data(), in.size(), 0, format, fname);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "deflux-tool: %s\n", e.what());
    return 1;
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!write_file(files[1], out)) {
    std::fprintf(stderr, "deflux-tool: cannot write %s\n", files[1]);
    return 1;
  }
  std::printf("{\"mode\":\"%s\",\"format\":\"%s\",\"in\":%zu,\"out\":%zu,\"ms\":%.3f}\n", compress ? "c" : "d", fname,
              in.size(), out.size(), ms);
  return 0;
}
