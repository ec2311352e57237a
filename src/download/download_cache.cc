#include "download/download_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/durable_file.h"
#include "common/preflight_error.h"
#include "common/strict_json.h"
#include "common/unique_fd.h"
#include "manifest/artifact_rules.h"
#include "primitives/file_system_checks.h"
#include "primitives/path_identity.h"
#include "primitives/sha256.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kRecordLimit = 65536;

// Status refusals of a download response, one line per row of the catalogue.
struct Refusal {
  int low;
  int high;
  const char* code;
  const char* message;
  bool retryable;
};

constexpr Refusal kRefusals[] = {
    {300, 399, "download-redirect", "下载地址发生重定向，已拒绝。", false},
    {401, 401, "download-auth", "下载地址要求认证；仅支持公开读取的安装包。", false},
    {403, 403, "download-forbidden", "下载地址已失效或被拒绝，请重新运行安装器。", false},
    {404, 404, "download-missing",
     "发布服务器缺少此版本的安装文件。请点击重试刷新版本，仍缺失时请联系技术支持。", true},
    {410, 410, "download-missing",
     "发布服务器缺少此版本的安装文件。请点击重试刷新版本，仍缺失时请联系技术支持。", true},
    {407, 407, "proxy-auth", "公司代理要求认证，请登录系统代理或联系网络管理员后重试。", true},
    {412, 412, "download-range", "服务器拒绝了旧断点，需重新下载。", true},
    {416, 416, "download-range", "服务器拒绝了旧断点，需重新下载。", true},
    {514, 514, "download-limited", "下载服务当前繁忙，请稍后重试。", true},
    {566, 566, "download-limited", "下载服务当前繁忙，请稍后重试。", true},
};

[[noreturn]] void ThrowRange(const char* message) {
  throw PreflightError("download-range", message, true);
}

[[noreturn]] void ThrowRefused(int status) {
  for (const Refusal& refusal : kRefusals) {
    if (status >= refusal.low && status <= refusal.high) {
      throw PreflightError(refusal.code, refusal.message, refusal.retryable);
    }
  }
  const bool transient = status == 0 || status == 408 || status == 429 || status >= 500;
  throw PreflightError("download-http", "下载安装包失败，请检查网络后重试。", transient);
}

[[noreturn]] void ThrowOpenFailed() {
  throw PreflightError("disk-write", "无法打开下载缓存，请检查磁盘空间和权限。", true);
}

[[noreturn]] void ThrowSaveFailed() {
  throw PreflightError("disk-write", "保存下载文件失败，请检查磁盘空间和权限。", true);
}

// Flushes a partial to stable storage and closes it; true when both succeed. Nothing to do
// for a closed partial.
bool FlushAndClose(int fd) {
  if (fd < 0) return true;
  const bool flushed = ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  return flushed && closed;
}

[[noreturn]] void ThrowNotPlainFile() {
  throw PreflightError("cache-invalid", "缓存成员不是独立的普通文件。", false);
}

// A plain unsigned decimal: digits only (leading zeros allowed), fitting 64 bits.
std::uint64_t HeaderNumber(std::string_view text) {
  if (text.empty()) ThrowRange("服务器返回了无效的范围或长度。");
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') ThrowRange("服务器返回了无效的范围或长度。");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) ThrowRange("服务器返回了无效的范围或长度。");
    value = value * 10 + digit;
  }
  return value;
}

// The size of a member that passed the member check; nothing when it does not exist.
std::optional<std::uint64_t> MemberSize(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw PreflightError("disk-read", "无法读取下载文件。", true);
  }
  if (!S_ISREG(status.st_mode)) ThrowNotPlainFile();
  return static_cast<std::uint64_t>(status.st_size);
}

// The record is JSON text, and a tag may hold any byte from 0x80 up: it is kept one
// character per byte (U+0000 to U+00FF), the way HTTP reads the bytes of a field as text.
std::string TagText(std::string_view tag) {
  std::string text;
  text.reserve(tag.size() * 2);
  for (const char c : tag) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text += c;
    } else {
      text += static_cast<char>(0xC0 | (byte >> 6));
      text += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return text;
}

// The tag's bytes back from the record's text; nothing when it holds a character above
// U+00FF, which no tag written here does. `text` is UTF-8, as the JSON parser checked.
std::optional<std::string> TagBytes(std::string_view text) {
  std::string tag;
  tag.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      tag += text[i];
    } else if ((byte == 0xC2 || byte == 0xC3) && i + 1 < text.size()) {
      tag +=
          static_cast<char>(((byte & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
    } else {
      return std::nullopt;
    }
  }
  return tag;
}

}  // namespace

fs::path DownloadsBase(const fs::path& cache_root) { return cache_root / "downloads-v1"; }

std::string SnapshotKey(std::string_view target_digest, std::string_view manifest_digest,
                        std::string_view platform, std::string_view arch) {
  std::string text;
  text.append(target_digest).append("\n");
  text.append(manifest_digest).append("\n");
  text.append(platform).append("\n");
  text.append(arch);
  return Sha256(text);
}

std::string CacheIdentity(const ReleasePackage& package, const ReleaseFile& file,
                          const std::string& version, const std::string& target_digest,
                          const std::string& manifest_digest) {
  // nlohmann's objects keep their keys sorted, and dump() without indent is compact.
  const json identity = {
      {"arch", package.arch},
      {"bytes", file.bytes},
      {"format", package.format},
      {"name", file.name},
      {"platform", package.platform},
      {"role", file.role},
      {"schema", 1},
      {"sha256", file.sha256},
      {"snapshot", manifest_digest},
      {"target", target_digest},
      {"url", file.url},
      {"version", version},
  };
  return identity.dump();
}

bool StrongEntityTag(std::string_view tag) {
  if (tag.size() < 2 || tag.size() > 1024) return false;
  if (tag.front() != '"' || tag.back() != '"') return false;
  for (const char c : tag.substr(1, tag.size() - 2)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte == '"' || byte == 0x7f) return false;
  }
  return true;
}

std::optional<CacheRecord> ReadCacheRecord(const fs::path& path) {
  // The member check is made on the opened file: a record that a writer's rename replaces
  // meanwhile has no link left, yet it is still whole and can be read.
  if (PathContainsLinkOrReparse(path)) {
    throw PreflightError("cache-invalid", "缓存路径含链接或重解析点。", false);
  }
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) {
    CheckCacheMember(path);  // raises for whatever is in the record's place
    return std::nullopt;
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::nullopt;
  if (!S_ISREG(status.st_mode) || status.st_nlink > 1) ThrowNotPlainFile();
  if (status.st_size > static_cast<off_t>(kRecordLimit)) return std::nullopt;
  std::string text(kRecordLimit + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t count = ::read(file.get(), text.data() + filled, text.size() - filled);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  if (filled > kRecordLimit) return std::nullopt;  // grew while being read
  text.resize(filled);
  return ParseCacheRecord(text);
}

std::optional<CacheRecord> ParseCacheRecord(std::string_view text) {
  // One level: the record's members are plain strings. A repeated key would let the last one
  // win here and the first elsewhere.
  const auto refuse = [] { throw std::runtime_error("refused record"); };
  json document;
  try {
    document = ParseStrictJson(text, 2, refuse, refuse);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!document.is_object()) return std::nullopt;
  const std::size_t members = document.size();
  if (members != 2 && members != 3) return std::nullopt;
  const auto identity = document.find("identity");
  const auto etag = document.find("etag");
  if (identity == document.end() || etag == document.end()) return std::nullopt;
  if (!identity->is_string() || !etag->is_string()) return std::nullopt;
  std::optional<std::string> tag = TagBytes(etag->get_ref<const std::string&>());
  if (!tag) return std::nullopt;
  CacheRecord record{identity->get<std::string>(), std::move(*tag), std::nullopt};
  if (members == 3) {
    const auto target = document.find("target_path");
    if (target == document.end() || !target->is_string()) return std::nullopt;
    record.target_path = target->get<std::string>();
  }
  return record;
}

std::optional<std::string> CacheRecordText(const CacheRecord& record) {
  try {
    json document = {{"etag", TagText(record.etag)}, {"identity", record.identity}};
    if (record.target_path) document["target_path"] = *record.target_path;
    return document.dump();
  } catch (const json::exception&) {
    return std::nullopt;  // not UTF-8
  }
}

void WriteCacheRecord(const fs::path& path, const CacheRecord& record) {
  CheckCacheMember(path);
  const PreflightError failed("disk-write", "无法保存下载缓存记录，请检查磁盘空间和权限。", true);
  const std::optional<std::string> text = CacheRecordText(record);
  // Readers see the old or the new record, and the new one survives a power cut.
  if (!text || !DurableReplace(path, *text)) throw failed;
}

DownloadCache::DownloadCache(const PreflightResult& preflight, std::size_t index)
    : file_(preflight.package.files.at(index)) {
  const ReleasePackage& package = preflight.package;
  // The name becomes a file name in the cache: never a path of its own.
  if (!ValidArtifactName(file_.name, package.format, file_.role)) {
    throw ManifestInvalid("制品文件名、角色或扩展名无效，或名称重复");
  }
  const std::string target = Sha256(TargetLockIdentity(preflight.inspection.target));
  const std::string snapshot = Sha256(preflight.manifest_text);
  const fs::path directory = DownloadsBase(preflight.inspection.cache_directory) /
                             SnapshotKey(target, snapshot, package.platform, package.arch);
  const std::string index_text = std::to_string(index);
  partial_path_ = directory / "partials" / index_text;
  record_path_ = directory / "records" / (index_text + ".json");
  payload_path_ = directory / "payload" / file_.name;
  target_path_ = preflight.inspection.target;
  identity_ = CacheIdentity(package, file_, preflight.manifest.version, target, snapshot);
}

DownloadCache::~DownloadCache() { ClosePartialQuietly(); }

std::uint64_t DownloadCache::ReusableBytes() const {
  const std::optional<CacheRecord> record = ReadCacheRecord(record_path_);
  if (!record || record->identity != identity_) return 0;
  CheckCacheMember(payload_path_);
  CheckCacheMember(partial_path_);
  if (const auto payload = MemberSize(payload_path_); payload && *payload == file_.bytes) {
    return *payload;
  }
  const std::optional<std::uint64_t> partial = MemberSize(partial_path_);
  if (!partial || *partial > file_.bytes) return 0;
  if (*partial == file_.bytes || StrongEntityTag(record->etag)) return *partial;
  return 0;
}

bool DownloadCache::Prepare(const std::atomic<bool>& cancel) {
  const fs::path* const members[] = {&partial_path_, &payload_path_, &record_path_};
  for (const fs::path* member : members) CheckCacheMember(*member);
  for (const fs::path* member : members) {
    if (!CreateDirectoriesDurably(member->parent_path())) ThrowOpenFailed();
  }

  // What an interrupted save of this record left behind; the target lock keeps other
  // writers of this snapshot out.
  const std::string record_name = record_path_.filename().string();
  RemoveDurableTemporaries(record_path_.parent_path(),
                           [&](std::string_view name) { return name == record_name; });

  const std::optional<CacheRecord> record = ReadCacheRecord(record_path_);
  if (!record) {
    Reset();
  } else {
    etag_ = record->etag;
    if (record->identity != identity_ || (!etag_.empty() && !StrongEntityTag(etag_))) Reset();
  }

  if (const auto payload = MemberSize(payload_path_)) {
    if (*payload == file_.bytes && FileSha256(payload_path_, cancel, progress) == file_.sha256) {
      written_ = *payload;
      return true;
    }
    Reset();
  }

  written_ = MemberSize(partial_path_).value_or(0);
  if (written_ == file_.bytes) {
    try {
      Verify(cancel);
      return true;
    } catch (const PreflightError& error) {
      if (error.code() != "download-hash") throw;  // the cache is reset already
    }
  }
  // Bytes without a strong tag cannot be resumed safely: the server could not confirm them.
  if (written_ > file_.bytes || (written_ > 0 && etag_.empty())) Reset();
  if (!MemberSize(record_path_)) SaveRecord();
  OpenPartial(false);
  return false;
}

void DownloadCache::Accept(const DownloadResponse& response, const std::string& requested_url) {
  if (response.url != requested_url) {
    throw PreflightError("download-redirect", "下载地址发生变化，已拒绝。", false);
  }
  if (!response.content_encoding.empty() && response.content_encoding != "identity") {
    throw PreflightError("download-encoding", "下载响应使用了不允许的内容编码。", false);
  }
  if (response.status == 200) {
    if (!response.content_range.empty()) ThrowRange("完整响应包含意外的范围。");
    if (!response.content_length.empty() && HeaderNumber(response.content_length) != file_.bytes) {
      throw PreflightError("download-size", "服务器文件大小与版本清单不一致。", true);
    }
    if (written_ > 0) {
      // The server sends the whole entity: start the partial over.
      ClosePartialQuietly();
      written_ = 0;
      OpenPartial(true);
    }
  } else if (response.status == 206) {
    AcceptRange(response);
  } else {
    ThrowRefused(response.status);
  }
  etag_ = StrongEntityTag(response.etag) ? response.etag : std::string();
  SaveRecord();
}

void DownloadCache::AcceptRange(const DownloadResponse& response) {
  const std::string_view range = response.content_range;
  const std::string start = "bytes " + std::to_string(written_) + "-";
  if (range.substr(0, start.size()) != start) ThrowRange("服务器返回的断点起始位置不匹配。");
  const char* const end_mismatch = "服务器返回的断点结束位置或总大小不匹配。";
  const std::string_view rest = range.substr(start.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) ThrowRange(end_mismatch);
  const std::uint64_t last = HeaderNumber(rest.substr(0, slash));
  if (last >= file_.bytes || last + 1 != file_.bytes) ThrowRange(end_mismatch);
  if (HeaderNumber(rest.substr(slash + 1)) != file_.bytes) ThrowRange(end_mismatch);
  if (!response.content_length.empty() &&
      HeaderNumber(response.content_length) != file_.bytes - written_) {
    ThrowRange(end_mismatch);
  }
  if (written_ > 0 && (etag_.empty() || etag_ != response.etag)) {
    throw PreflightError("download-identity", "服务器文件身份已变化，需重新下载。", true);
  }
}

void DownloadCache::Write(const char* data, std::size_t length) {
  if (length > file_.bytes - written_) {
    throw PreflightError("download-size", "下载文件超过清单声明的大小。", true);
  }
  bool complete = false;
  if (partial_ >= 0) {
    if (write_override) {
      const std::int64_t count = write_override(partial_, data, length);
      complete = count >= 0 && static_cast<std::uint64_t>(count) == length;
    } else {
      complete = WriteWhole(partial_, std::string_view(data, length));
    }
    // A chunk counts whole or not at all: cut off what part of it reached the file.
    if (!complete) (void)::ftruncate(partial_, static_cast<off_t>(written_));
  }
  if (!complete) {
    throw PreflightError("disk-write", "写入下载文件失败，请检查磁盘空间和权限。", true);
  }
  // No writeback hint here: on the delivery thread it made the download wait for the disk
  // whenever the disk was slower than the network. Verify flushes while it hashes.
  written_ += length;
  if (trailing_) trailing_->Grown(written_);
}

void DownloadCache::Close() {
  if (!FlushAndClose(std::exchange(partial_, -1))) ThrowSaveFailed();
}

UniqueFd DownloadCache::DetachPartial() {
  UniqueFd file(partial_);
  partial_ = -1;
  return file;
}

std::uint64_t DownloadCache::Verify(const std::atomic<bool>& cancel) {
  // The partial goes to the disk while the rest of it is hashed (most was hashed as it came
  // in): the flush waits on the medium and the hash on the processor. Nothing is judged or promoted
  // before the flush has succeeded, and its failure comes first, as if the partial had been closed
  // before hashing.
  std::future<bool> flushed;
  if (partial_ >= 0) {
    try {
      flushed = std::async(std::launch::async, FlushAndClose, partial_);
      partial_ = -1;
    } catch (const std::system_error&) {
      Close();  // no thread to spare: flush first
    }
  }
  std::optional<std::uint64_t> size;
  std::string digest;
  std::exception_ptr failure;
  try {
    CheckCacheMember(partial_path_);
    size = MemberSize(partial_path_);
    if (size && *size == file_.bytes) digest = PartialSha256(cancel);
  } catch (...) {
    failure = std::current_exception();
  }
  if (flushed.valid() && !flushed.get()) ThrowSaveFailed();
  if (failure) std::rethrow_exception(failure);
  if (!size || *size != file_.bytes) {
    Reset();
    throw PreflightError("download-size", "下载文件大小不匹配。", true);
  }
  if (digest != file_.sha256) {
    Reset();
    throw PreflightError("download-hash", "下载文件 SHA-256 校验失败，请重试。", true);
  }
  if (cancel.load()) throw PreflightError("cancelled", "已取消下载校验。", false);
  CheckCacheMember(payload_path_);
  if (!DurableRename(partial_path_, payload_path_)) {
    throw PreflightError("disk-write", "保存下载文件失败，请检查磁盘空间和权限。", true);
  }
  written_ = file_.bytes;
  return written_;
}

std::string DownloadCache::PartialSha256(const std::atomic<bool>& cancel) {
  const std::unique_ptr<TrailingDigest> trailing = std::move(trailing_);
  struct stat named {};
  // Only for the very file it read: a partial put in its place is hashed whole.
  if (trailing && ::lstat(partial_path_.c_str(), &named) == 0 && trailing->Reads(named)) {
    if (std::optional<std::string> digest = trailing->Finish(file_.bytes, cancel, progress)) {
      return std::move(*digest);
    }
  }
  return FileSha256(partial_path_, cancel, progress);
}

void DownloadCache::Reset() {
  // The bytes are being thrown away: a failed flush of them does not matter.
  ClosePartialQuietly();
  trailing_.reset();
  written_ = 0;
  etag_.clear();
  for (const fs::path* member : {&partial_path_, &payload_path_, &record_path_}) {
    CheckCacheMember(*member);
    if (::unlink(member->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
      throw PreflightError("disk-write", "无法清理无效下载断点。", true);
    }
  }
}

void DownloadCache::SaveRecord() {
  WriteCacheRecord(record_path_, CacheRecord{identity_, etag_, target_path_.string()});
}

void DownloadCache::OpenPartial(bool truncate) {
  CheckCacheMember(partial_path_);
  ClosePartialQuietly();
  // Not following a link, not waiting on a FIFO, and not truncating through a hard link that
  // appeared after the check: the file is checked again once it is open.
  UniqueFd file(::open(partial_path_.c_str(),
                       O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (file.get() < 0) ThrowOpenFailed();
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) ThrowOpenFailed();
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1) ThrowNotPlainFile();
  if (::fcntl(file.get(), F_SETFL, O_APPEND) != 0) ThrowOpenFailed();
  if (truncate && ::ftruncate(file.get(), 0) != 0) ThrowOpenFailed();
  // Read back through a descriptor of its own, opened on the very file written.
  trailing_.reset();
  UniqueFd reader(::open(partial_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat read {};
  if (reader.valid() && ::fstat(reader.get(), &read) == 0 && read.st_dev == status.st_dev &&
      read.st_ino == status.st_ino) {
    try {
      trailing_ = std::make_unique<TrailingDigest>(std::move(reader), truncate ? 0 : written_);
    } catch (const std::bad_alloc&) {
      // Verify hashes the whole file instead.
    }
  }
  partial_ = file.Release();
}

void DownloadCache::ClosePartialQuietly() {
  if (partial_ >= 0) ::close(partial_);
  partial_ = -1;
}

}  // namespace installer
