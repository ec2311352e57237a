/*
 * Turns the exit status of a package install into an outcome class and a user-facing error.
 * DecodeInstallExit sorts a status into classes 0 to 4, which InstallService reads as success,
 * success with cleanup pending, reboot required, authorization cancelled, and failure. For class
 * 4, PackageFailure takes BaseFailure's catalogue error and may let a failure detail from the
 * backend replace its message, code and retry flag.
 */
#include "install_rules/failure_catalogue.h"

#include <array>
#include <string_view>

namespace installer {
namespace {

// One row of the Windows package installer's exit codes: statuses first..last. A row with a
// message tail shows the low 16 bits of the status between the head and the tail.
struct WindowsExit {
  // Inclusive bounds; a row for one status has first equal to last.
  std::uint32_t first;
  std::uint32_t last;
  const char* code;
  const char* message;
  // Null when the message is shown as it stands.
  const char* message_tail;
  bool retryable;
};

// The first matching row wins, so 0x80070652 is "install-busy" before the HRESULT range.
constexpr std::array<WindowsExit, 18> kWindowsExits = {{
    {32, 32, "app-busy", "安装文件正在使用。请保存工程并关闭占用文件的程序，再点击重试。", nullptr,
     true},
    {1618, 1618, "install-busy", "另一项安装或卸载正在进行。请等它完成后点击重试。", nullptr, true},
    {0x80070652, 0x80070652, "install-busy", "另一项安装或卸载正在进行。请等它完成后点击重试。",
     nullptr, true},
    {61001, 61001, "install-prepare",
     "无法准备安装目录或恢复上次安装。请确认目录可写，并使用同一版本安装包重试。", nullptr, true},
    {61002, 61002, "install-extract",
     "无法解包安装文件。请检查系统临时目录和安装盘的可用空间后重试。", nullptr, true},
    {61003, 61003, "install-apply",
     "安装文件校验、替换或系统登记失败。请保存工程并关闭Velmora企业版后重试。", nullptr, true},
    {61004, 61004, "installed-unknown",
     "安装目录中的文件与安装记录不符。点击重试可更换安装位置，原有文件将保留。", nullptr, true},
    {61005, 61005, "os-too-old", "此完整包需要原生 x64 的 Windows 10 1809 或更高版本。", nullptr,
     false},
    {61006, 61006, "path-volume", "请为安装文件选择本机 NTFS 目录，并避免过长的路径。", nullptr,
     true},
    {61007, 61007, "path-permission", "安装目录无法保存所需管理员权限，请选择其他 NTFS 目录。",
     nullptr, true},
    {61008, 61008, "space-insufficient", "系统临时卷或目标卷可用空间不足，请释放空间或更换目录。",
     nullptr, true},
    {61009, 61009, "artifact-changed", "完整包缺少同版分卷或分卷摘要不符。点击重试可重新下载。",
     nullptr, true},
    {61010, 61010, "recovery-invalid",
     "上次安装的恢复记录未通过验证。请保留原安装目录并使用原版本完整包恢复。", nullptr, false},
    {61011, 61011, "downgrade", "该目录已安装更高版本。请选择对应版本或新的安装位置。", nullptr,
     false},
    {61012, 61012, "vc-repair",
     "微软 x64 运行库仍有缺件。请在系统“已安装的应用”中修复对应的 Microsoft Visual C++ "
     "x64，再重试。",
     nullptr, true},
    {61013, 61013, "signature-invalid",
     "系统无法验证安装文件的发布者。请检查系统时间、证书更新和官方文件来源。", nullptr, true},
    {61014, 61014, "registration", "无法登记应用或写入公共快捷方式。请检查系统策略及权限。",
     nullptr, true},
    {0x80070000, 0x8007FFFF, "vc-runtime", "Microsoft Visual C++ 运行库安装失败（",
     "）。请修复微软 x64 运行库后重试。", true},
}};

PreflightError BaseFailure(std::uint32_t status, const DownloadResult& download) {
  if (download.preflight && download.preflight->package.platform == "windows") {
    for (const WindowsExit& row : kWindowsExits) {
      // Inclusive range test, e.g. 0x80070005 passes only the last row and shows as "5", its low
      // 16 bits in decimal.
      if (status < row.first || status > row.last) continue;
      if (row.message_tail == nullptr) return PreflightError(row.code, row.message, row.retryable);
      return PreflightError(row.code,
                            row.message + std::to_string(status & 0xFFFFu) + row.message_tail,
                            row.retryable);
    }
  }
  // Non-Windows packages and unlisted statuses, e.g. 61015, get this retryable error with the full
  // status in decimal.
  return PreflightError("install-exit",
                        "完整安装包返回失败（" + std::to_string(status) + "）。请重试恢复。", true);
}

}  // namespace

// Any status not listed, including every catalogue row, falls to class 4.
int DecodeInstallExit(std::uint32_t status) {
  switch (status) {
    case 0:
      return 0;
    case 3010:
      return 1;
    case 3011:
      return 2;
    case 1:
      return 3;
    default:
      return 4;
  }
}

PreflightError PackageFailure(std::uint32_t status, const DownloadResult& download,
                              const std::optional<FailureDetail>& detail) {
  PreflightError base = BaseFailure(status, download);
  // Without a detail, or with an empty message, the catalogue error stands unchanged.
  if (!detail || detail->message.empty()) return base;
  // Only this detail code replaces the catalogue code; otherwise the code that Finish checks for
  // path selection is the catalogue's.
  const std::string& code = detail->code == "temp-space-insufficient" ? detail->code : base.code();
  // A non-retryable row such as "downgrade" becomes retryable only when the detail code is
  // "recovery-failed".
  const bool retryable = base.retryable() || detail->code == "recovery-failed";
  return PreflightError(code, detail->message, retryable);
}

}  // namespace installer
