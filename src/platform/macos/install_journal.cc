/*
 * Converts the install journal to and from its JSON text, and moves that text in and out of
 * "journal.json" in a workspace folder held open by descriptor. Writing runs JournalText and then
 * a durable replace. Reading runs ReadJournalText and then ParseJournal, after which the caller
 * checks schema, phase and identity. A bad file or a nested structure raises "journal-invalid".
 */
#include "platform/macos/install_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "common/durable_file.h"
#include "common/preflight_error.h"
#include "common/unique_fd.h"
#include "platform/macos/transaction_context.h"

namespace installer {
namespace {

[[noreturn]] void Invalid() { throw PreflightError("journal-invalid", "恢复记录无效。", true); }

}  // namespace

std::string JournalText(const InstallJournal& journal) {
  nlohmann::json object = {
      {"schema", journal.schema},           {"product", journal.product},
      {"target", journal.target},           {"phase", journal.phase},
      {"version", journal.version},         {"seal", journal.seal},
      {"old_inode", journal.old_inode},     {"new_inode", journal.new_inode},
      {"old_version", journal.old_version}, {"old_seal", journal.old_seal},
  };
  // The schema field is a double, which the writer would print with a fractional part; the current
  // schema is stored as the integer constant instead, while any other value keeps its double form.
  if (journal.schema == kJournalSchema) object["schema"] = kJournalSchema;  // written as "2"
  return object.dump();  // std::map keys: ascending byte order, compact
}

InstallJournal ParseJournal(std::string_view text) {
  // The journal is one flat object: anything nested is not ours.
  const nlohmann::json::parser_callback_t flat = [](int depth, nlohmann::json::parse_event_t,
                                                    nlohmann::json&) {
    if (depth > 1) Invalid();
    // Returning true keeps every top-level element; a nested one has already thrown above.
    return true;
  };
  // Malformed text raises the library's parse error; the callback throws before a nested value is
  // built.
  const nlohmann::json object = nlohmann::json::parse(text, flat);
  InstallJournal journal;
  journal.schema = object.at("schema").get<double>();
  if (!object.at("schema").is_number()) Invalid();
  journal.product = object.at("product").get<std::string>();
  journal.target = object.at("target").get<std::string>();
  journal.phase = object.at("phase").get<std::string>();
  journal.version = object.at("version").get<std::string>();
  journal.seal = object.at("seal").get<std::string>();
  journal.old_inode = object.at("old_inode").get<std::string>();
  journal.new_inode = object.at("new_inode").get<std::string>();
  journal.old_version = object.at("old_version").get<std::string>();
  journal.old_seal = object.at("old_seal").get<std::string>();
  return journal;
}

std::string ReadJournalText(int workspace_fd) {
  UniqueFd file(
      ::openat(workspace_fd, kJournalName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat status {};
  if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_size) >= kJournalLimit) {
    Invalid();
  }
  // The buffer is exactly the limit, so a file that stays under it hits end of file before the
  // buffer fills.
  std::string text(kJournalLimit, '\0');
  size_t used = 0;
  while (used < text.size()) {
    const ssize_t got = ::read(file.get(), text.data() + used, text.size() - used);
    // An interrupted read is retried without counting anything.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Invalid();
    if (got == 0) break;
    used += static_cast<size_t>(got);
  }
  if (used >= kJournalLimit) Invalid();  // it grew while being read
  text.resize(used);
  return text;
}

void WriteJournal(const TransactionContext& context, const InstallJournal& journal) {
  const std::string text = JournalText(journal);
  if (!DurableReplaceAt(context.workspace_fd.get(), kJournalName, text, 0600)) {
    throw PreflightError("journal-write", "恢复记录写入失败。", true);
  }
}

bool IsUnfinishedJournal(std::string_view name) {
  return name == kJournalTemporaryName || IsDurableTemporaryFor(name, kJournalName);
}

}  // namespace installer
