#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace installer {

struct TransactionContext;

// Install phases, in the order the forward install reaches them.
inline constexpr const char* kPhases[] = {"preparing", "prepared", "backup", "applied",
                                          "committed"};

inline constexpr std::int64_t kJournalSchema = 2;
inline constexpr std::uint64_t kJournalLimit = 16384;  // a journal is smaller than this
inline constexpr const char* kJournalName = "journal.json";
inline constexpr const char* kJournalTemporaryName = "journal.tmp";

// The record of one install in progress ("journal.json" in the workspace).
struct InstallJournal {
  double schema = kJournalSchema;
  std::string product;
  std::string target;  // TargetLockIdentity of the target
  std::string phase;
  std::string version;
  std::string seal;
  std::string old_inode;
  std::string new_inode;
  std::string old_version;
  std::string old_seal;
};

// The journal as compact JSON with sorted keys. Raises the JSON writer's error for text
// that is not UTF-8.
std::string JournalText(const InstallJournal& journal);

// Parses journal text: all ten members required with their JSON types, else the JSON
// library's own error; nesting is refused with "journal-invalid". Phase and identity are
// the caller's to check.
InstallJournal ParseJournal(std::string_view text);

// Reads "journal.json" of the open workspace: not a link, a regular file, smaller than
// 16384 bytes, else "journal-invalid".
std::string ReadJournalText(int workspace_fd);

// Replaces the workspace's journal durably. Raises "journal-write".
void WriteJournal(const TransactionContext& context, const InstallJournal& journal);

// Whether `name` is a journal write that never completed.
bool IsUnfinishedJournal(std::string_view name);

}  // namespace installer
