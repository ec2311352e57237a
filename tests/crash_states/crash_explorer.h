#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "crash_states/strace_log.h"

namespace installer::test {

// What a crash may leave on disk, replayed into the watched folder.
struct CrashState {
  std::size_t point = 0;  // operations issued before the crash
  bool final = false;     // the crash came after the program had finished
  std::string kind;       // how the state was built, for messages
  // Replay makes new files: the inode number each file had in the run, mapped to the number
  // it has now, for checks of records that name files by inode.
  std::map<std::uint64_t, std::uint64_t> inodes;
};

struct ExplorationReport {
  std::size_t operations = 0;           // state-changing operations inside the folder
  std::size_t crash_points = 0;         // flushes, and the end of the run
  std::size_t states_found = 0;         // distinct states found
  std::size_t states = 0;               // distinct states checked
  std::vector<std::string> violations;  // "<kind> at <point>: <what the check said>"
  // Changes the program made outside the folder (creations, writes, renames, removals).
  std::vector<std::string> outside_changes;
};

// Records the file-system calls of a program run with strace and replays them into the
// watched folder as every state a crash may leave under POSIX rules: a file's writes are
// durable only once it is flushed, its mode, owner, times and extended attributes only once
// it is flushed whole (fsync, not fdatasync), a folder's creations, renames and removals only
// once the folder is flushed. At each flush and at the end it builds the state of what was
// made durable alone, each in-order prefix of the operations (the last write also torn in
// half), the metadata changes without their unflushed data, and out of order each unflushed
// operation left out and each one alone beside the durable ones.
class CrashExplorer {
 public:
  explicit CrashExplorer(std::filesystem::path root);
  ~CrashExplorer();
  CrashExplorer(const CrashExplorer&) = delete;
  CrashExplorer& operator=(const CrashExplorer&) = delete;

  // At most this many states are checked, spread evenly over those found.
  std::size_t max_states = 400;

  // Programs the recorded one starts are not traced (their changes are not seen).
  bool detach_on_exec = false;

  // Runs `argv` (in the folder as working directory) under strace, after taking the folder's
  // content as the starting state, and returns its exit status. Throws std::runtime_error
  // when the run or its trace fails, or, with `require_success`, when the status is not 0.
  int Record(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
             bool require_success = true);

  // What the recorded program wrote on its standard output and error.
  const std::string& Output() const { return output_; }

  // Replays a trace already recorded against the starting state taken now.
  void Load(std::string_view trace_text, const std::filesystem::path& cwd);

  // The flushes of the recorded run in order, each by the path it flushed ("" for a flush
  // of everything).
  std::vector<std::string> Flushes() const;

  // Explores as if the run had left out these flushes (numbers into Flushes()): a check that
  // a missing flush would be caught.
  void LeaveOutFlushes(const std::set<std::size_t>& numbers);

  // Replays each state into the folder and asks `check` about it; a non-empty answer is a
  // violation. The folder is left holding the program's final state.
  ExplorationReport Explore(const std::function<std::string(const CrashState&)>& check);

  // From inside a check: replays the state being checked into the folder again, for a check
  // that tries more than one thing on it; returns the inode numbers as CrashState::inodes.
  std::map<std::uint64_t, std::uint64_t> PlaceCurrent();

  struct Model;

 private:
  std::filesystem::path root_;
  std::unique_ptr<Model> model_;
  std::string output_;
};

// False when this machine does not let a process trace its children.
bool TracingAvailable();

// Whether the machine was prepared for the suite (VELMORA_TEST_MACHINE_PREPARED=1): then a
// missing facility is a failure, not a reason to skip.
bool MachinePrepared();

// In a test: skips it where strace cannot trace, or fails it there on a prepared machine.
#define VELMORA_REQUIRE_TRACING()                                               \
  do {                                                                          \
    if (!::installer::test::TracingAvailable()) {                               \
      if (::installer::test::MachinePrepared())                                 \
        FAIL() << "strace is missing or cannot trace on this prepared machine"; \
      GTEST_SKIP() << "this machine does not allow tracing";                    \
    }                                                                           \
  } while (false)

// A ScratchFolder prefix that puts the folder on the memory file system when there is one:
// recovery flushes each of the many replayed states, which costs nothing there.
std::string MemoryScratchPrefix(const std::string& name);

}  // namespace installer::test
