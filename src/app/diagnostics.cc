/*
 * Builds a plain-text failure summary and keeps a file equal to it. DiagnosticsText formats a
 * status and host into the summary, IsFailureSnapshot decides which statuses count as failures,
 * and ErrorFileWriter::OnChanged joins the two on each state change. The writer remembers the last
 * text it accepted, so the same failure is not written twice.
 */
#include "app/diagnostics.h"

#include <sys/stat.h>

#include <wx/log.h>

#include <system_error>

#include "common/durable_file.h"
#include "common/vendor.h"
#include "primitives/preflight_records.h"

namespace installer {

wxString DiagnosticsText(const InstallStatus& status, const Host& host) {
  wxString text = wxString::FromUTF8(std::string("小安装器 ") + vendor::kInstallerVersion +
                                     "  ·  错误 " + status.code);
  text << "\n" << status.message;
  if (status.preflight) {
    text << "\n" << wxString::FromUTF8("完整包 " + status.preflight->manifest.version);
  }
  text << "\n" << wxString::FromUTF8(host.platform + " " + host.arch + " " + host.os_version);
  return text;
}

bool IsFailureSnapshot(const InstallStatus& status) {
  // A snapshot without a code is never a failure snapshot, whatever its stage.
  if (status.code.empty()) return false;
  return status.stage == Stage::Error || status.stage == Stage::Cancelled ||
         status.stage == Stage::Success;
}

ErrorFileWriter::ErrorFileWriter(std::filesystem::path data_directory, Host host)
    : data_directory_(std::move(data_directory)), host_(std::move(host)) {}

void ErrorFileWriter::OnChanged(const InstallStatus& status) {
  if (!IsFailureSnapshot(status)) return;
  const wxString text = DiagnosticsText(status, host_);
  // The comparison comes before any file access, so repeated changes with the same failure cost no
  // I/O. last_ is updated before the write, so a write that fails is not retried for the same
  // text.
  if (text == last_) return;
  last_ = text;
  // Silences the toolkit's log output for the rest of this call, so a failing write shows nothing
  // to the user.
  const wxLogNull quiet;
  std::error_code error;
  // 0777 before the umask, like any folder the user's own programs make.
  std::filesystem::create_directories(data_directory_, error);
  // create_directories reports through `error` instead of throwing; this check returns whenever
  // the folder still does not exist, whatever the cause.
  if (!std::filesystem::is_directory(data_directory_, error)) return;
  const wxScopedCharBuffer bytes = text.utf8_str();
  DurableReplace(file(), std::string_view(bytes.data(), bytes.length()), 0644);
}

}  // namespace installer
