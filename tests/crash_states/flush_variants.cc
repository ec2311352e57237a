// A small install-like transaction over one folder, correct or with one flush left out, for
// the crash explorer's own tests. The folder holds "app" (the old version) and "source" (the
// new one) beforehand.
//   flush_variants MODE FOLDER
// MODE: correct, no-file-fsync, no-folder-fsync, no-subfolder-fsync, no-journal-fsync,
//       tmpfile, tmpfile-no-fsync, attributes, attributes-datasync
// The journal says "copying" while the new copy is made in "staging", "copied" once that
// copy is durable; then the copy is renamed over "app" and the journal removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/durable_file.h"
#include "common/unique_fd.h"

namespace {

using installer::UniqueFd;

struct Options {
  bool file_fsync = true;
  bool folder_fsync = true;
  bool subfolder_fsync = true;
  bool journal_fsync = true;
};

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

void Check(bool ok, const char* what) {
  if (!ok) Die(what);
}

// The journal, written whole beside itself; without `flush` its bytes are never flushed.
void WriteJournal(int folder, const std::string& text, bool flush) {
  if (flush) return Check(installer::DurableReplaceAt(folder, "journal", text), "journal");
  const UniqueFd file(::openat(folder, ".journal.tmp", O_WRONLY | O_CREAT | O_EXCL, 0600));
  Check(file.valid(), "journal temporary");
  Check(::write(file.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()),
        "journal write");
  Check(::renameat(folder, ".journal.tmp", folder, "journal") == 0, "journal rename");
  Check(::fsync(folder) == 0, "journal folder");
}

int Transaction(int folder, const Options& options) {
  WriteJournal(folder, "copying\n", options.journal_fsync);
  Check(::mkdirat(folder, "staging", 0755) == 0, "mkdir");
  const UniqueFd staging(::openat(folder, "staging", O_RDONLY | O_DIRECTORY));
  Check(staging.valid(), "staging");
  {
    const UniqueFd source(::openat(folder, "source", O_RDONLY));
    const UniqueFd copy(::openat(staging.get(), "app", O_WRONLY | O_CREAT | O_EXCL, 0644));
    Check(source.valid() && copy.valid(), "open copy");
    struct stat info {};
    Check(::fstat(source.get(), &info) == 0, "stat source");
    for (off_t left = info.st_size; left > 0;) {
      const ssize_t copied = ::copy_file_range(source.get(), nullptr, copy.get(), nullptr, left, 0);
      Check(copied > 0, "copy");
      left -= copied;
    }
    if (options.file_fsync) Check(::fsync(copy.get()) == 0, "fsync copy");
  }
  if (options.subfolder_fsync) Check(::fsync(staging.get()) == 0, "fsync staging");
  Check(::fsync(folder) == 0, "fsync folder");
  WriteJournal(folder, "copied\n", options.journal_fsync);
  Check(::renameat(staging.get(), "app", folder, "app") == 0, "rename");
  if (options.folder_fsync) Check(::fsync(folder) == 0, "fsync after rename");
  Check(::fsync(staging.get()) == 0, "fsync staging after rename");
  Check(::unlinkat(folder, "journal", 0) == 0, "remove journal");
  Check(::unlinkat(folder, "staging", AT_REMOVEDIR) == 0, "remove staging");
  if (options.folder_fsync) Check(::fsync(folder) == 0, "fsync after removal");
  return 0;
}

// "app" replaced by a file made without a name, its space reserved, and linked in once
// written.
int Tmpfile(int folder, bool flush) {
  const UniqueFd file(::openat(folder, ".", O_WRONLY | O_TMPFILE, 0644));
  Check(file.valid(), "tmpfile");
  const std::string text = "new app by tmpfile\n";
  // Space reserved first, as for a large copy; not every file system can.
  if (::fallocate(file.get(), 0, 0, static_cast<off_t>(text.size())) != 0 && errno != EOPNOTSUPP) {
    Die("fallocate");
  }
  Check(::pwrite(file.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()),
        "write");
  if (flush) Check(::fdatasync(file.get()) == 0, "fdatasync");
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  Check(::linkat(AT_FDCWD, self.c_str(), folder, ".app.new", AT_SYMLINK_FOLLOW) == 0, "link");
  Check(::renameat(folder, ".app.new", folder, "app") == 0, "rename");
  Check(::fsync(folder) == 0, "fsync folder");
  return 0;
}

// "app" replaced by a file made without a name and given its mode, owner, times and an
// extended attribute; flushed whole, or (wrongly) its data alone, before it is linked in.
int Attributes(int folder, bool whole) {
  const UniqueFd file(::openat(folder, ".", O_WRONLY | O_TMPFILE, 0600));
  Check(file.valid(), "tmpfile");
  const std::string text = "new app with attributes\n";
  Check(::pwrite(file.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()),
        "write");
  Check(::fchmod(file.get(), 0755) == 0, "fchmod");
  Check(::fchown(file.get(), ::geteuid(), ::getegid()) == 0, "fchown");
  Check(::fsetxattr(file.get(), "user.velmora.kind", "application", 11, 0) == 0, "fsetxattr");
  const struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  Check(::futimens(file.get(), times) == 0, "futimens");
  Check((whole ? ::fsync(file.get()) : ::fdatasync(file.get())) == 0, "flush");
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  Check(::linkat(AT_FDCWD, self.c_str(), folder, ".app.new", AT_SYMLINK_FOLLOW) == 0, "link");
  Check(::renameat(folder, ".app.new", folder, "app") == 0, "rename");
  Check(::fsync(folder) == 0, "fsync folder");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  const UniqueFd folder(::open(argv[2], O_RDONLY | O_DIRECTORY));
  if (!folder.valid()) Die("folder");
  if (mode == "tmpfile" || mode == "tmpfile-no-fsync") {
    return Tmpfile(folder.get(), mode == "tmpfile");
  }
  if (mode == "attributes" || mode == "attributes-datasync") {
    return Attributes(folder.get(), mode == "attributes");
  }
  Options options;
  if (mode == "no-file-fsync") {
    options.file_fsync = false;
  } else if (mode == "no-folder-fsync") {
    options.folder_fsync = false;
  } else if (mode == "no-subfolder-fsync") {
    options.subfolder_fsync = false;
  } else if (mode == "no-journal-fsync") {
    options.journal_fsync = false;
  } else if (mode != "correct") {
    return 2;
  }
  return Transaction(folder.get(), options);
}
