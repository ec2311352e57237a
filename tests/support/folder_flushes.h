#pragma once

// Runs a program under strace and tells whether it flushed a folder after renaming an entry
// into it: what makes a rename survive a power cut.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace installer::test {

// The renames and flushes of `argv` and its children, descriptors shown as their paths;
// empty when the program could not be traced or failed.
inline std::string TraceRenamesAndFlushes(const std::filesystem::path& log,
                                          std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"strace", "-f", "-qq", "-y", "-o", log.string(), "-e",
                             "trace=rename,renameat,renameat2,fsync,fdatasync"});
  // The leak checker cannot run under a tracer; the traced program skips it.
  ChildProcess child(argv, {"ASAN_OPTIONS=detect_leaks=0"});
  const std::optional<int> status = child.Wait(std::chrono::seconds(60));
  if (!status || *status != 0) return "";
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// True when a line of `trace` renames something to `name` and a later line flushes `folder`.
inline bool FolderFlushedAfterRename(const std::string& trace, const std::string& name,
                                     const std::filesystem::path& folder) {
  std::istringstream lines(trace);
  bool renamed = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("rename") != std::string::npos && line.find(name + "\"") != std::string::npos &&
        line.find("= 0") != std::string::npos) {
      renamed = true;
    } else if (renamed && line.find("fsync(") != std::string::npos &&
               line.find("<" + folder.string() + ">)") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// True when a flush of `file` returned 0 (on any thread) before a line of `trace` renames
// something to `name`.
inline bool FlushedBeforeRename(const std::string& trace, const std::filesystem::path& file,
                                const std::string& name) {
  std::istringstream lines(trace);
  std::set<std::string> flushing;  // threads inside a flush of `file`
  bool flushed = false;
  for (std::string line; std::getline(lines, line);) {
    const std::string thread = line.substr(0, line.find(' '));
    const bool flush = line.find("fsync(") != std::string::npos;
    if (flush && line.find("<" + file.string() + ">") != std::string::npos) {
      if (line.find("<unfinished") != std::string::npos) {
        flushing.insert(thread);
      } else if (line.find("= 0") != std::string::npos) {
        flushed = true;
      }
    } else if (line.find("fsync resumed>") != std::string::npos && flushing.erase(thread) > 0) {
      if (line.find("= 0") != std::string::npos) flushed = true;
    } else if (line.find("rename") != std::string::npos &&
               line.find(name + "\"") != std::string::npos &&
               line.find("= 0") != std::string::npos) {
      return flushed;
    }
  }
  return false;
}

}  // namespace installer::test
