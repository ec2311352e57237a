/*
 * Runs ParseManifest on one body and turns the result into a single string that a fuzzer can test
 * by prefix alone. A refusal is accepted only when all three hold: its code is "manifest-invalid",
 * it is not retryable, and its message starts with the fixed prefix. The text after the prefix
 * must then be one of the details KnownManifestDetail lists. Any failed check, and any exception
 * that is not a PreflightError, yields an "UNEXPECTED" string that names what was seen.
 */
#pragma once

// What ParseManifest made of a byte string, as one word: "ok", or the refusal detail.
// Anything else the parser could do (another exception type, another code, a detail outside
// the known list) comes back starting with "UNEXPECTED" so callers can fail loudly.
#include <array>
#include <exception>
#include <string>
#include <string_view>

#include "common/preflight_error.h"
#include "manifest/release_manifest.h"

namespace installer::test {

// A detail matches in one of two ways. It can equal an entry of kFixed, or it can be built from a
// key and a template: the missing-field form for any of the 17 keys, the must-be-string form for
// the 7 string keys, or either size form for the 3 byte-count keys. For example, "缺少字段 files"
// matches on the pass of the second loop where key is "files".
inline bool KnownManifestDetail(std::string_view detail) {
  static constexpr std::array<std::string_view, 23> kFixed{
      "空清单或清单超过 1 MiB",
      "JSON 语法、UTF-8 或字段类型错误",
      "嵌套层级过深",
      "重复字段",
      "字段缺失或存在未知字段",
      "协议或产品不匹配",
      "最低安装器版本必须为三段数字",
      "包列表为空",
      "不支持的平台组合",
      "重复平台组合",
      "系统基线或包格式错误",
      "制品列表为空",
      "制品文件名、角色或扩展名无效，或名称重复",
      "SHA-256 无效",
      "制品 URL 不是对应版本及文件的不可变路径",
      "安装主体必须唯一",
      "版本号格式错误",
      "预发布版本格式错误",
      "URL 含无效字符",
      "URL 必须为无凭据、无片段的绝对地址",
      "URL 端口无效",
      "URL 必须使用 HTTPS",
      "测试 URL 仅允许 http://127.0.0.1",
  };
  // Every field name the parser may report as missing; kStringKeys and kSizeKeys are subsets of
  // this list.
  static constexpr std::array<std::string_view, 17> kKeys{"schema_version",
                                                          "product",
                                                          "version",
                                                          "minimum_installer_version",
                                                          "packages",
                                                          "platform",
                                                          "arch",
                                                          "minimum_os_version",
                                                          "format",
                                                          "installed_bytes",
                                                          "staging_bytes",
                                                          "files",
                                                          "name",
                                                          "role",
                                                          "url",
                                                          "bytes",
                                                          "sha256"};
  static constexpr std::array<std::string_view, 7> kStringKeys{
      "product", "version", "minimum_installer_version", "platform", "arch", "minimum_os_version",
      "format"};
  // Only these byte-count fields have the two size templates, "not a positive byte count" and "out
  // of range".
  static constexpr std::array<std::string_view, 3> kSizeKeys{"installed_bytes", "staging_bytes",
                                                             "bytes"};
  for (std::string_view fixed : kFixed) {
    if (detail == fixed) return true;
  }
  // The detail is compared with a string built fresh for each key, so it must match the key and
  // the separating space byte for byte.
  for (std::string_view key : kKeys) {
    if (detail == "缺少字段 " + std::string(key)) return true;
  }
  for (std::string_view key : kStringKeys) {
    if (detail == std::string(key) + " 必须为字符串") return true;
  }
  for (std::string_view key : kSizeKeys) {
    if (detail == std::string(key) + " 必须为正整数字节数" ||
        detail == std::string(key) + " 越界") {
      return true;
    }
  }
  // A message that has the right code and prefix but an unlisted detail lands here, and
  // ManifestOutcome reports it as unexpected.
  return false;
}

inline std::string ManifestOutcome(std::string_view body, bool test_mode,
                                   const std::string& product) {
  static constexpr std::string_view kPrefix = "版本清单无效：";
  try {
    // The parsed manifest is dropped: only whether the call returns or throws decides the outcome.
    ParseManifest(body, test_mode, product);
    return "ok";
  } catch (const PreflightError& error) {
    const std::string_view message = error.what();
    // The prefix check comes before the substr below, so that substr never starts past the end of
    // the message.
    if (error.code() != "manifest-invalid" || error.retryable() || !message.starts_with(kPrefix)) {
      return "UNEXPECTED error " + error.code() + ": " + std::string(message);
    }
    const std::string_view detail = message.substr(kPrefix.size());
    if (!KnownManifestDetail(detail)) return "UNEXPECTED detail: " + std::string(detail);
    return std::string(detail);
  } catch (const std::exception& error) {
    return std::string("UNEXPECTED exception: ") + error.what();
  } catch (...) {
    return "UNEXPECTED non-standard exception";
  }
}

}  // namespace installer::test
