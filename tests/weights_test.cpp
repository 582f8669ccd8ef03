// Weight store: cache lookup, curl downloads from local file:// and loopback servers, unpacking, checks and signals.
#include "app/weights.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/velor_log.h"
#include "io/temp_files.h"
#include "quorin/compress.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using velor::WeightVariant;
using velor::resolve_model_path;

namespace {

using test_support::capture_stderr;
using test_support::ScopedEnv;
using test_support::slurp;

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A small real model: downloads are cached only when they are models.
const std::string& model_bytes() {
  static const std::string bytes = slurp(std::string(KORVEX_FIXTURES_DIR) + "/models/unet_nonorm.mnn");
  return bytes;
}

// gzip member of text, made by the gzip tool.
std::string gzip_member(const fs::path& scratch, const std::string& text) {
  write_file(scratch, text);
  std::string cmd = "gzip -n -f '" + scratch.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::string gz = slurp(scratch.string() + ".gz");
  fs::remove(scratch.string() + ".gz");
  return gz;
}

// A scratch folder with a "server" folder served as file:// and a weight cache.
class WeightStore : public test_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    root_ = dir;
    server_ = root_ / "server";
    cache_ = root_ / "cache";
    fs::create_directories(server_);
    cache_env_ = std::make_unique<ScopedEnv>("KORVEX_CACHE_DIR", cache_.c_str());
    url_env_ = std::make_unique<ScopedEnv>("KORVEX_WEIGHTS_BASE_URL",
                                           ("file://" + server_.string() + "/").c_str());
    velor::set_verbose(true);
  }
  void TearDown() override {
    velor::set_verbose(false);
    url_env_.reset();
    cache_env_.reset();
    ScratchDirTest::TearDown();
  }
  fs::path variant_dir() const { return cache_ / "mnn_n3d"; }
  // Every entry of the cache folder, sorted, for checks that nothing partial stays behind.
  std::string cache_listing() const { return fs::exists(variant_dir()) ? test_support::listing(variant_dir()) : ""; }
  // The message the lookup of token fails with ("" when it succeeds).
  static std::string failure_of(const std::string& token) {
    try {
      resolve_model_path(token, false, WeightVariant::mnn_n3d);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }
  // Puts a fake curl first on PATH; it logs its arguments and then the file its
  // standard output is ("> path") to curl.log and its standard input to curl.cfg,
  // then runs body, whose standard output is the download.
  void install_fake_curl(const std::string& body) {
    fs::path bin = root_ / "bin";
    fs::create_directories(bin);
    const std::string log = "'" + (root_ / "curl.log").string() + "'";
    write_file(bin / "curl", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + log + "\nprintf '> %s\\n' \"$(readlink /proc/$$/fd/1)\" >> " +
                                 log + "\ncat >> '" + (root_ / "curl.cfg").string() + "'\n" + body + "\n");
    fs::permissions(bin / "curl", fs::perms::owner_all);
    path_env_ = std::make_unique<ScopedEnv>(
        "PATH", (bin.string() + ":" + std::string(std::getenv("PATH"))).c_str());
  }

  fs::path root_, server_, cache_;
  std::unique_ptr<ScopedEnv> cache_env_, url_env_, path_env_;
};

TEST(WeightsText, ConfigLineEncodeMaskAndCeiling) {
  using namespace velor::weights_detail;
  EXPECT_EQ(curl_config_line("https://h/f?a=1"), "url = \"https://h/f?a=1\"\n");
  EXPECT_EQ(curl_config_line("a\"b\\c\nd\re"), "url = \"a\\\"b\\\\c\\nd\\re\"\n");
  struct {
    const char* in;
    const char* want;
  } enc[] = {{"fold_0_fp32.mnn", "fold_0_fp32.mnn"},
             {"a b&c#d?e%f.mnn", "a%20b%26c%23d%3Fe%25f.mnn"},
             {"x~y-z", "x~y-z"},
             {"\xc3\xa9", "%C3%A9"}};
  for (const auto& c : enc) EXPECT_EQ(url_encode(c.in), c.want) << c.in;
  struct {
    const char* in;
    const char* want;
  } mask[] = {{"https://user:pw@host/p?file=", "https://***@host/p?file="},
              {"http://tok@h:8080/", "http://***@h:8080/"},
              // Raw "/", "?", "#" and "@" in the password.
              {"https://al:s/e?c#r@t@host/get?file=", "https://***@host/get?file="},
              // An "@" in the path counts too: better hidden than shown.
              {"https://host/a@b", "https://***@b"},
              {"file:///srv/w/", "file:///srv/w/"},
              {"https://u:p@host", "https://***@host"},
              {"no-scheme@host", "no-scheme@host"}};
  for (const auto& c : mask) EXPECT_EQ(mask_userinfo(c.in), c.want) << c.in;

  struct {
    const char* value;
    uint64_t want;  // 0: refused
  } ceilings[] = {{nullptr, 4ull << 30}, {"", 4ull << 30}, {"1000", 1000}, {"0", 0},
                  {"-5", 0},             {"12k", 0},       {"99999999999999999999999", 0}};
  for (const auto& c : ceilings) {
    ScopedEnv e("KORVEX_MAX_MODEL_BYTES", c.value);
    if (c.want != 0) {
      EXPECT_EQ(max_model_bytes(), c.want) << c.value;
    } else {
      EXPECT_THROW(max_model_bytes(), std::runtime_error) << c.value;
    }
  }
}

TEST(WeightsText, CacheDirAndUrl) {
  struct {
    const char* cache;
    const char* home;
    const char* want;
  } cases[] = {{"/c", "/h", "/c"},
               {"", "/h", "/h/.cache/korvex/models"},
               {nullptr, "/h", "/h/.cache/korvex/models"},
               {nullptr, nullptr, "./.cache/korvex/models"},
               {nullptr, "", "./.cache/korvex/models"}};
  for (const auto& c : cases) {
    ScopedEnv a("KORVEX_CACHE_DIR", c.cache), b("HOME", c.home);
    EXPECT_EQ(velor::default_cache_dir(), c.want);
  }
  ScopedEnv u("KORVEX_WEIGHTS_BASE_URL", nullptr);
  std::string url = velor::default_weights_url(WeightVariant::mnn_n3d);
  EXPECT_EQ(url.rfind("https://", 0), 0u);
  EXPECT_NE(url.find("/io/stat.cgi?action=get&db=velor_v03&doc=mnn_n3d&file="), std::string::npos);
  EXPECT_EQ(url.substr(url.size() - 6), "&file=");
  EXPECT_STREQ(velor::variant_str(WeightVariant::coreml), "coreml");
  EXPECT_STREQ(velor::variant_str(static_cast<WeightVariant>(7)), "dynshape");
  ScopedEnv custom("KORVEX_WEIGHTS_BASE_URL", "http://x/?f=");
  EXPECT_EQ(velor::default_weights_url(WeightVariant::dynshape), "http://x/?f=");
}

TEST_F(WeightStore, ExistingTokensAreReturnedUnchanged) {
  write_file(root_ / "m.mnn", "x");
  EXPECT_EQ(resolve_model_path((root_ / "m.mnn").string(), false, WeightVariant::mnn_n3d),
            (root_ / "m.mnn").string());
  EXPECT_EQ(resolve_model_path(root_.string(), false, WeightVariant::mnn_n3d), root_.string());
  EXPECT_THROW(resolve_model_path("", false, WeightVariant::mnn_n3d), std::runtime_error);
}

// A path with nothing there gives way to the cache's file of its name, with a warning
// even when quiet; a bare name is only a name to look up.
TEST_F(WeightStore, CachedFileIsFoundByFileName) {
  const std::string cached = (variant_dir() / "fold_0_fp32.mnn").string();
  write_file(cached, "cached");
  std::string log = capture_stderr([&] {
    EXPECT_EQ(resolve_model_path("models/fold_0_fp32.mnn", false, WeightVariant::mnn_n3d), cached);
  });
  EXPECT_NE(log.find("cached: " + cached), std::string::npos);
  velor::set_verbose(false);
  log = capture_stderr([&] { resolve_model_path("models/fold_0_fp32.mnn", false, WeightVariant::mnn_n3d); });
  EXPECT_EQ(log, "[warn]     model path models/fold_0_fp32.mnn does not exist; using " + cached +
                     " from the cache instead\n");
  EXPECT_EQ(capture_stderr([&] { resolve_model_path("fold_0_fp32.mnn", false, WeightVariant::mnn_n3d); }), "");
  velor::set_verbose(true);
  // dynshape has no sub-folder.
  write_file(cache_ / "d.mnn", "d");
  EXPECT_EQ(resolve_model_path("d.mnn", false, WeightVariant::dynshape), (cache_ / "d.mnn").string());
}

TEST_F(WeightStore, GzipDownloadWithSeveralMembersIsUnpacked) {
  const std::string& m = model_bytes();
  const size_t half = m.size() / 2;
  write_file(server_ / "fold_0_fp32.mnn.gz",
             gzip_member(root_ / "a", m.substr(0, half)) + gzip_member(root_ / "b", m.substr(half)));
  std::string got;
  std::string log = capture_stderr(
      [&] { got = resolve_model_path("fold_0_fp32.mnn", false, WeightVariant::mnn_n3d); });
  EXPECT_EQ(got, (variant_dir() / "fold_0_fp32.mnn").string());
  EXPECT_TRUE(slurp(got) == m);
  EXPECT_EQ(cache_listing(), "fold_0_fp32.mnn;");
  EXPECT_NE(log.find("decompressed fold_0_fp32.mnn ("), std::string::npos) << log;
}

TEST_F(WeightStore, PlainDownloadWhenGzipIsMissingOrCorrupt) {
  write_file(server_ / "plain.mnn", model_bytes());
  write_file(server_ / "bad.mnn", model_bytes());
  write_file(server_ / "bad.mnn.gz", std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03garbage-garbage", 25));
  EXPECT_TRUE(slurp(resolve_model_path("plain.mnn", false, WeightVariant::mnn_n3d)) == model_bytes());
  // A path with nothing there says that the download is used in its place.
  write_file(server_ / "typo.mnn", model_bytes());
  const std::string typo = (root_ / "demo_x" / "typo.mnn").string();
  const std::string fetched = capture_stderr([&] { resolve_model_path(typo, false, WeightVariant::mnn_n3d); });
  EXPECT_NE(fetched.find("[warn]     model path " + typo + " does not exist; using " +
                         (variant_dir() / "typo.mnn").string() + ", downloaded into the cache, instead\n"),
            std::string::npos)
      << fetched;
  std::string got;
  std::string log =
      capture_stderr([&] { got = resolve_model_path("bad.mnn", false, WeightVariant::mnn_n3d); });
  EXPECT_TRUE(slurp(got) == model_bytes());
  EXPECT_NE(log.find("[weights]  gzip decode failed (corrupt stream)\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("[warn]"), std::string::npos) << log;
  EXPECT_EQ(cache_listing(), "bad.mnn;plain.mnn;typo.mnn;") << cache_listing();
}

// A token written as a path that holds no file: the lookup goes on to the cache and the
// server, and the error says first that nothing is at the path.
TEST_F(WeightStore, BothDownloadsMissingGivesFullMessage) {
  std::string base = "file://" + server_.string() + "/";
  EXPECT_EQ(failure_of("sub/none.mnn"),
            "could not find or fetch model: sub/none.mnn\n  no file at sub/none.mnn\n  looked in: " +
                variant_dir().string() + "\n  tried URL: " + base + "none.mnn.gz\n  also tried: " + base +
                "none.mnn\n  " + base + "none.mnn.gz: could not read the file (curl exit status 37)\n  " + base +
                "none.mnn: could not read the file (curl exit status 37)\n"
                "check the model path, check the network and KORVEX_WEIGHTS_BASE_URL, or pre-place the file at "
                "the cache path.");
  EXPECT_EQ(cache_listing(), "");
  // A bare file name is only looked up: nothing is said of a path.
  EXPECT_EQ(failure_of("none.mnn").find("no file at"), std::string::npos);
  // A path that cannot be looked at says why.
  const std::string too_long = (root_ / std::string(300, 'n') / "x.mnn").string();
  EXPECT_NE(failure_of(too_long).find("\n  cannot reach " + too_long + ": File name too long\n"), std::string::npos);
}

TEST_F(WeightStore, OddCachePathAndEncodedNames) {
  fs::path odd = root_ / "it's \"cache\"";
  ScopedEnv c("KORVEX_CACHE_DIR", odd.c_str());
  // Without encoding '#' would cut the URL and '&' would split the query.
  const std::string name = "fold 1&x#y%.mnn";
  write_file(server_ / name, model_bytes());
  std::string got = resolve_model_path(name, false, WeightVariant::mnn_n3d);
  EXPECT_EQ(got, (odd / "mnn_n3d" / name).string());
  EXPECT_TRUE(slurp(got) == model_bytes());
}

TEST_F(WeightStore, RefusedTokensAndBaseUrls) {
  for (const char* tok : {"models/", ".", "..", "a/.."}) {
    if (fs::exists(tok)) continue;  // "." and ".." exist and are returned unchanged
    EXPECT_THROW(resolve_model_path(tok, false, WeightVariant::mnn_n3d), std::runtime_error) << tok;
  }
  install_fake_curl("exit 0");
  for (const char* base : {"-o/tmp/x ", "ftp://h/", "/srv/weights/"}) {
    ScopedEnv u("KORVEX_WEIGHTS_BASE_URL", base);
    EXPECT_THROW(resolve_model_path("w.mnn", false, WeightVariant::mnn_n3d), std::runtime_error)
        << base;
  }
  EXPECT_FALSE(fs::exists(root_ / "curl.log"));
}

TEST_F(WeightStore, CredentialsAreNeverPrintedNorPassedAsArguments) {
  install_fake_curl("exit 22");
  ScopedEnv u("KORVEX_WEIGHTS_BASE_URL", "https://alice:s3/c?r#t@weights.example/get?file=");
  std::string msg;
  std::string log = capture_stderr([&] {
    msg = failure_of("w.mnn");
  });
  EXPECT_NE(msg.find("tried URL: https://***@weights.example/get?file=w.mnn.gz"), std::string::npos)
      << msg;
  EXPECT_EQ(msg.find("s3/c"), std::string::npos);
  EXPECT_NE(log.find("fetching https://***@weights.example"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3/c"), std::string::npos) << log;
  // curl gets the address on its standard input only.
  EXPECT_EQ(slurp(root_ / "curl.log").find("s3/c"), std::string::npos);
  EXPECT_EQ(slurp(root_ / "curl.cfg"),
            "url = \"https://alice:s3/c?r#t@weights.example/get?file=w.mnn.gz\"\n"
            "url = \"https://alice:s3/c?r#t@weights.example/get?file=w.mnn\"\n");
}

TEST_F(WeightStore, CurlCommandLineFollowsProgressFlag) {
  write_file(root_ / "model.mnn", model_bytes());
  install_fake_curl("cat '" + (root_ / "model.mnn").string() + "'");
  resolve_model_path("p.mnn", true, WeightVariant::mnn_n3d);
  resolve_model_path("q.mnn", false, WeightVariant::mnn_n3d);
  std::string log = slurp(root_ / "curl.log");
  // p: the .gz is fetched and fails to unpack, then the plain file; q is the same with -s.
  // Every run has the connect and stall limits; curl opens no path: it writes to its
  // standard output, a temporary beside the cache entry.
  const std::string args = "-fL\n-#\n--max-filesize\n4294967296\n--connect-timeout\n30\n--speed-limit\n1024\n"
                           "--speed-time\n60\n--config\n-\n> ";
  EXPECT_EQ(log.rfind(args + (variant_dir() / "p.mnn.gz").string() + ".part-", 0), 0u) << log;
  EXPECT_NE(log.find("\n" + args + (variant_dir() / "p.mnn").string() + ".part-"), std::string::npos) << log;
  EXPECT_NE(log.find("\n-fL\n-s\n--max-filesize\n4294967296\n--connect-timeout\n"), std::string::npos) << log;
  EXPECT_TRUE(slurp(variant_dir() / "q.mnn") == model_bytes());
  EXPECT_EQ(cache_listing(), "p.mnn;q.mnn;");
}

// Truncated, empty, oversized or non-model downloads never become the cached weight file.
TEST_F(WeightStore, FailedDownloadsLeaveNoCacheFile) {
  const std::string html = "<html><body>404 Not Found</body></html>\n";
  struct Case {
    const char* name;
    const char* curl_body;  // a fake curl's, or null for the real one on the file:// server
    std::string gz, plain;  // what the server holds
    const char* max_bytes;
  } cases[] = {
      {"partial", "printf 'partial'; exit 18", "", "", nullptr},
      {"empty", "exit 0", "", "", nullptr},
      {"html pages", nullptr, gzip_member(root_ / "h", html), html, nullptr},
      {"gz unpacks past the ceiling", nullptr, gzip_member(root_ / "z", std::string(1 << 20, '\0')), "", "65536"},
      {"plain file past the ceiling", nullptr, "", model_bytes(), "4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.curl_body) install_fake_curl(c.curl_body);
    if (!c.gz.empty()) write_file(server_ / "w.mnn.gz", c.gz);
    if (!c.plain.empty()) write_file(server_ / "w.mnn", c.plain);
    ScopedEnv m("KORVEX_MAX_MODEL_BYTES", c.max_bytes);
    EXPECT_THROW(resolve_model_path("w.mnn", false, WeightVariant::mnn_n3d), std::runtime_error);
    EXPECT_EQ(cache_listing(), "");
    path_env_.reset();
    fs::remove(server_ / "w.mnn.gz");
    fs::remove(server_ / "w.mnn");
  }
}

// The final error says why each download was discarded, also when nothing else is printed.
TEST_F(WeightStore, FailureReasonsReachTheError) {
  velor::set_verbose(false);
  const std::string base = "file://" + server_.string() + "/";
  write_file(server_ / "w.mnn.gz", gzip_member(root_ / "h", "<html>gone</html>"));
  write_file(server_ / "w.mnn", "<html>gone</html>");
  write_file(server_ / "c.mnn.gz", std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03garbage-garbage", 25));
  const struct {
    const char* token;
    std::vector<std::string> lines;  // between the URLs and the closing hint, in order
  } cases[] = {
      {"w.mnn", {"  downloaded w.mnn is not a model: ", "  downloaded w.mnn is not a model: "}},
      {"c.mnn",
       {"  gzip decode failed (corrupt stream)",
        "  " + base + "c.mnn: could not read the file (curl exit status 37)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    std::string msg;
    const std::string log = capture_stderr([&] {
      msg = failure_of(c.token);
    });
    EXPECT_EQ(log, "");
    size_t at = msg.find("\n  also tried: " + base + c.token + "\n");
    ASSERT_NE(at, std::string::npos) << msg;
    for (const std::string& line : c.lines) {
      at = msg.find("\n" + line, at + 1);
      ASSERT_NE(at, std::string::npos) << line << "\n" << msg;
    }
    EXPECT_EQ(msg.find("\n  ", at + 1), std::string::npos) << msg;
    EXPECT_EQ(cache_listing(), "");
  }
}

// A gzip bomb is decoded into the cache's temporary as it arrives: it is refused as soon
// as it passes the ceiling, holding no more than the decoder's window meanwhile.
TEST_F(WeightStore, GzipBombStopsAtTheCeilingInBoundedMemory) {
  constexpr uint64_t kCeiling = 64ull << 20, kBomb = 256ull << 20;
  const quorin::zlib::Producer zeros = [](uint64_t, uint64_t len, uint8_t* dst) { std::memset(dst, 0, len); };
  quorin::zlib::Options o;
  o.level = 9;
  quorin::zlib::Buffer bomb;
  ASSERT_TRUE(quorin::zlib::compress_mt(nullptr, &zeros, kBomb, bomb, o, quorin::zlib::Format::gzip));
  write_file(server_ / "w.mnn.gz", std::string(reinterpret_cast<const char*>(bomb.data), bomb.size));
  ScopedEnv m("KORVEX_MAX_MODEL_BYTES", std::to_string(kCeiling).c_str());
  const test_support::ChildRun r = test_support::run_in_child([] { return failure_of("w.mnn"); });
  EXPECT_NE(r.result.find("\n  gzip decode failed (output exceeds " + std::to_string(kCeiling) + " bytes)\n"),
            std::string::npos)
      << r.result;
  EXPECT_GE(r.peak_growth_kb, 0);
  EXPECT_LT(r.peak_growth_kb, 16 * 1024) << "peak growth in KiB";
  EXPECT_EQ(cache_listing(), "");
}

// A good gzip whose unpacked model cannot be written to the cache is reported as that
// failure, and the plain file, which could not be stored either, is not fetched.
TEST_F(WeightStore, StorageFailureAfterAGoodGzipEndsTheLookup) {
  write_file(root_ / "model.gz", gzip_member(root_ / "m", model_bytes()));
  install_fake_curl("cat '" + (root_ / "model.gz").string() + "'");
  const test_support::ChildRun r = test_support::run_in_child([] {
    // Files of this process end at 4 KiB; curl gets a limit of its own.
    struct rlimit lim {};
    getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &lim);
    return failure_of("w.mnn");
  });
  EXPECT_EQ(r.result, "could not find or fetch model: w.mnn\n  looked in: " + variant_dir().string() +
                          "\n  tried URL: file://" + server_.string() + "/w.mnn.gz\n  failed to write " +
                          (variant_dir() / "w.mnn").string() + ": " + std::strerror(EFBIG) +
                          "\npoint KORVEX_CACHE_DIR at a writable folder with room for the model, or pre-place "
                          "the file at the cache path.");
  const std::string log = slurp(root_ / "curl.log");
  EXPECT_NE(log.find("w.mnn.gz.part-"), std::string::npos) << log;
  EXPECT_EQ(log.find("w.mnn.part-"), std::string::npos) << log;
  EXPECT_EQ(cache_listing(), "");
}

// curl's timeout (either limit) ends the lookup: the plain file is not asked for.
TEST_F(WeightStore, TimedOutDownloadIsNotRetried) {
  install_fake_curl("exit 28");
  ScopedEnv u("KORVEX_WEIGHTS_BASE_URL", "https://bob:pw@weights.example/f=");
  EXPECT_EQ(failure_of("w.mnn"),
            "could not find or fetch model: w.mnn\n  looked in: " + variant_dir().string() +
                "\n  tried URL: https://***@weights.example/f=w.mnn.gz"
                "\n  https://***@weights.example/f=w.mnn.gz timed out: no connection within 30 s, or less "
                "than 1024 bytes/s for 60 s\ncheck the network and KORVEX_WEIGHTS_BASE_URL, or pre-place the "
                "file at the cache path.");
  EXPECT_EQ(slurp(root_ / "curl.cfg"), "url = \"https://bob:pw@weights.example/f=w.mnn.gz\"\n");
  EXPECT_EQ(cache_listing(), "");
}

TEST_F(WeightStore, InterruptedCurlEndsKorvexBySameSignal) {
  install_fake_curl("printf 'partial'; kill -INT $$");
  EXPECT_EXIT(resolve_model_path("w.mnn", false, WeightVariant::mnn_n3d),
              ::testing::KilledBySignal(SIGINT), "");
  EXPECT_EQ(cache_listing(), "");
  // Only the first download ran.
  std::string log = slurp(root_ / "curl.log");
  EXPECT_NE(log.find("w.mnn.gz.part-"), std::string::npos) << log;
  EXPECT_EQ(log.find("w.mnn.part-"), std::string::npos) << log;
}

// The parent pid of a process, from /proc, or 0.
pid_t parent_of(const std::string& pid) {
  const std::string stat = slurp("/proc/" + pid + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  return static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
}

// The curl started by `parent`, waited for up to 20 s; 0 when none appeared.
pid_t wait_for_curl(pid_t parent) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (parent_of(pid) == parent && slurp("/proc/" + pid + "/comm") == "curl\n") return std::stoi(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

bool any_cmdline_holds(const std::string& secret) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    if (e.path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
    if (slurp(e.path() / "cmdline").find(secret) != std::string::npos) return true;
  }
  return false;
}

bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// A download from a loopback server that accepts and never answers: while curl
// waits, no process's arguments hold the password, and a signal to korvex ends
// korvex and curl with nothing left in the cache.
TEST_F(WeightStore, SignalsDuringADownload) {
  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(server, 16), 0);
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string secret = "pw-" + std::to_string(getpid()) + "-s3cret";
  ScopedEnv u("KORVEX_WEIGHTS_BASE_URL",
              ("http://alice:" + secret + "@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/").c_str());
  ScopedEnv p1("NO_PROXY", "*"), p2("no_proxy", "*");

  for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    std::fflush(nullptr);
    const pid_t korvex = fork();
    if (korvex == 0) {
      resolve_model_path("w.mnn", false, WeightVariant::mnn_n3d);
      _exit(0);
    }
    const pid_t curl = wait_for_curl(korvex);
    ASSERT_NE(curl, 0) << "no curl started";
    EXPECT_FALSE(any_cmdline_holds(secret));
    kill(korvex, sig);
    int st = 0;
    waitpid(korvex, &st, 0);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << st;
    // After SIGKILL curl ends by its parent-death signal, soon after.
    for (int i = 0; i < 500 && !gone(curl); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone(curl));
    if (sig == SIGKILL) {
      // What a killed download leaves is swept when the cache is next used.
      const std::string part = velor::io::part_name((variant_dir() / "w.mnn.gz").string());
      const std::string left = part.substr(0, part.rfind('-') + 1) + std::to_string(korvex);
      write_file(left, "partial");
      write_file(variant_dir() / "w.mnn", "cached");
      resolve_model_path("w.mnn", false, WeightVariant::mnn_n3d);
    }
    EXPECT_EQ(cache_listing(), sig == SIGKILL ? "w.mnn;" : "");
  }
  close(server);
}

}  // namespace
