/*
 * Table-driven tests for PackageFailure, which turns an installer exit status, a download result
 * and an optional reported detail into a PreflightError with a code, a message and a retry flag. A
 * final test checks how DecodeInstallExit sorts exit statuses into the classes 0 to 4. Each
 * FailureCase row gives one status and its expected error. ResultFor builds the download result,
 * and the rows show that only a "windows" package gets the listed codes. Statuses outside the
 * table, other platforms and a result without a preflight all fall back to install-exit. Further
 * rows check how a detail can replace the message, the code or the retry flag.
 */
#include "install_rules/failure_catalogue.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace installer {
namespace {

// An empty platform gives a DownloadResult with no preflight, which the NoPreflight row relies on.
// Any other platform gets a package that is x64/nsis for "windows" and arm64/dmg otherwise, so
// every "macos" row describes a single-image package.
DownloadResult ResultFor(const std::string& platform) {
  DownloadResult download;
  if (platform.empty()) return download;
  auto preflight = std::make_shared<PreflightResult>();
  preflight->package.platform = platform;
  preflight->package.arch = platform == "windows" ? "x64" : "arm64";
  preflight->package.format = platform == "windows" ? "nsis" : "dmg";
  download.preflight = std::move(preflight);
  return download;
}

// One expected outcome: the error's code, its message and its retryable flag. The detail is passed
// as the third argument of PackageFailure exactly as given.
struct FailureCase {
  const char* name;
  const char* platform;  // "" for a result without a preflight
  std::uint32_t status;
  std::optional<FailureDetail> detail;
  const char* code;
  std::string message;
  bool retryable;
};

// gtest uses this overload when it reports a failing row, so the row shows up by its name.
void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }

// Builds the fallback install-exit message with the status written as unsigned decimal; for
// example, 0x8006FFFF appears as 2147942399 and 0xFFFFFFFF as 4294967295.
std::string InstallExit(const std::string& status) {
  return "完整安装包返回失败（" + status + "）。请重试恢复。";
}

// The vc-runtime rows expect the low 16 bits of a status in 0x80070000..0x8007FFFF written in
// decimal: 0x80070643 gives 0x643 = 1603, and 0x8007FFFF gives 65535.
std::string VcRuntime(const std::string& code) {
  return "Microsoft Visual C++ 运行库安装失败（" + code + "）。请修复微软 x64 运行库后重试。";
}

const std::string kBusy = "另一项安装或卸载正在进行。请等它完成后点击重试。";

// In the detail rows, a non-empty detail message always replaces the row message. Its code
// replaces the base code for temp-space-insufficient, while recovery-failed keeps recovery-invalid
// but turns on retry. A detail with an empty message leaves the whole base result unchanged, code
// included.
const FailureCase kFailureCases[] = {
    {"AppBusy", "windows", 32, std::nullopt, "app-busy",
     "安装文件正在使用。请保存工程并关闭占用文件的程序，再点击重试。", true},
    {"InstallBusy", "windows", 1618, std::nullopt, "install-busy", kBusy, true},
    {"InstallBusyHresult", "windows", 0x80070652, std::nullopt, "install-busy", kBusy, true},
    {"InstallPrepare", "windows", 61001, std::nullopt, "install-prepare",
     "无法准备安装目录或恢复上次安装。请确认目录可写，并使用同一版本安装包重试。", true},
    {"InstallExtract", "windows", 61002, std::nullopt, "install-extract",
     "无法解包安装文件。请检查系统临时目录和安装盘的可用空间后重试。", true},
    {"InstallApply", "windows", 61003, std::nullopt, "install-apply",
     "安装文件校验、替换或系统登记失败。请保存工程并关闭Velmora企业版后重试。", true},
    {"InstalledUnknown", "windows", 61004, std::nullopt, "installed-unknown",
     "安装目录中的文件与安装记录不符。点击重试可更换安装位置，原有文件将保留。", true},
    {"OsTooOld", "windows", 61005, std::nullopt, "os-too-old",
     "此完整包需要原生 x64 的 Windows 10 1809 或更高版本。", false},
    {"PathVolume", "windows", 61006, std::nullopt, "path-volume",
     "请为安装文件选择本机 NTFS 目录，并避免过长的路径。", true},
    {"PathPermission", "windows", 61007, std::nullopt, "path-permission",
     "安装目录无法保存所需管理员权限，请选择其他 NTFS 目录。", true},
    {"SpaceInsufficient", "windows", 61008, std::nullopt, "space-insufficient",
     "系统临时卷或目标卷可用空间不足，请释放空间或更换目录。", true},
    {"ArtifactChanged", "windows", 61009, std::nullopt, "artifact-changed",
     "完整包缺少同版分卷或分卷摘要不符。点击重试可重新下载。", true},
    {"RecoveryInvalid", "windows", 61010, std::nullopt, "recovery-invalid",
     "上次安装的恢复记录未通过验证。请保留原安装目录并使用原版本完整包恢复。", false},
    {"Downgrade", "windows", 61011, std::nullopt, "downgrade",
     "该目录已安装更高版本。请选择对应版本或新的安装位置。", false},
    {"VcRepair", "windows", 61012, std::nullopt, "vc-repair",
     "微软 x64 运行库仍有缺件。请在系统“已安装的应用”中修复对应的 Microsoft Visual C++ "
     "x64，再重试。",
     true},
    {"SignatureInvalid", "windows", 61013, std::nullopt, "signature-invalid",
     "系统无法验证安装文件的发布者。请检查系统时间、证书更新和官方文件来源。", true},
    {"Registration", "windows", 61014, std::nullopt, "registration",
     "无法登记应用或写入公共快捷方式。请检查系统策略及权限。", true},
    {"VcRuntimeFirst", "windows", 0x80070000, std::nullopt, "vc-runtime", VcRuntime("0"), true},
    {"VcRuntime1603", "windows", 0x80070643, std::nullopt, "vc-runtime", VcRuntime("1603"), true},
    {"VcRuntimeLast", "windows", 0x8007FFFF, std::nullopt, "vc-runtime", VcRuntime("65535"), true},
    {"BelowHresultRange", "windows", 0x8006FFFF, std::nullopt, "install-exit",
     InstallExit("2147942399"), true},
    {"AboveHresultRange", "windows", 0x80080000, std::nullopt, "install-exit",
     InstallExit("2148007936"), true},
    {"UnlistedWindowsStatus", "windows", 7, std::nullopt, "install-exit", InstallExit("7"), true},
    {"BetweenRows", "windows", 61015, std::nullopt, "install-exit", InstallExit("61015"), true},
    {"MacPackageIgnoresTheTable", "macos", 61005, std::nullopt, "install-exit",
     InstallExit("61005"), true},
    {"NoPreflight", "", 32, std::nullopt, "install-exit", InstallExit("32"), true},
    {"HighestStatusInUnsignedDecimal", "macos", 0xFFFFFFFF, std::nullopt, "install-exit",
     InstallExit("4294967295"), true},
    {"TempSpaceDetailKeepsItsCode", "windows", 61002,
     FailureDetail{"temp-space-insufficient", "临时卷空间不足"}, "temp-space-insufficient",
     "临时卷空间不足", true},
    {"TempSpaceDetailOnANotRetryableRow", "windows", 61005,
     FailureDetail{"temp-space-insufficient", "临时卷空间不足"}, "temp-space-insufficient",
     "临时卷空间不足", false},
    {"RecoveryFailedDetailMakesItRetryable", "windows", 61010,
     FailureDetail{"recovery-failed", "恢复失败"}, "recovery-invalid", "恢复失败", true},
    {"OtherDetailKeepsItNotRetryable", "windows", 61010,
     FailureDetail{"recovery-other", "恢复失败"}, "recovery-invalid", "恢复失败", false},
    {"DetailMessageOnUnlistedStatus", "macos", 9, FailureDetail{"anything", "安装器报告的失败"},
     "install-exit", "安装器报告的失败", true},
    {"EmptyDetailMessageIsIgnored", "windows", 61010, FailureDetail{"recovery-failed", ""},
     "recovery-invalid", "上次安装的恢复记录未通过验证。请保留原安装目录并使用原版本完整包恢复。",
     false},
    {"EmptyDetailMessageKeepsTheBaseCode", "windows", 61002,
     FailureDetail{"temp-space-insufficient", ""}, "install-extract",
     "无法解包安装文件。请检查系统临时目录和安装盘的可用空间后重试。", true},
};

class PackageFailureTable : public testing::TestWithParam<FailureCase> {};

TEST_P(PackageFailureTable, GivesTheCatalogueError) {
  const FailureCase& row = GetParam();
  // The platform string goes through ResultFor, so an empty platform also tests the path without a
  // preflight.
  const PreflightError error = PackageFailure(row.status, ResultFor(row.platform), row.detail);
  EXPECT_EQ(error.code(), row.code);
  EXPECT_EQ(error.what(), row.message);
  EXPECT_EQ(error.retryable(), row.retryable);
}

INSTANTIATE_TEST_SUITE_P(Statuses, PackageFailureTable, testing::ValuesIn(kFailureCases),
                         [](const testing::TestParamInfo<FailureCase>& info) {
                           return std::string(info.param.name);
                         });

// Only 0, 3010, 3011 and 1 get their own classes (0 to 3). Every other status tried, including the
// neighbours 3009 and 3012, a listed failure code and the highest 32-bit value, must give 4.
TEST(DecodeInstallExit, ClassifiesEveryStatus) {
  EXPECT_EQ(DecodeInstallExit(0), 0);
  EXPECT_EQ(DecodeInstallExit(3010), 1);
  EXPECT_EQ(DecodeInstallExit(3011), 2);
  EXPECT_EQ(DecodeInstallExit(1), 3);
  for (const std::uint32_t failure : {2u, 3009u, 3012u, 32u, 61005u, 0x80070652u, 0xFFFFFFFFu}) {
    EXPECT_EQ(DecodeInstallExit(failure), 4) << failure;
  }
}

}  // namespace
}  // namespace installer
