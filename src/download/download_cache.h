#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "download/trailing_digest.h"
#include "manifest/release_manifest.h"
#include "primitives/preflight_records.h"

namespace installer {

// Writes body bytes to the open partial file (its descriptor) in place of the cache's own
// write; returns the number of bytes written, negative on error.
using CacheWriteFunction =
    std::function<std::int64_t(int descriptor, const char* data, std::size_t length)>;

// What the download service read from an HTTP response before its body; header values are
// empty when the header is missing.
struct DownloadResponse {
  int status = 0;
  std::string url;  // the response's final URL
  std::string content_range;
  std::string content_length;
  std::string etag;
  std::string content_encoding;
};

// The small JSON record kept beside an artifact's bytes.
struct CacheRecord {
  std::string identity;  // identity text of the artifact
  std::string etag;      // strong entity tag of the partial bytes as sent, or ""
  std::optional<std::string> target_path;

  bool operator==(const CacheRecord&) const = default;
};

// root/"downloads-v1": every snapshot folder lives here.
std::filesystem::path DownloadsBase(const std::filesystem::path& cache_root);

// Names the folder of one release (manifest digest) downloaded for one target (digest of
// its identity), for one platform and architecture.
std::string SnapshotKey(std::string_view target_digest, std::string_view manifest_digest,
                        std::string_view platform, std::string_view arch);

// The identity text of an artifact: compact JSON with sorted keys.
std::string CacheIdentity(const ReleasePackage& package, const ReleaseFile& file,
                          const std::string& version, const std::string& target_digest,
                          const std::string& manifest_digest);

// True for the strong entity-tag form: 2 to 1024 bytes, quoted, 0x21..0xFF inside except
// the quote and 0x7F.
bool StrongEntityTag(std::string_view tag);

// A record read from its JSON text (a flat object; a repeated key or a nested value is
// refused), or nothing.
std::optional<CacheRecord> ParseCacheRecord(std::string_view text);

// The record's JSON text, or nothing when a text member is not UTF-8.
std::optional<std::string> CacheRecordText(const CacheRecord& record);

// The record at `path`, or nothing when it is missing or unreadable (oversized, not JSON,
// wrong members). The tag's bytes are kept one character per byte in the JSON text. Raises
// "cache-invalid" when the path fails the cache member check.
std::optional<CacheRecord> ReadCacheRecord(const std::filesystem::path& path);

// Replaces the record at `path` whole (temporary file, flushed, renamed), so a reader sees
// the old or the new record, never a mixture. Raises "cache-invalid" or "disk-write".
void WriteCacheRecord(const std::filesystem::path& path, const CacheRecord& record);

// The on-disk state of one artifact of one release for one install target: the growing
// partial file, the verified payload and the record binding them to the release and to the
// server's entity tag. One user at a time; every method raises PreflightError on failure.
class DownloadCache {
 public:
  // Computes the paths and the identity; touches nothing on disk. An index outside the
  // package's file list raises std::out_of_range.
  DownloadCache(const PreflightResult& preflight, std::size_t index);
  // Closes the partial without flushing and without reporting errors.
  ~DownloadCache();

  DownloadCache(const DownloadCache&) = delete;
  DownloadCache& operator=(const DownloadCache&) = delete;

  // Set by the download service: an optional replacement of the body write, and the
  // progress of hashing (cumulative bytes, called on the hashing thread).
  CacheWriteFunction write_override;
  std::function<void(std::uint64_t)> progress;

  // Bytes already on disk that a download could keep: the verified payload, or a partial
  // bound to a strong entity tag. 0 when nothing can be reused.
  std::uint64_t ReusableBytes() const;

  // True when the payload is complete and verified. False when bytes must be downloaded:
  // the partial is then open for appending and written() is the resume offset.
  bool Prepare(const std::atomic<bool>& cancel);

  // Validates a response before any of its body is written; a full answer restarts the
  // partial from zero. Stores the response's tag and saves the record.
  void Accept(const DownloadResponse& response, const std::string& requested_url);

  // Appends body bytes; never beyond the declared size.
  void Write(const char* data, std::size_t length);

  // Flushes and closes the partial; nothing happens when it is closed already.
  void Close();
  // Hands the open partial over unflushed, for a flush elsewhere, and leaves the cache
  // closed; an invalid descriptor when it is closed already.
  UniqueFd DetachPartial();

  // Hashes the complete partial and promotes it to the payload; returns the size. What was
  // written through this object was hashed as it went in (read back from the file), so only
  // the rest is read here.
  std::uint64_t Verify(const std::atomic<bool>& cancel);

  // Forgets the artifact: partial, payload and record are removed.
  void Reset();

  const ReleaseFile& file() const { return file_; }
  const std::filesystem::path& partial_path() const { return partial_path_; }
  const std::filesystem::path& record_path() const { return record_path_; }
  const std::filesystem::path& payload_path() const { return payload_path_; }
  const std::filesystem::path& target_path() const { return target_path_; }
  const std::string& identity() const { return identity_; }
  const std::string& etag() const { return etag_; }
  std::uint64_t written() const { return written_; }

 private:
  void SaveRecord();
  void OpenPartial(bool truncate);
  void ClosePartialQuietly();
  void AcceptRange(const DownloadResponse& response);
  std::string PartialSha256(const std::atomic<bool>& cancel);

  ReleaseFile file_;
  std::filesystem::path partial_path_;
  std::filesystem::path record_path_;
  std::filesystem::path payload_path_;
  std::filesystem::path target_path_;
  std::string identity_;
  std::string etag_;
  int partial_ = -1;  // descriptor of the partial file while it is open
  // Hashes the partial as it is written, so that Verify reads only what it has not.
  std::unique_ptr<TrailingDigest> trailing_;
  std::uint64_t written_ = 0;
};

}  // namespace installer
