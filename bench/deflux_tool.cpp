// deflux-tool: compresses or decompresses a whole file through the deflux front end and
// prints one JSON line with the sizes and the milliseconds the codec spent (benchmarks
// time the whole process, file reading and writing included).
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "io/huge_pages.h"
#include "quorin/deflux.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: deflux-tool c|d [-f gzip|zlib|raw] [-l LEVEL] [-t THREADS] IN OUT\n");
  return 2;
}

// Reads the whole file with one call sized by its length, into a huge-page buffer as
// the volume readers do.
bool read_file(const char* path, std::vector<uint8_t>& out) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  struct stat st {};
  bool ok = fstat(fileno(f), &st) == 0 && st.st_size >= 0;
  if (ok) {
    velor::io::resize_huge<uint8_t>(out, static_cast<size_t>(st.st_size));
    ok = std::fread(out.data(), 1, out.size(), f) == out.size();
  }
  return std::fclose(f) == 0 && ok;
}

// Writes the whole buffer with one call.
bool write_file(const char* path, const std::vector<uint8_t>& data) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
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
