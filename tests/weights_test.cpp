// Weight store: cache lookup, curl downloads from a local file:// server, gzip unpacking and fall-backs.
#include "app/weights.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/velor_log.h"
#include "test_support.hpp"

namespace fs = std::filesystem;
using velor::WeightVariant;
using velor::resolve_model_path;

namespace {

using test_support::capture_stderr;
using test_support::ScopedEnv;

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// gzip member of text, made by the gzip tool.
std::string gzip_member(const fs::path& scratch, const std::string& text) {
  write_file(scratch, text);
  std::string cmd = "gzip -n -f '" + scratch.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::string gz = read_file(scratch.string() + ".gz");
  fs::remove(scratch.string() + ".gz");
  return gz;
}

// A scratch folder with a "server" folder served as file:// and a weight cache.
class WeightStore : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("korvex_weights_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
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
    fs::remove_all(root_);
  }
  fs::path variant_dir() const { return cache_ / "mnn_n3d"; }
  // Every entry of the cache folder, for checks that nothing partial stays behind.
  std::string cache_listing() const {
    std::string s;
    if (!fs::exists(variant_dir())) return s;
    for (const auto& e : fs::directory_iterator(variant_dir())) s += e.path().filename().string() + ";";
    return s;
  }
  // Puts a fake curl first on PATH; it logs its arguments and acts by FAKE_CURL_MODE.
  void install_fake_curl(const std::string& body) {
    fs::path bin = root_ / "bin";
    fs::create_directories(bin);
    write_file(bin / "curl",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (root_ / "curl.log").string() +
                   "'\nwhile [ $# -gt 2 ]; do shift; done\nout=\"$1\"\n" + body + "\n");
    fs::permissions(bin / "curl", fs::perms::owner_all);
    path_env_ = std::make_unique<ScopedEnv>(
        "PATH", (bin.string() + ":" + std::string(std::getenv("PATH"))).c_str());
  }

  fs::path root_, server_, cache_;
  std::unique_ptr<ScopedEnv> cache_env_, url_env_, path_env_;
};

TEST(WeightsText, QuoteEncodeMask) {
  using namespace velor::weights_detail;
  EXPECT_EQ(quote("a b"), "'a b'");
  EXPECT_EQ(quote("it's"), "'it'\\''s'");
  EXPECT_EQ(quote(""), "''");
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
              {"https://host/a@b?x=@", "https://host/a@b?x=@"},
              {"file:///srv/w/", "file:///srv/w/"},
              {"https://u:p@host", "https://***@host"},
              {"no-scheme@host", "no-scheme@host"}};
  for (const auto& c : mask) EXPECT_EQ(mask_userinfo(c.in), c.want) << c.in;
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

TEST_F(WeightStore, CachedFileIsFoundByFileName) {
  write_file(variant_dir() / "fold_0_fp32.mnn", "cached");
  std::string log = capture_stderr([&] {
    EXPECT_EQ(resolve_model_path("models/fold_0_fp32.mnn", false, WeightVariant::mnn_n3d),
              (variant_dir() / "fold_0_fp32.mnn").string());
  });
  EXPECT_NE(log.find("cached: " + (variant_dir() / "fold_0_fp32.mnn").string()), std::string::npos);
  // dynshape has no sub-folder.
  write_file(cache_ / "d.mnn", "d");
  EXPECT_EQ(resolve_model_path("d.mnn", false, WeightVariant::dynshape), (cache_ / "d.mnn").string());
}

TEST_F(WeightStore, GzipDownloadWithSeveralMembersIsUnpacked) {
  write_file(server_ / "fold_0_fp32.mnn.gz",
             gzip_member(root_ / "a", "first member ") + gzip_member(root_ / "b", "second member"));
  std::string got;
  std::string log = capture_stderr(
      [&] { got = resolve_model_path("fold_0_fp32.mnn", false, WeightVariant::mnn_n3d); });
  EXPECT_EQ(got, (variant_dir() / "fold_0_fp32.mnn").string());
  EXPECT_EQ(read_file(got), "first member second member");
  EXPECT_EQ(cache_listing(), "fold_0_fp32.mnn;");
  EXPECT_NE(log.find("decompressed fold_0_fp32.mnn ("), std::string::npos) << log;
}

TEST_F(WeightStore, PlainDownloadWhenGzipIsMissingOrCorrupt) {
  write_file(server_ / "plain.mnn", "plain weights");
  write_file(server_ / "bad.mnn", "bad's plain weights");
  write_file(server_ / "bad.mnn.gz", std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03garbage-garbage", 25));
  EXPECT_EQ(read_file(resolve_model_path("plain.mnn", false, WeightVariant::mnn_n3d)),
            "plain weights");
  std::string got;
  std::string log =
      capture_stderr([&] { got = resolve_model_path("bad.mnn", false, WeightVariant::mnn_n3d); });
  EXPECT_EQ(read_file(got), "bad's plain weights");
  EXPECT_NE(log.find("gzip decode failed: "), std::string::npos) << log;
  EXPECT_EQ(cache_listing().find(".gz"), std::string::npos) << cache_listing();
}

TEST_F(WeightStore, BothDownloadsMissingGivesFullMessage) {
  std::string base = "file://" + server_.string() + "/";
  try {
    resolve_model_path("sub/none.mnn", false, WeightVariant::mnn_n3d);
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "could not find or fetch model: sub/none.mnn\n  looked in: " + variant_dir().string() +
                  "\n  tried URL: " + base + "none.mnn.gz\n  also tried: " + base +
                  "none.mnn\nensure `curl` is on PATH, or pre-place the file at the cache path.");
  }
  EXPECT_EQ(cache_listing(), "");
}

TEST_F(WeightStore, CachePathWithQuoteAndEncodedNames) {
  fs::path odd = root_ / "it's cache";
  ScopedEnv c("KORVEX_CACHE_DIR", odd.c_str());
  // Without encoding '#' would cut the URL and '&' would split the query.
  const std::string name = "fold 1&x#y%.mnn";
  write_file(server_ / name, "odd weights");
  std::string got = resolve_model_path(name, false, WeightVariant::mnn_n3d);
  EXPECT_EQ(got, (odd / "mnn_n3d" / name).string());
  EXPECT_EQ(read_file(got), "odd weights");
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

TEST_F(WeightStore, CredentialsAreNeverPrinted) {
  install_fake_curl("exit 22");
  ScopedEnv u("KORVEX_WEIGHTS_BASE_URL", "https://alice:s3cret@weights.example/get?file=");
  std::string msg;
  std::string log = capture_stderr([&] {
    try {
      resolve_model_path("w.mnn", false, WeightVariant::mnn_n3d);
    } catch (const std::runtime_error& e) {
      msg = e.what();
    }
  });
  EXPECT_NE(msg.find("tried URL: https://***@weights.example/get?file=w.mnn.gz"), std::string::npos)
      << msg;
  EXPECT_EQ(msg.find("s3cret"), std::string::npos);
  EXPECT_NE(log.find("fetching https://***@weights.example"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  // curl itself still gets the full address.
  EXPECT_NE(read_file(root_ / "curl.log").find("alice:s3cret@"), std::string::npos);
}

TEST_F(WeightStore, CurlCommandLineFollowsProgressFlag) {
  install_fake_curl("printf 'w' > \"$out\"");
  resolve_model_path("p.mnn", true, WeightVariant::mnn_n3d);
  resolve_model_path("q.mnn", false, WeightVariant::mnn_n3d);
  std::string log = read_file(root_ / "curl.log");
  std::string base = "file://" + server_.string() + "/";
  // p: the .gz is fetched and fails to unpack, then the plain file; q is the same with -s.
  EXPECT_EQ(log.rfind("-fL\n-#\n-o\n", 0), 0u) << log;
  EXPECT_NE(log.find(base + "p.mnn.gz\n-fL\n-#\n-o\n"), std::string::npos) << log;
  EXPECT_NE(log.find(base + "p.mnn\n-fL\n-s\n-o\n"), std::string::npos) << log;
  EXPECT_EQ(read_file(variant_dir() / "q.mnn"), "w");
}

// Truncated, empty or interrupted downloads never become the cached weight file.
TEST_F(WeightStore, FailedDownloadsLeaveNoCacheFile) {
  struct {
    const char* body;
  } cases[] = {{"printf 'partial' > \"$out\"; exit 18"}, {": > \"$out\"; exit 0"}};
  for (const auto& c : cases) {
    install_fake_curl(c.body);
    EXPECT_THROW(resolve_model_path("w.mnn", false, WeightVariant::mnn_n3d), std::runtime_error)
        << c.body;
    EXPECT_EQ(cache_listing(), "") << c.body;
  }
}

TEST_F(WeightStore, InterruptedCurlEndsKorvexBySameSignal) {
  install_fake_curl("printf 'partial' > \"$out\"; kill -INT $$");
  EXPECT_EXIT(resolve_model_path("w.mnn", false, WeightVariant::mnn_n3d),
              ::testing::KilledBySignal(SIGINT), "");
  EXPECT_EQ(cache_listing(), "");
  // Only the first download ran.
  std::string log = read_file(root_ / "curl.log");
  EXPECT_NE(log.find("w.mnn.gz\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("w.mnn\n"), std::string::npos) << log;
}

}  // namespace
