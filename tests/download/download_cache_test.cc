/*
 * Tests DownloadCache, which keeps one folder per target, manifest snapshot and package, holding a
 * partial download, a JSON record of the artifact identity and the server's entity tag, and a
 * verified payload. The tests follow the call order the cache expects. Construction touches no
 * disk. Prepare reconciles record, partial and payload, and returns true once a verified payload
 * is there. Accept checks a response's status, range, length, encoding and tag before any body
 * byte. Write appends within the declared size, and Verify checks size and SHA-256 before renaming
 * the partial to the payload. The fixture shares a scratch folder, a preflight for one 100-byte
 * artifact and a cancel flag across cache instances, so a new instance plays the next run reading
 * what the last one left on disk. Other tests cover the record parser, the strong-tag rule,
 * refusal of links and special files, folder flushes, and records and partials left by a child
 * process killed with SIGKILL.
 */
#include "download/download_cache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/preflight_error.h"
#include "download/cache_fixture.h"
#include "net/vendor_server_process.h"
#include "primitives/path_identity.h"
#include "primitives/sha256.h"
#include "support/child_process.h"
#include "support/folder_flushes.h"
#include "support/test_helpers.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ArtifactBytes;
using test::ArtifactUrl;
using test::RaisedError;
using test::ReadFile;
using test::WriteFile;

// Size of the artifact in every preflight built by the fixture; ranges are derived from it, so a
// resume from 10 covers bytes 10-99 of 100.
constexpr std::uint64_t kSize = 100;
// A strong entity tag with its quotes; the cache and the record compare tags byte for byte, quotes
// included.
const std::string kTag = "\"v1\"";

// Uses lstat, so a symlink at the path reports the link's own size, not its target's; throws when
// the path is missing, so a check never passes against an absent file.
std::uint64_t FileSize(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) throw std::runtime_error("no " + path.native());
  return static_cast<std::uint64_t>(status.st_size);
}

// Uses symlink_status with an error_code, so a dangling link still counts as present and a missing
// path yields false instead of throwing.
bool Present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// A 200 answer for the whole artifact: no Content-Range, Content-Length equal to kSize, no content
// encoding.
DownloadResponse FullAnswer(const std::string& etag = kTag) {
  return DownloadResponse{200, ArtifactUrl("1.4.0"), "", std::to_string(kSize), etag, ""};
}

// A 206 answer from `from` to the last byte; for from = 10 it carries "bytes 10-99/100" and
// Content-Length "90", the form Accept wants when 10 bytes are cached.
DownloadResponse RangeAnswer(std::uint64_t from, const std::string& etag = kTag) {
  return DownloadResponse{206,
                          ArtifactUrl("1.4.0"),
                          "bytes " + std::to_string(from) + "-" + std::to_string(kSize - 1) + "/" +
                              std::to_string(kSize),
                          std::to_string(kSize - from),
                          etag,
                          ""};
}

// Each test gets a fresh scratch folder with the cache root and the target inside it; the target
// name holds non-ASCII characters, so the key derivation and paths are exercised with them.
class DownloadCacheTest : public testing::Test {
 protected:
  DownloadCacheTest()
      : root_(scratch_ / "cache"),
        target_(scratch_ / "Applications" / "Velmora企业版.app"),
        preflight_(test::MakePreflight(root_, target_, "1.4.0", kSize)) {}

  // Builds a new cache for file index 0 on every call; tests replace the pointer to play a later
  // run that sees only what is on disk.
  std::unique_ptr<DownloadCache> Cache() { return std::make_unique<DownloadCache>(preflight_, 0); }

  // Leaves the first `count` bytes of the artifact in the partial file, with `etag` stored
  // in the record as the server's tag of those bytes.
  void PlantPartial(std::uint64_t count, const std::string& etag) {
    auto cache = Cache();
    // Prepare creates the folders and a record; Close then releases the partial so the file can be
    // rewritten behind the cache's back.
    ASSERT_FALSE(cache->Prepare(cancel_));
    cache->Close();
    WriteFile(cache->partial_path(), ArtifactBytes(0, count));
    // The record carries the cache's own identity, so a later Prepare treats the planted bytes as
    // belonging to this artifact and judges them only by the tag.
    WriteCacheRecord(cache->record_path(), CacheRecord{cache->identity(), etag, target_.string()});
  }

  // Sends artifact bytes [begin, end) as one Write call, so begin == end passes an empty chunk.
  void Append(DownloadCache& cache, std::uint64_t begin, std::uint64_t end) {
    const std::string bytes = ArtifactBytes(begin, end);
    cache.Write(bytes.data(), bytes.size());
  }

  // Declared before root_ and target_ because members are built in declaration order and the
  // constructor derives both paths from it.
  test::ScratchFolder scratch_;
  fs::path root_;
  fs::path target_;
  PreflightResult preflight_;
  // Passed to Prepare and Verify; tests set it from a progress callback to cancel in the middle of
  // a call.
  std::atomic<bool> cancel_{false};
};

TEST_F(DownloadCacheTest, KeysTheLayoutByTargetReleaseAndPackage) {
  // The layout key chains digests: the target's lock identity and the manifest text each hashed,
  // then joined with platform and arch by newlines and hashed again, so a change to any one moves
  // the whole folder.
  const std::string target = Sha256(TargetLockIdentity(target_));
  const std::string snapshot = Sha256(preflight_.manifest_text);
  const std::string key = Sha256(target + "\n" + snapshot + "\nmacos\narm64");
  const fs::path directory = root_ / "downloads-v1" / key;

  const auto cache = Cache();
  EXPECT_EQ(cache->partial_path(), directory / "partials" / "0");
  EXPECT_EQ(cache->record_path(), directory / "records" / "0.json");
  EXPECT_EQ(cache->payload_path(), directory / "payload" / "Velmora-1.4.0.dmg");
  EXPECT_EQ(cache->target_path(), target_);
  // The identity is compact JSON with sorted keys; a stored record must match this text exactly
  // for its bytes to be reused.
  EXPECT_EQ(cache->identity(),
            R"({"arch":"arm64","bytes":100,"format":"dmg","name":"Velmora-1.4.0.dmg",)"
            R"("platform":"macos","role":"image","schema":1,"sha256":")" +
                Sha256(ArtifactBytes(0, kSize)) + R"(","snapshot":")" + snapshot +
                R"(","target":")" + target +
                R"(","url":"https://downloads.kestrana.com/releases/1.4.0/Velmora-1.4.0.dmg",)"
                R"("version":"1.4.0"})");
  EXPECT_EQ(cache->written(), 0u);
  EXPECT_FALSE(Present(root_)) << "constructing a cache touches nothing on disk";

  // The same folder written in another case is the same target, so the same snapshot.
  PreflightResult upper = preflight_;
  upper.inspection.target = scratch_ / "Applications" / "VELMORA企业版.APP";
  EXPECT_EQ(DownloadCache(upper, 0).partial_path(), cache->partial_path());
  // Another manifest text (even one byte) or package is another snapshot.
  PreflightResult other = preflight_;
  other.manifest_text += " ";
  EXPECT_NE(DownloadCache(other, 0).partial_path(), cache->partial_path());
  other = preflight_;
  other.package.arch = "x86_64";
  EXPECT_NE(DownloadCache(other, 0).partial_path(), cache->partial_path());

  // The package holds one file, so index 1 is out of range and construction throws.
  EXPECT_THROW(DownloadCache(preflight_, 1), std::out_of_range);
  PreflightResult escaping = preflight_;
  // A name with parent segments would place the payload outside its folder, so construction
  // refuses it with the manifest-invalid code.
  escaping.package.files[0].name = "../../Velmora.dmg";
  EXPECT_EQ(RaisedError([&] { DownloadCache(escaping, 0); }).code(), "manifest-invalid");
}

TEST_F(DownloadCacheTest, DownloadsVerifiesAndThenReusesThePayload) {
  auto cache = Cache();
  // Nothing exists yet, so nothing counts as reusable.
  EXPECT_EQ(cache->ReusableBytes(), 0u);
  // Prepare returns false when no verified payload exists; it saves a record with an empty tag,
  // the cache's identity and the target path.
  ASSERT_FALSE(cache->Prepare(cancel_));
  EXPECT_EQ(cache->written(), 0u);
  std::optional<CacheRecord> record = ReadCacheRecord(cache->record_path());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->identity, cache->identity());
  EXPECT_EQ(record->etag, "");
  EXPECT_EQ(record->target_path, target_.string());
  // The record is compact JSON with sorted keys; the identity is stored as a JSON string, hence
  // the dump of that string inside the expected text.
  EXPECT_EQ(ReadFile(cache->record_path()), R"({"etag":"","identity":)" +
                                                nlohmann::json(cache->identity()).dump() +
                                                R"(,"target_path":")" + target_.string() + "\"}");

  // Accept saves the response's strong tag to the record before any body byte is written.
  cache->Accept(FullAnswer(), ArtifactUrl("1.4.0"));
  EXPECT_EQ(ReadCacheRecord(cache->record_path())->etag, kTag);
  Append(*cache, 0, 40);
  Append(*cache, 40, 99);
  // While incomplete, ReusableBytes is the partial's length, 99 of 100 here.
  EXPECT_EQ(cache->ReusableBytes(), 99u);
  Append(*cache, 99, 100);
  // Verify returns the verified size and renames the partial to the payload path, so no partial
  // remains.
  EXPECT_EQ(cache->Verify(cancel_), kSize);
  EXPECT_EQ(ReadFile(cache->payload_path()), ArtifactBytes(0, kSize));
  EXPECT_FALSE(Present(cache->partial_path()));
  cache->Close();  // closing a closed cache does nothing

  std::vector<std::uint64_t> progress;
  // A new instance finds the payload: ReusableBytes counts its full size, Prepare returns true and
  // reports progress once with that size.
  cache = Cache();
  cache->progress = [&](std::uint64_t total) { progress.push_back(total); };
  EXPECT_EQ(cache->ReusableBytes(), kSize);
  EXPECT_TRUE(cache->Prepare(cancel_));
  EXPECT_EQ(cache->written(), kSize);
  EXPECT_EQ(progress, std::vector<std::uint64_t>{kSize});
}

TEST(StrongEntityTag, AcceptsOnlyTheQuotedStrongForm) {
  // The rule the table pins down is that the tag must be quoted and at most 1024 bytes long with
  // its quotes (1022 inner bytes pass, 1023 fail). No W/ prefix is allowed, and each inner byte
  // must be visible ASCII other than a quote, or any byte from 0x80 up. Space, tab, DEL, an inner
  // quote and a missing closing quote all fail, while two quotes with nothing between them pass.
  const std::pair<std::string, bool> cases[] = {
      {"\"\"", true},
      {"\"abc-123\"", true},
      // Any byte from 0x80 up, whether the whole is UTF-8 or not.
      {"\"\xe4\xb8\xad\x21\x7e\"", true},
      {"\"\xff\x21\x7e\"", true},
      {"\"a\xe9\"", true},
      {"\"\xc0\xaf\"", true},
      {"\"" + std::string(1022, 'x') + "\"", true},
      {"\"" + std::string(1023, 'x') + "\"", false},
      {"W/\"abc\"", false},
      {"\"", false},
      {"", false},
      {"abc", false},
      {"\"a b\"", false},
      {"\"a\"b\"", false},
      {"\"a\x7f\"", false},
      {"\"a\tb\"", false},
      {"\"abc", false},
  };
  for (const auto& [tag, strong] : cases) EXPECT_EQ(StrongEntityTag(tag), strong) << tag;
}

TEST_F(DownloadCacheTest, ResumesOnlyWithAStrongEtag) {
  // Each tag stored in the record, with the number of planted bytes Prepare should keep: only
  // strong tags keep the 10 bytes.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {kTag, 10},      {"\"" + std::string(1022, 'x') + "\"", 10}, {"", 0},
      {"W/\"v1\"", 0}, {"\"" + std::string(1023, 'x') + "\"", 0},
  };
  for (const auto& [etag, resume] : cases) {
    // Every pass plants 10 bytes under its own tag; Reset at the end discards them before the next
    // plant.
    PlantPartial(10, etag);
    auto cache = Cache();
    EXPECT_EQ(cache->ReusableBytes(), resume) << etag;
    ASSERT_FALSE(cache->Prepare(cancel_));
    EXPECT_EQ(cache->written(), resume) << etag;
    EXPECT_EQ(cache->etag(), resume ? etag : "") << etag;
    // Without a usable tag, Prepare truncates the partial to zero rather than leaving stale bytes
    // behind.
    EXPECT_EQ(FileSize(cache->partial_path()), resume) << etag;
    cache->Reset();
  }

  // The resumed request must be answered from the same offset by the same entity.
  PlantPartial(10, kTag);
  auto cache = Cache();
  ASSERT_FALSE(cache->Prepare(cancel_));
  // Ten bytes are cached, so a range starting at 11 has the wrong offset and is refused as
  // download-range.
  EXPECT_EQ(RaisedError([&] { cache->Accept(RangeAnswer(11), ArtifactUrl("1.4.0")); }).code(),
            "download-range");
  // The right offset but a tag other than the stored "v1" is refused as download-identity.
  EXPECT_EQ(
      RaisedError([&] { cache->Accept(RangeAnswer(10, "\"v2\""), ArtifactUrl("1.4.0")); }).code(),
      "download-identity");
  // Neither refusal changed the cache, so the matching answer is still accepted and the rest
  // completes the artifact.
  cache->Accept(RangeAnswer(10), ArtifactUrl("1.4.0"));
  Append(*cache, 10, kSize);
  EXPECT_EQ(cache->Verify(cancel_), kSize);
}

TEST_F(DownloadCacheTest, AWeakOrOversizedResponseTagIsStoredAsNoTag) {
  // Both tags are rejected by StrongEntityTag: one is weak, the other is one byte over the length
  // limit.
  for (const std::string& etag : {std::string("W/\"v1\""), "\"" + std::string(1023, 'x') + "\""}) {
    auto cache = Cache();
    ASSERT_FALSE(cache->Prepare(cancel_));
    cache->Accept(FullAnswer(etag), ArtifactUrl("1.4.0"));
    // The tag is blanked both in memory and in the record, so these 10 bytes can never be resumed.
    EXPECT_EQ(cache->etag(), "");
    EXPECT_EQ(ReadCacheRecord(cache->record_path())->etag, "");
    Append(*cache, 0, 10);
    cache->Close();
    // After the interruption nothing can be resumed.
    cache = Cache();
    EXPECT_EQ(cache->ReusableBytes(), 0u);
    ASSERT_FALSE(cache->Prepare(cancel_));
    EXPECT_EQ(cache->written(), 0u);
    // Prepare found bytes with no tag and truncated the partial.
    EXPECT_EQ(FileSize(cache->partial_path()), 0u);
  }
}

// A strong tag that is no UTF-8 (the byte 0xE9) is kept with its bytes and sent back as it
// came: the server confirms the resumed range.
TEST_F(DownloadCacheTest, AServerTagThatIsNoUtf8ResumesWithItsBytes) {
  // Writes a release folder holding one kSize artifact and starts a local server process over it;
  // the fault rule applies to every path and changes the form of the tags it sends.
  const fs::path release = scratch_ / "release";
  test::WriteRelease(release, "1.4.0", {{test::ArtifactName("1.4.0"), kSize}});
  test::VendorServerProcess server(release, {"--allow-unsigned"});
  server.SetFaults({{{"path", "*"}, {"etag", "not-utf8"}}});
  const std::string url = server.Url("/installer/releases/1.4.0/" + test::ArtifactName("1.4.0"));
  // Points the preflight at the local server and at the real file's digest, so Verify can succeed.
  preflight_.package.files[0].url = url;
  preflight_.package.files[0].sha256 = Sha256(ReadFile(release / test::ArtifactName("1.4.0")));

  // A plain GET yields the full body and the tag; the cache gets only its headers and the first 50
  // bytes.
  const test::HttpReply reply = test::Fetch("GET", url);
  ASSERT_EQ(reply.status, 200);
  const std::string tag = reply.headers.at("etag");
  // Confirms the fault took effect before the rest relies on it.
  ASSERT_NE(tag.find('\xe9'), std::string::npos);
  auto cache = Cache();
  ASSERT_FALSE(cache->Prepare(cancel_));
  cache->Accept(DownloadResponse{200, url, "", reply.headers.at("content-length"), tag, ""}, url);
  EXPECT_EQ(ReadCacheRecord(cache->record_path())->etag, tag);
  // Writing 50 bytes and closing plays an interrupted download.
  cache->Write(reply.body.data(), 50);
  cache->Close();

  cache = Cache();
  EXPECT_EQ(cache->ReusableBytes(), 50u);
  ASSERT_FALSE(cache->Prepare(cancel_));
  ASSERT_EQ(cache->written(), 50u);
  ASSERT_EQ(cache->etag(), tag);
  // The resumed request sends the tag as read back from the record, so a 206 shows its bytes came
  // through the JSON round trip unchanged.
  const test::HttpReply rest =
      test::Fetch("GET", url, {"Range: bytes=50-", "If-Match: " + cache->etag()});
  ASSERT_EQ(rest.status, 206) << "the server did not recognise its tag";
  cache->Accept(DownloadResponse{206, url, rest.headers.at("content-range"),
                                 rest.headers.at("content-length"), rest.headers.at("etag"), ""},
                url);
  cache->Write(rest.body.data(), rest.body.size());
  EXPECT_EQ(cache->Verify(cancel_), kSize);
}

// The record is JSON text: a tag's bytes from 0x80 up are kept one character each, and a
// record whose tag holds a character no byte gives is not one of ours.
TEST_F(DownloadCacheTest, RecordKeepsEveryByteOfTheTag) {
  const fs::path record = scratch_ / "record.json";
  const std::string tag = "\"\x80\xc3\xa9\xe9\xff~\"";
  WriteCacheRecord(record, CacheRecord{"id", tag, std::nullopt});
  // Each byte becomes the character with the same value, so the two-byte sequence C3 A9 turns into
  // two characters, U+00C3 and U+00A9, not one.
  EXPECT_EQ(nlohmann::json::parse(ReadFile(record))["etag"], "\"\u0080\u00c3\u00a9\u00e9\u00ff~\"");
  const std::optional<CacheRecord> read = ReadCacheRecord(record);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->etag, tag);

  // U+4E2D is above 0xFF and maps to no single byte, so the record is refused as a whole.
  WriteFile(record, R"({"etag":"\"\u4e2d\"","identity":"id"})");
  EXPECT_FALSE(ReadCacheRecord(record).has_value());
}

// One response checked against a cache holding `cached` bytes of a 100-byte artifact under
// the tag "v1".
struct AcceptCase {
  const char* name;
  // Bytes planted under kTag before Accept is called.
  std::uint64_t cached;
  DownloadResponse response;
  const char* code;  // "" when the response is accepted
  // Expected what() text, checked only when code is not empty.
  const char* message;
  // Expected retryable() flag of the refusal.
  bool retryable;
};

// Copies a response with a new status, range and length; an empty string stands for an absent
// header.
DownloadResponse With(DownloadResponse response, int status, std::string range = "",
                      std::string length = "") {
  response.status = status;
  response.content_range = std::move(range);
  response.content_length = std::move(length);
  return response;
}

// A full answer that differs only in status, so each status row tests the status alone.
DownloadResponse Status(int status) { return With(FullAnswer(), status); }

// Texts compared exactly with what(), shared by several rows below.
const char* const kRangeStart = "服务器返回的断点起始位置不匹配。";
const char* const kRangeEnd = "服务器返回的断点结束位置或总大小不匹配。";
const char* const kBadNumber = "服务器返回了无效的范围或长度。";
const char* const kOldRange = "服务器拒绝了旧断点，需重新下载。";
const char* const kMissing =
    "发布服务器缺少此版本的安装文件。请点击重试刷新版本，仍缺失时请联系技术支持。";
const char* const kLimited = "下载服务当前繁忙，请稍后重试。";
const char* const kHttp = "下载安装包失败，请检查网络后重试。";
const char* const kRedirect = "下载地址发生重定向，已拒绝。";

std::vector<AcceptCase> AcceptCases() {
  const DownloadResponse range = RangeAnswer(10);
  DownloadResponse moved = FullAnswer();
  // The final URL differs from the requested one by an added query, which Accept refuses as a
  // redirect.
  moved.url = ArtifactUrl("1.4.0") + "?mirror=2";
  DownloadResponse gzip = FullAnswer();
  gzip.content_encoding = "gzip";
  DownloadResponse identity = FullAnswer();
  identity.content_encoding = "identity";
  DownloadResponse capital = FullAnswer();
  // Encoding names are compared exactly: "identity" passes and "Identity" is refused.
  capital.content_encoding = "Identity";
  DownloadResponse other_tag = range;
  other_tag.etag = "\"v2\"";
  DownloadResponse no_tag = range;
  no_tag.etag = "";
  // A range from 0 without a tag: nothing is cached, so there is no tag to match and the answer is
  // accepted.
  DownloadResponse fresh_range = RangeAnswer(0, "");
  // Numbers are parsed strictly. Leading zeros in the end, total and length are accepted ("0099",
  // "00100", "090"), but a padded start "010" fails as a start mismatch. Signs, spaces, an
  // exponent, an empty end, "*" and values past 18446744073709551615 are bad numbers, while that
  // largest value itself parses and fails as a wrong end. By status, 3xx means redirect, 401 auth,
  // 403 forbidden, 404 and 410 missing, 407 proxy, 412 and 416 old range, 514 and 566 limited, and
  // any other status an HTTP error. 201, 204 and 400 are not retryable, while 0, 408, 429 and 5xx
  // are.
  return {
      {"range", 10, range, "", "", false},
      {"range_leading_zeros", 10, With(range, 206, "bytes 10-0099/00100", "090"), "", "", false},
      {"range_without_length", 10, With(range, 206, "bytes 10-99/100"), "", "", false},
      {"range_from_zero_needs_no_tag", 0, fresh_range, "", "", false},
      {"full", 10, FullAnswer(), "", "", false},
      {"full_without_length", 10, With(FullAnswer(), 200), "", "", false},
      {"identity_encoding", 0, identity, "", "", false},
      {"moved", 10, moved, "download-redirect", "下载地址发生变化，已拒绝。", false},
      {"gzip", 10, gzip, "download-encoding", "下载响应使用了不允许的内容编码。", false},
      {"capital_identity", 10, capital, "download-encoding", "下载响应使用了不允许的内容编码。",
       false},
      {"full_with_range", 0, With(FullAnswer(), 200, "bytes 0-99/100", "100"), "download-range",
       "完整响应包含意外的范围。", true},
      {"full_wrong_length", 0, With(FullAnswer(), 200, "", "99"), "download-size",
       "服务器文件大小与版本清单不一致。", true},
      {"full_bad_length", 0, With(FullAnswer(), 200, "", "1e2"), "download-range", kBadNumber,
       true},
      {"range_later_start", 10, With(range, 206, "bytes 11-99/100", "89"), "download-range",
       kRangeStart, true},
      {"range_padded_start", 10, With(range, 206, "bytes 010-99/100", "90"), "download-range",
       kRangeStart, true},
      {"range_from_zero_while_cached", 10, With(range, 206, "bytes 0-99/100", "100"),
       "download-range", kRangeStart, true},
      {"range_no_unit", 10, With(range, 206, "10-99/100", "90"), "download-range", kRangeStart,
       true},
      {"range_short_end", 10, With(range, 206, "bytes 10-98/100", "89"), "download-range",
       kRangeEnd, true},
      {"range_unknown_total", 10, With(range, 206, "bytes 10-99/*", "90"), "download-range",
       kBadNumber, true},
      {"range_other_total", 10, With(range, 206, "bytes 10-99/101", "90"), "download-range",
       kRangeEnd, true},
      {"range_without_total", 10, With(range, 206, "bytes 10-99", "90"), "download-range",
       kRangeEnd, true},
      {"range_short_length", 10, With(range, 206, "bytes 10-99/100", "89"), "download-range",
       kRangeEnd, true},
      {"range_largest_end", 10, With(range, 206, "bytes 10-18446744073709551615/100", "90"),
       "download-range", kRangeEnd, true},
      {"range_overflowing_end", 10, With(range, 206, "bytes 10-18446744073709551616/100", "90"),
       "download-range", kBadNumber, true},
      {"range_signed_length", 10, With(range, 206, "bytes 10-99/100", "+90"), "download-range",
       kBadNumber, true},
      {"range_spaced_length", 10, With(range, 206, "bytes 10-99/100", " 90"), "download-range",
       kBadNumber, true},
      {"range_spaced_total", 10, With(range, 206, "bytes 10-99/100 ", "90"), "download-range",
       kBadNumber, true},
      {"range_empty_end", 10, With(range, 206, "bytes 10-/100", "90"), "download-range", kBadNumber,
       true},
      {"range_other_tag", 10, other_tag, "download-identity", "服务器文件身份已变化，需重新下载。",
       true},
      {"range_no_tag", 10, no_tag, "download-identity", "服务器文件身份已变化，需重新下载。", true},
      {"status_201", 0, Status(201), "download-http", kHttp, false},
      {"status_204", 0, Status(204), "download-http", kHttp, false},
      {"status_300", 10, Status(300), "download-redirect", kRedirect, false},
      {"status_302", 10, Status(302), "download-redirect", kRedirect, false},
      {"status_399", 10, Status(399), "download-redirect", kRedirect, false},
      {"status_400", 10, Status(400), "download-http", kHttp, false},
      {"status_401", 10, Status(401), "download-auth", "下载地址要求认证；仅支持公开读取的安装包。",
       false},
      {"status_403", 10, Status(403), "download-forbidden",
       "下载地址已失效或被拒绝，请重新运行安装器。", false},
      {"status_404", 10, Status(404), "download-missing", kMissing, true},
      {"status_407", 10, Status(407), "proxy-auth",
       "公司代理要求认证，请登录系统代理或联系网络管理员后重试。", true},
      {"status_408", 10, Status(408), "download-http", kHttp, true},
      {"status_410", 10, Status(410), "download-missing", kMissing, true},
      {"status_412", 10, Status(412), "download-range", kOldRange, true},
      {"status_416", 10, Status(416), "download-range", kOldRange, true},
      {"status_429", 10, Status(429), "download-http", kHttp, true},
      {"status_0", 10, Status(0), "download-http", kHttp, true},
      {"status_500", 10, Status(500), "download-http", kHttp, true},
      {"status_504", 10, Status(504), "download-http", kHttp, true},
      {"status_506", 10, Status(506), "download-http", kHttp, true},
      {"status_514", 10, Status(514), "download-limited", kLimited, true},
      {"status_566", 10, Status(566), "download-limited", kLimited, true},
  };
}

class AcceptTest : public DownloadCacheTest, public testing::WithParamInterface<AcceptCase> {};

TEST_P(AcceptTest, ValidatesTheResponseBeforeAnyBodyByte) {
  const AcceptCase& row = GetParam();
  // Plants the row's bytes under kTag, so range rows have something to resume.
  PlantPartial(row.cached, kTag);
  auto cache = Cache();
  ASSERT_FALSE(cache->Prepare(cancel_));
  // Confirms Prepare kept the planted bytes before the response is judged.
  ASSERT_EQ(cache->written(), row.cached);

  const PreflightError error =
      RaisedError([&] { cache->Accept(row.response, ArtifactUrl("1.4.0")); });
  EXPECT_EQ(error.code(), row.code);
  // An empty code means the row expects Accept to succeed.
  if (*row.code != '\0') {
    EXPECT_STREQ(error.what(), row.message);
    EXPECT_EQ(error.retryable(), row.retryable);
    // A refused answer changes nothing: the cached bytes and their tag stay.
    EXPECT_EQ(cache->written(), row.cached);
    EXPECT_EQ(FileSize(cache->partial_path()), row.cached);
    EXPECT_EQ(ReadCacheRecord(cache->record_path())->etag, kTag);
    return;
  }
  // Accepted: a full answer starts over, a range continues; the new tag is saved.
  const std::uint64_t from = row.response.status == 200 ? 0 : row.cached;
  EXPECT_EQ(cache->written(), from);
  EXPECT_EQ(FileSize(cache->partial_path()), from);
  // The response's tag replaces kTag even when it is empty, as in range_from_zero_needs_no_tag.
  EXPECT_EQ(cache->etag(), row.response.etag);
  EXPECT_EQ(ReadCacheRecord(cache->record_path())->etag, row.response.etag);
  Append(*cache, from, kSize);
  EXPECT_EQ(cache->Verify(cancel_), kSize);
}

// Names each instance after its row, so a failure points straight at the case.
INSTANTIATE_TEST_SUITE_P(Responses, AcceptTest, testing::ValuesIn(AcceptCases()),
                         [](const testing::TestParamInfo<AcceptCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(DownloadCacheTest, NeverWritesPastTheDeclaredSize) {
  auto cache = Cache();
  ASSERT_FALSE(cache->Prepare(cancel_));
  cache->Accept(FullAnswer(), ArtifactUrl("1.4.0"));
  // 90 of the 100 bytes are now written.
  Append(*cache, 0, 90);
  // The 10 remaining bytes plus one extra would end at byte 101.
  const std::string eleven = ArtifactBytes(90, 100) + "x";
  const PreflightError error = RaisedError([&] { cache->Write(eleven.data(), eleven.size()); });
  EXPECT_EQ(error.code(), "download-size");
  EXPECT_STREQ(error.what(), "下载文件超过清单声明的大小。");
  // The whole chunk is refused, not just its overflowing byte, so the count stays at 90.
  EXPECT_EQ(cache->written(), 90u);
  EXPECT_EQ(FileSize(cache->partial_path()), 90u);
  // After the refusal the cache still accepts the chunk that fits and verifies.
  Append(*cache, 90, 100);
  EXPECT_EQ(cache->Verify(cancel_), kSize);
}

TEST_F(DownloadCacheTest, AChunkThatFailsToWriteCountsNotAtAll) {
  auto cache = Cache();
  ASSERT_FALSE(cache->Prepare(cancel_));
  cache->Accept(FullAnswer(), ArtifactUrl("1.4.0"));
  // The override writes through the partial's descriptor, but only half of each chunk.
  cache->write_override = [](int descriptor, const char* data, std::size_t length) {
    // Writes half of each chunk and reports that half, so every non-empty chunk comes up short.
    return static_cast<std::int64_t>(::write(descriptor, data, length / 2));
  };
  // An empty chunk still passes through the halving override, since zero of zero bytes is a full
  // write.
  Append(*cache, 0, 0);
  // 40 bytes in, 20 written: the short write is raised as disk-write.
  const PreflightError error = RaisedError([&] { Append(*cache, 0, 40); });
  EXPECT_EQ(error.code(), "disk-write");
  EXPECT_STREQ(error.what(), "写入下载文件失败，请检查磁盘空间和权限。");
  EXPECT_TRUE(error.retryable());
  // The 20 bytes that did reach the file are rolled back, in the count and in the file length.
  EXPECT_EQ(cache->written(), 0u);
  EXPECT_EQ(FileSize(cache->partial_path()), 0u);

  cache->write_override = [](int descriptor, const char* data, std::size_t length) {
    return static_cast<std::int64_t>(::write(descriptor, data, length));
  };
  // With full writes restored, the cache continues from 0 and completes.
  Append(*cache, 0, kSize);
  EXPECT_EQ(cache->Verify(cancel_), kSize);
}

TEST_F(DownloadCacheTest, VerifyDiscardsBytesOfTheWrongSizeOrDigest) {
  // kSize bytes of 'x' pass the size check and fail on the digest; kSize - 1 fails on size first.
  for (const std::uint64_t length : {kSize, kSize - 1}) {
    auto cache = Cache();
    ASSERT_FALSE(cache->Prepare(cancel_));
    cache->Accept(FullAnswer(), ArtifactUrl("1.4.0"));
    const std::string wrong(length, 'x');
    cache->Write(wrong.data(), wrong.size());
    const PreflightError error = RaisedError([&] { cache->Verify(cancel_); });
    EXPECT_EQ(error.code(), length == kSize ? "download-hash" : "download-size");
    EXPECT_STREQ(error.what(),
                 length == kSize ? "下载文件 SHA-256 校验失败，请重试。" : "下载文件大小不匹配。");
    EXPECT_TRUE(error.retryable());
    // A failed Verify discards partial, payload and record, and clears the tag, so the next
    // attempt starts from nothing.
    EXPECT_FALSE(Present(cache->partial_path()));
    EXPECT_FALSE(Present(cache->payload_path()));
    EXPECT_FALSE(Present(cache->record_path()));
    EXPECT_EQ(cache->written(), 0u);
    EXPECT_EQ(cache->etag(), "");
  }
}

TEST_F(DownloadCacheTest, VerifyCancelledAfterHashingPromotesNothing) {
  auto cache = Cache();
  ASSERT_FALSE(cache->Prepare(cancel_));
  cache->Accept(FullAnswer(), ArtifactUrl("1.4.0"));
  Append(*cache, 0, kSize);
  // The callback fires during Verify's hashing; cancelling there stops the rename, so no payload
  // appears and the partial stays whole.
  cache->progress = [&](std::uint64_t) { cancel_ = true; };
  const PreflightError error = RaisedError([&] { cache->Verify(cancel_); });
  EXPECT_EQ(error.code(), "cancelled");
  EXPECT_STREQ(error.what(), "已取消下载校验。");
  EXPECT_FALSE(Present(cache->payload_path()));
  EXPECT_EQ(FileSize(cache->partial_path()), kSize);

  cancel_ = false;
  // The next run's Prepare finds a complete partial, verifies and promotes it, and returns true.
  cache = Cache();
  EXPECT_TRUE(cache->Prepare(cancel_)) << "the complete partial is verified and promoted";
  EXPECT_EQ(ReadFile(cache->payload_path()), ArtifactBytes(0, kSize));
  EXPECT_FALSE(Present(cache->partial_path()));
}

// The partial is hashed as it is written, by reading the file back: what Verify judges is
// still the file named by the partial path, holding what it holds, from its first byte.
TEST_F(DownloadCacheTest, VerifyJudgesTheFileAtThePartialPathWhole) {
  const std::string other(kSize, 'x');
  struct Case {
    const char* what;
    const char* planted;  // a resumable prefix of this many 'x's, or none
    std::function<void(DownloadCache&)> write;
    bool verified;
  };
  const std::vector<Case> cases = {
      {"a write that put other bytes in the file", nullptr,
       [&](DownloadCache& cache) {
         cache.Accept(FullAnswer(), ArtifactUrl("1.4.0"));
         // Writes 'x's in place of the bytes given, reporting full length; the digest follows what
         // reached the file, not the data passed to Write.
         cache.write_override = [](int descriptor, const char*, std::size_t length) {
           return static_cast<std::int64_t>(
               ::write(descriptor, std::string(length, 'x').data(), length));
         };
         Append(cache, 0, kSize);
       },
       false},
      {"a partial swapped for another file once written", nullptr,
       [&](DownloadCache& cache) {
         cache.Accept(FullAnswer(), ArtifactUrl("1.4.0"));
         Append(cache, 0, kSize);
         WriteFile(scratch_ / "swapped", other);
         // The rename replaces the file at the partial path after all bytes were written; Verify
         // reads the file now there.
         fs::rename(scratch_ / "swapped", cache.partial_path());
       },
       false},
      {"a resumed prefix that is not the artifact's", "40",
       [&](DownloadCache& cache) {
         // 40 planted 'x's plus the artifact's real bytes 40-99 make a whole that fails the
         // digest.
         cache.Accept(RangeAnswer(40), ArtifactUrl("1.4.0"));
         Append(cache, 40, kSize);
       },
       false},
      {"a full answer after a wrong prefix starts the digest over", "40",
       [&](DownloadCache& cache) {
         // A full answer truncates the wrong prefix, so the digest covers only the bytes written
         // afterwards.
         cache.Accept(FullAnswer(), ArtifactUrl("1.4.0"));
         Append(cache, 0, kSize);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A throwaway instance resets what the previous case left before this one plants its state.
    Cache()->Reset();
    if (c.planted != nullptr) {
      // PlantPartial(0) saves a record with kTag; the 40 'x's written next are then resumed as if
      // they were the artifact's first bytes.
      PlantPartial(0, kTag);
      WriteFile(Cache()->partial_path(), std::string(std::stoul(c.planted), 'x'));
    }
    auto cache = Cache();
    ASSERT_FALSE(cache->Prepare(cancel_));
    ASSERT_EQ(cache->written(), c.planted != nullptr ? std::stoul(c.planted) : 0u);
    c.write(*cache);
    if (c.verified) {
      EXPECT_EQ(cache->Verify(cancel_), kSize);
      EXPECT_EQ(ReadFile(cache->payload_path()), ArtifactBytes(0, kSize));
      continue;
    }
    const PreflightError error = RaisedError([&] { cache->Verify(cancel_); });
    EXPECT_EQ(error.code(), "download-hash");
    EXPECT_FALSE(Present(cache->payload_path()));
    EXPECT_FALSE(Present(cache->partial_path()));
  }
}

TEST_F(DownloadCacheTest, PrepareDiscardsBytesRecordedForAnotherArtifact) {
  const std::string identity = Cache()->identity();
  // Each edit changes one field of the identity text, so the stored record no longer matches the
  // artifact.
  const std::pair<std::string, std::string> edits[] = {
      {"\"version\":\"1.4.0\"", "\"version\":\"1.4.1\""},
      {"\"bytes\":100", "\"bytes\":101"},
      {"1.4.0/Velmora", "1.4.0//Velmora"},
      {"\"target\":\"", "\"target\":\"0"},
  };
  for (const auto& [from, to] : edits) {
    std::string other = identity;
    ASSERT_NE(other.find(from), std::string::npos) << from;
    other.replace(other.find(from), from.size(), to);
    PlantPartial(10, kTag);
    auto cache = Cache();
    // A correct payload is planted too, yet it is removed because the record names another
    // artifact.
    WriteFile(cache->payload_path(), ArtifactBytes(0, kSize));
    WriteCacheRecord(cache->record_path(), CacheRecord{other, kTag, target_.string()});
    EXPECT_EQ(cache->ReusableBytes(), 0u) << to;
    ASSERT_FALSE(cache->Prepare(cancel_)) << to;
    EXPECT_EQ(cache->written(), 0u);
    EXPECT_EQ(FileSize(cache->partial_path()), 0u);
    EXPECT_FALSE(Present(cache->payload_path())) << to;
    // Prepare replaces the stale record with one holding the current identity.
    EXPECT_EQ(ReadCacheRecord(cache->record_path())->identity, identity);
    cache->Reset();
  }
}

TEST_F(DownloadCacheTest, PrepareRehashesAPayloadAndDropsAWrongOne) {
  PlantPartial(0, kTag);
  auto cache = Cache();
  std::string wrong = ArtifactBytes(0, kSize);
  // Flips one bit at offset 50, so the size matches and only the digest differs.
  wrong[50] ^= 1;
  WriteFile(cache->payload_path(), wrong);
  EXPECT_EQ(cache->ReusableBytes(), kSize) << "the size alone counts before hashing";
  ASSERT_FALSE(cache->Prepare(cancel_));
  EXPECT_EQ(cache->written(), 0u);
  EXPECT_FALSE(Present(cache->payload_path()));

  // A complete partial with a wrong digest is thrown away too, and the download starts over.
  cache->Accept(FullAnswer(), ArtifactUrl("1.4.0"));
  cache->Write(wrong.data(), wrong.size());
  cache->Close();
  cache = Cache();
  ASSERT_FALSE(cache->Prepare(cancel_));
  EXPECT_EQ(cache->written(), 0u);
  EXPECT_EQ(FileSize(cache->partial_path()), 0u);
  // Prepare hashes the complete partial, discards it, and saves a record with an empty tag.
  EXPECT_EQ(ReadCacheRecord(cache->record_path())->etag, "");
}

TEST_F(DownloadCacheTest, UnreadableRecordsCountAsAbsent) {
  const fs::path path = scratch_ / "0.json";
  const std::string full = R"({"etag":"\"v1\"","identity":"x","target_path":"/t"})";
  std::string largest = R"({"etag":"","identity":")";
  // The padding makes the text exactly 65536 bytes, which is accepted; one more byte, the trailing
  // space below, is refused.
  largest += std::string(65536 - largest.size() - 2, 'x') + "\"}";
  std::string nested(30000, '[');
  // Accepted only as an object whose keys are identity and etag, both strings, plus an optional
  // target_path string. Extra, missing, renamed, repeated or wrongly typed keys are refused, as
  // are truncated text, an empty file, deep nesting and invalid UTF-8.
  const std::pair<std::string, bool> cases[] = {
      {full, true},
      {R"({"identity":"x","etag":""})", true},
      {largest, true},
      {largest + " ", false},
      {R"({"etag":"","identity":"x","target_path":"/t","extra":""})", false},
      {R"({"etag":"","target_path":"/t"})", false},
      {R"({"etag":"","identity":"x","target":"/t"})", false},
      {R"({"etag":1,"identity":"x"})", false},
      {R"({"etag":"","identity":"x","target_path":null})", false},
      {R"(["etag","identity"])", false},
      {full.substr(0, full.size() - 1), false},
      {"", false},
      {nested, false},
      {"{\"etag\":\"\",\"identity\":\"\xff\"}", false},
      // Read differently by readers that keep the first or the last of a repeated key.
      {R"({"etag":"","identity":"x","identity":"y"})", false},
      {R"({"etag":"","identity":"x","target_path":{}})", false},
  };
  for (const auto& [text, readable] : cases) {
    WriteFile(path, text);
    EXPECT_EQ(ReadCacheRecord(path).has_value(), readable) << text.substr(0, 80);
  }
  WriteFile(path, full);
  EXPECT_EQ(ReadCacheRecord(path)->etag, kTag);
  EXPECT_EQ(ReadCacheRecord(path)->target_path, "/t");
  fs::remove(path);
  // A missing file reads as no record, not as an error.
  EXPECT_FALSE(ReadCacheRecord(path));
}

// The fuzzer's seeds, as the reader reads them, each written back to the same record.
TEST(CacheRecordCorpus, ReadsTheCheckedInTexts) {
  // Path to the seed folder, supplied by the build as a macro.
  const fs::path corpus = VELMORA_CACHE_RECORD_CORPUS;
  const std::pair<const char*, std::optional<CacheRecord>> cases[] = {
      {"full", CacheRecord{R"({"a":1})", "\"v1\"", "/t"}},
      {"latin-tag", CacheRecord{"x", "\"\xe9\"", std::nullopt}},
      {"repeated-key", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    const std::optional<CacheRecord> record = ParseCacheRecord(ReadFile(corpus / name));
    EXPECT_EQ(record, expected) << name;
    if (record) {
      // The text written for a parsed record parses back to the same record.
      EXPECT_EQ(ParseCacheRecord(CacheRecordText(*record).value()), record) << name;
    }
  }
}

// Something planted at a cache path: the cache refuses it and changes nothing behind it.
struct Planted {
  const char* name;
  const char* message;
};

TEST_F(DownloadCacheTest, RefusesLinksAndSpecialFilesInMemberPlaces) {
  const fs::path victim = scratch_ / "victim";
  const fs::path victim_folder = scratch_ / "victim-folder";
  auto reference = Cache();
  // Two levels above the partial is the folder named by the layout key.
  const fs::path snapshot = reference->partial_path().parent_path().parent_path();
  // Each entry puts a symlink, hard link, FIFO or directory at a member path, or swaps a folder on
  // the path for a symlinked one.
  const std::vector<std::pair<fs::path, std::function<void(const fs::path&)>>> plants = {
      {reference->partial_path(), [&](const fs::path& p) { fs::create_symlink(victim, p); }},
      {reference->partial_path(), [&](const fs::path& p) { fs::create_hard_link(victim, p); }},
      {reference->partial_path(),
       [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {reference->partial_path(), [&](const fs::path& p) { fs::create_directory(p); }},
      {reference->payload_path(), [&](const fs::path& p) { fs::create_hard_link(victim, p); }},
      {reference->payload_path(), [&](const fs::path& p) { fs::create_symlink("/nowhere", p); }},
      {reference->record_path(),
       [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {reference->record_path(), [&](const fs::path& p) { fs::create_hard_link(victim, p); }},
      {snapshot / "partials",
       [&](const fs::path& p) { fs::create_directory_symlink(victim_folder, p); }},
      {snapshot, [&](const fs::path& p) { fs::create_directory_symlink(victim_folder, p); }},
  };
  for (std::size_t i = 0; i < plants.size(); ++i) {
    const auto& [where, plant] = plants[i];
    // Every pass starts from an empty cache root and fresh victim files, so one plant cannot
    // affect the next.
    fs::remove_all(root_);
    WriteFile(victim, "keep me");
    fs::remove_all(victim_folder);
    fs::create_directories(victim_folder / "partials");
    WriteFile(victim_folder / "0", "keep me too");
    WriteFile(victim_folder / "partials" / "0", "keep me too");
    fs::create_directories(where.parent_path());
    plant(where);
    // Links get one message; hard links, FIFOs and directories get the other.
    const bool link = fs::is_symlink(fs::symlink_status(where));
    const char* message = link ? "缓存路径含链接或重解析点。" : "缓存成员不是独立的普通文件。";

    auto cache = Cache();
    // Prepare, Reset and Verify are each checked, not just the first to run.
    for (const auto& [step, action] : std::vector<std::pair<const char*, std::function<void()>>>{
             {"Prepare", [&] { cache->Prepare(cancel_); }},
             {"Reset", [&] { cache->Reset(); }},
             {"Verify", [&] { cache->Verify(cancel_); }}}) {
      const PreflightError error = RaisedError(action);
      EXPECT_EQ(error.code(), "cache-invalid") << i << " " << step;
      EXPECT_STREQ(error.what(), message) << i << " " << step;
      EXPECT_FALSE(error.retryable());
    }
    // Files behind the plant keep their contents, and the plant itself is left in place.
    EXPECT_EQ(ReadFile(victim), "keep me") << i;
    EXPECT_EQ(ReadFile(victim_folder / "0"), "keep me too") << i;
    EXPECT_EQ(ReadFile(victim_folder / "partials" / "0"), "keep me too") << i;
    EXPECT_TRUE(Present(where)) << i;
  }
}

TEST_F(DownloadCacheTest, ReportsFoldersItCannotWriteAsDiskWrite) {
  // Root ignores folder modes, so the checks below could not fail for it.
  if (test::RunningAsRoot()) GTEST_SKIP() << "root writes into read-only folders";
  auto cache = Cache();
  ASSERT_FALSE(cache->Prepare(cancel_));
  // The folders stay after Reset, so their modes can be changed below.
  cache->Reset();
  const fs::path records = cache->record_path().parent_path();
  const fs::path partials = cache->partial_path().parent_path();

  ::chmod(partials.c_str(), 0500);
  PreflightError error = RaisedError([&] { Cache()->Prepare(cancel_); });
  EXPECT_EQ(error.code(), "disk-write");
  EXPECT_STREQ(error.what(), "无法打开下载缓存，请检查磁盘空间和权限。");
  EXPECT_TRUE(error.retryable());
  ::chmod(partials.c_str(), 0700);
  fs::remove(cache->record_path());  // saved before the partial could not be opened

  ::chmod(records.c_str(), 0500);
  error = RaisedError([&] { Cache()->Prepare(cancel_); });
  EXPECT_EQ(error.code(), "disk-write");
  EXPECT_STREQ(error.what(), "无法保存下载缓存记录，请检查磁盘空间和权限。");
  ::chmod(records.c_str(), 0700);
}

TEST_F(DownloadCacheTest, PrepareRemovesWhatAnInterruptedRecordSaveLeft) {
  PlantPartial(10, kTag);
  const fs::path records = Cache()->record_path().parent_path();
  // Leftovers of an interrupted save: a dot, the record's file name, then a suffix.
  WriteFile(records / ".0.json.Ab9xYz", "{\"etag\":");
  WriteFile(records / ".1.json.Ab9xYz", "another record's");
  ASSERT_FALSE(Cache()->Prepare(cancel_));
  EXPECT_FALSE(fs::exists(records / ".0.json.Ab9xYz"));
  // Only the leftover of record 0, this cache's record, is removed; record 1's belongs to another
  // cache.
  EXPECT_TRUE(fs::exists(records / ".1.json.Ab9xYz"));
  // The cleanup leaves the 10 planted bytes resumable.
  EXPECT_EQ(Cache()->ReusableBytes(), 10u);
}

// The record and the verified payload are renamed into place; the folders that hold them
// are flushed afterwards, or a power cut can undo the renames.
TEST_F(DownloadCacheTest, FlushesTheFoldersOfTheSavedRecordAndThePromotedPayload) {
  // Runs the child helper in "complete" mode while tracing its renames and folder flushes.
  const std::string trace = test::TraceRenamesAndFlushes(
      scratch_ / "complete.trace",
      {VELMORA_CACHE_CHILD, "complete", root_.string(), target_.string(), std::to_string(kSize)});
  const auto cache = Cache();
  EXPECT_TRUE(test::FolderFlushedAfterRename(trace, "0.json", cache->record_path().parent_path()))
      << trace;
  EXPECT_TRUE(test::FolderFlushedAfterRename(trace, cache->payload_path().filename().string(),
                                             cache->payload_path().parent_path()))
      << trace;
  // The child's finished payload is visible to this process at full size.
  EXPECT_EQ(cache->ReusableBytes(), kSize);
}

// The bytes of a verified download are on the medium before the payload's name points at
// them, whichever thread flushes them.
TEST_F(DownloadCacheTest, TheDownloadIsFlushedBeforeItBecomesThePayload) {
  const std::string trace = test::TraceRenamesAndFlushes(
      scratch_ / "complete.trace",
      {VELMORA_CACHE_CHILD, "complete", root_.string(), target_.string(), std::to_string(kSize)});
  const auto cache = Cache();
  ASSERT_EQ(cache->ReusableBytes(), kSize) << trace;
  // Checks that the partial's data was flushed before it was renamed to the payload's name.
  EXPECT_TRUE(test::FlushedBeforeRename(trace, cache->partial_path(),
                                        cache->payload_path().filename().string()))
      << trace;
}

// The writing and saving of another process, cut short by SIGKILL.
class DownloadCacheCrashTest : public DownloadCacheTest {
 protected:
  // Prepends the helper binary built for these tests to the arguments.
  test::ChildProcess Child(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), VELMORA_CACHE_CHILD);
    return test::ChildProcess(std::move(arguments));
  }

  // Sends SIGKILL and waits up to 10 seconds; asserts the child ended by a signal, not by exiting.
  static void Kill(test::ChildProcess& child) {
    ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
    const std::optional<int> status = child.Wait(10s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status));
  }
};

TEST_F(DownloadCacheCrashTest, AKilledWriterLeavesBytesTheNextRunResumes) {
  // 16 MiB, large enough that the child is still writing when it is killed.
  constexpr std::uint64_t kLarge = 16ull << 20;
  preflight_ = test::MakePreflight(root_, target_, "1.4.0", kLarge);
  auto child = Child({"write", root_.string(), target_.string(), std::to_string(kLarge)});
  // Waits for the child's "writing" marker before polling the partial.
  ASSERT_TRUE(child.WaitForStdout("writing", 20s)) << child.out() << child.err();
  const fs::path partial = Cache()->partial_path();
  // Polls until at least one eighth is written, failing if the child exits on its own first.
  while (FileSize(partial) < kLarge / 8) {
    ASSERT_FALSE(child.Wait(1ms)) << child.out() << child.err();
  }
  Kill(child);

  auto cache = Cache();
  // Whatever length the kill left is what Prepare must resume.
  const std::uint64_t kept = FileSize(partial);
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, kLarge);
  EXPECT_EQ(cache->ReusableBytes(), kept);
  ASSERT_FALSE(cache->Prepare(cancel_));
  EXPECT_EQ(cache->written(), kept);
  // The tag the child saved to the record before writing.
  EXPECT_EQ(cache->etag(), "\"velmora-1\"");

  DownloadResponse rest{206,
                        ArtifactUrl("1.4.0"),
                        "bytes " + std::to_string(kept) + "-" + std::to_string(kLarge - 1) + "/" +
                            std::to_string(kLarge),
                        std::to_string(kLarge - kept),
                        "\"velmora-1\"",
                        ""};
  cache->Accept(rest, ArtifactUrl("1.4.0"));
  // Appends in 1 MiB chunks; the last chunk is clipped at kLarge.
  for (std::uint64_t at = kept; at < kLarge; at += 1 << 20) {
    Append(*cache, at, std::min<std::uint64_t>(at + (1 << 20), kLarge));
  }
  // Only the bytes the killed process wrote and the ones appended now make up the artifact.
  EXPECT_EQ(cache->Verify(cancel_), kLarge);
}

TEST_F(DownloadCacheCrashTest, ARecordIsNeverSeenHalfWritten) {
  // The child keeps saving records with two different tags in turn.
  auto child = Child({"records", root_.string(), target_.string()});
  ASSERT_TRUE(child.WaitForStdout("saving", 20s)) << child.out() << child.err();
  const auto cache = Cache();
  // The two tags differ greatly in length, so a read caught partway through a save would see
  // broken JSON and fail check.
  const std::string long_tag = "\"" + std::string(1000, 'a') + "\"";
  auto check = [&] {
    const std::optional<CacheRecord> record = ReadCacheRecord(cache->record_path());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->identity, cache->identity());
    EXPECT_TRUE(record->etag == long_tag || record->etag == "\"b\"") << record->etag;
  };
  // Reads race the other process's saves until both of its records have been seen (the
  // deadline only keeps a broken build from hanging).
  std::set<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // At least 2000 reads, and on until both tags have been seen, bounded by the deadline.
  for (int reads = 0;
       (reads < 2000 || seen.size() < 2) && std::chrono::steady_clock::now() < deadline; ++reads) {
    check();
    // A missing record would add an empty tag to the set and make the final count fail.
    seen.insert(ReadCacheRecord(cache->record_path()).value_or(CacheRecord{}).etag);
  }
  Kill(child);
  check();
  EXPECT_EQ(seen.size(), 2u) << "both records were read while they replaced each other";
}

}  // namespace
}  // namespace installer
