/*
 * Records one run of a program under strace, replays its file-system calls under a watched folder
 * into a model, and builds from that model the states a crash could leave on disk. Load and Record
 * take a snapshot of the folder as the starting tree. Handle then turns each traced call into an
 * Op, applied at once to a live tree so that later names resolve as the program saw them.
 * DurableAfter and Prerequisites tell which operations a flush has fixed and which must precede
 * others. Explore builds plans of kept operations at each crash point, drops duplicates by their
 * Describe text, places each state in the folder through Materialize for the caller's check, and
 * finally restores the live tree. Record must come before Flushes, LeaveOutFlushes and Explore;
 * the last two Fail without it.
 */
#include "crash_states/crash_explorer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>

namespace installer::test {

namespace fs = std::filesystem;

namespace {

// One file, folder or link in a modelled tree; a node reached through two entries stands for a
// hard link.
struct Node {
  enum Type : char { kFile = 'f', kDir = 'd', kLink = 'l' };
  Type type = kFile;
  mode_t mode = 0644;
  std::string data;  // file bytes, or a link's target
  // For folders: entry names mapped to indices in the same Tree.
  std::map<std::string, int> entries;
  // Comes from the snapshot, a traced stat call or NoteInodes; Materialize maps it to the inode of
  // the placed copy.
  std::uint64_t inode = 0;  // its inode number in the run, when known
  std::map<std::string, std::string> xattrs;
  // Times set by the program: "" when never set, "now", or "<seconds>.<nanoseconds>".
  std::string atime;
  std::string mtime;
  long long uid = -1;  // an owner the program set; -1 leaves the one the replay gives
  long long gid = -1;
};

using Tree = std::vector<Node>;  // node 0 is the watched folder

// One traced change or flush, applied to trees by Apply; which fields matter depends on the kind.
struct Op {
  enum Kind {
    kCreate,
    kLink,
    kUnlink,
    kRename,
    kExchange,
    kWrite,
    kTruncate,
    kChmod,
    kChown,
    kTimes,
    kSetXattr,
    kRemoveXattr,
    kSync
  };
  explicit Op(Kind k) : kind(k) {}
  Kind kind;
  int node = -1;  // the node named, written or flushed; -1 with kSync flushes everything
  // The folder node and entry name that a create, link, unlink, rename or exchange acts on.
  int dir = -1;
  std::string name;
  int dir2 = -1;  // the destination of a rename
  std::string name2;
  int other = -1;  // the node an exchange swaps with
  // The bytes a write puts at `offset`, or an extended attribute's value.
  std::string data;
  std::uint64_t offset = 0;  // write offset, truncation size
  mode_t mode = 0;
  long long uid = -1;
  long long gid = -1;
  std::string atime;  // as Node; "omit" keeps the time there was
  std::string mtime;
  bool datasync = false;  // a flush of the file's data and size alone (fdatasync)
  bool left_out = false;  // a flush the exploration pretends never happened

  // Only these change a file's bytes; a "metadata" plan leaves them out unless flushed.
  bool IsData() const { return kind == kWrite || kind == kTruncate; }
  // Only these change a folder's entries, so only they chain by entry in Prerequisites and become
  // durable through a folder flush.
  bool IsEntry() const {
    return kind == kCreate || kind == kLink || kind == kUnlink || kind == kRename ||
           kind == kExchange;
  }
};

// Growing fills with zero bytes, as a file extended past its end reads back zeros.
void Resize(std::string& data, std::uint64_t size) { data.resize(size, '\0'); }

// Used on the live tree while replaying, never torn, and on each crash state, where operations may
// be applied out of order.
void Apply(Tree& tree, const Op& op, bool torn) {
  switch (op.kind) {
    case Op::kCreate:
    case Op::kLink:
      tree[op.dir].entries[op.name] = op.node;
      break;
    case Op::kUnlink: {
      auto& entries = tree[op.dir].entries;
      // The entry is removed only while it still names the op's node; in an out-of-order state, a
      // name that already leads to another node stays.
      if (auto it = entries.find(op.name); it != entries.end() && it->second == op.node) {
        entries.erase(it);
      }
      break;
    }
    case Op::kRename: {
      auto& from = tree[op.dir].entries;
      if (auto it = from.find(op.name); it != from.end() && it->second == op.node) from.erase(it);
      // The source entry is dropped under the same rule as an unlink, and the target name is then
      // pointed at the node.
      tree[op.dir2].entries[op.name2] = op.node;
      break;
    }
    case Op::kExchange:
      tree[op.dir].entries[op.name] = op.other;
      tree[op.dir2].entries[op.name2] = op.node;
      break;
    case Op::kWrite: {
      std::string& data = tree[op.node].data;
      // Example: 10 bytes at offset 4 into a 6-byte file grow it to 14; a torn write copies only
      // bytes 4 to 8, and 9 to 13 stay zero.
      const std::uint64_t end = op.offset + op.data.size();
      if (data.size() < end) Resize(data, end);
      // A torn write extended the file but only its first half reached the disk.
      const std::size_t kept = torn ? op.data.size() / 2 : op.data.size();
      data.replace(op.offset, kept, op.data, 0, kept);
      break;
    }
    case Op::kTruncate:
      // An O_TRUNC open records this with offset 0, emptying the file.
      Resize(tree[op.node].data, op.offset);
      break;
    case Op::kChmod:
      tree[op.node].mode = op.mode;
      break;
    case Op::kChown:
      if (op.uid >= 0) tree[op.node].uid = op.uid;
      if (op.gid >= 0) tree[op.node].gid = op.gid;
      break;
    case Op::kTimes:
      if (op.atime != "omit") tree[op.node].atime = op.atime;
      if (op.mtime != "omit") tree[op.node].mtime = op.mtime;
      break;
    case Op::kSetXattr:
      tree[op.node].xattrs[op.name] = op.data;
      break;
    case Op::kRemoveXattr:
      tree[op.node].xattrs.erase(op.name);
      break;
    // A flush changes no content; it matters only to DurableAfter.
    case Op::kSync:
      break;
  }
}

// The reachable tree as text, to tell states apart and to compare them.
void Describe(const Tree& tree, int node, const std::string& path, std::string& out) {
  // Entries come from std::map in name order, so equal trees give equal text; a hard-linked node
  // is described once under each of its names.
  const Node& n = tree[node];
  out += path + ' ' + static_cast<char>(n.type) + ' ' + std::to_string(n.mode) + ' ';
  if (n.uid >= 0 || n.gid >= 0) out += std::to_string(n.uid) + ':' + std::to_string(n.gid) + ' ';
  if (!n.atime.empty() || !n.mtime.empty()) out += "t=" + n.atime + '/' + n.mtime + ' ';
  for (const auto& [name, value] : n.xattrs) {
    out += "x=" + name + '=' + std::to_string(value.size()) + ':' + value + ' ';
  }
  if (n.type != Node::kDir) {
    out += std::to_string(n.data.size()) + ':' + n.data + '\n';
    return;
  }
  out += '\n';
  for (const auto& [name, child] : n.entries) Describe(tree, child, path + '/' + name, out);
}

// Gives every folder owner rights again, so that remove_all can empty folders a state left closed;
// links to folders are not followed.
void OpenUp(const fs::path& folder) {
  ::chmod(folder.c_str(), 0700);
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->symlink_status(error).type() == fs::file_type::directory) OpenUp(it->path());
  }
}

// Throwing ends the recording or the exploration under way.
void Fail(const std::string& what) { throw std::runtime_error("crash explorer: " + what); }

// "" leaves the time as it is and "now" sets the present. Otherwise the text after the dot is read
// as plain nanoseconds, the form ParseTimes writes: "12.500" gives 12 s and 500 ns.
timespec TimeOf(const std::string& text) {
  if (text.empty()) return {0, UTIME_OMIT};
  if (text == "now") return {0, UTIME_NOW};
  char* end = nullptr;
  const long long seconds = std::strtoll(text.c_str(), &end, 10);
  return {static_cast<time_t>(seconds), std::strtol(end + 1, nullptr, 10)};
}

// The attributes besides the mode, set last: the owner, the extended attributes and then the
// times, which writing into a folder would change again.
void PlaceAttributes(const Node& n, const fs::path& path) {
  for (const auto& [name, value] : n.xattrs) {
    if (::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
      Fail("cannot set attribute " + name + " of " + path.string());
    }
  }
  // A -1 id becomes all ones once cast, which fchownat takes as leaving that id unchanged.
  if ((n.uid >= 0 || n.gid >= 0) &&
      ::fchownat(AT_FDCWD, path.c_str(), static_cast<uid_t>(n.uid), static_cast<gid_t>(n.gid),
                 AT_SYMLINK_NOFOLLOW) != 0) {
    Fail("cannot set the owner of " + path.string());
  }
  if (!n.atime.empty() || !n.mtime.empty()) {
    const timespec times[2] = {TimeOf(n.atime), TimeOf(n.mtime)};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      Fail("cannot set the times of " + path.string());
    }
  }
}

// The two times of a utimensat-like call as printed ("NULL", or a list of two times or
// UTIME_NOW / UTIME_OMIT); microseconds of older calls are taken to nanoseconds.
std::pair<std::string, std::string> ParseTimes(const std::string& text) {
  if (text == "NULL") return {"now", "now"};
  std::vector<std::string> times;
  for (std::size_t at = 0; at < text.size() && times.size() < 2;) {
    const std::size_t brace = text.find('{', at);
    const std::size_t now = text.find("UTIME_NOW", at);
    const std::size_t omit = text.find("UTIME_OMIT", at);
    const std::size_t first = std::min({brace, now, omit});
    if (first == std::string::npos) break;
    // Whichever of a brace, UTIME_NOW or UTIME_OMIT comes first is taken next; 9 and 10 are the
    // lengths of those two words.
    if (first == now) {
      times.push_back("now");
      at = now + 9;
    } else if (first == omit) {
      times.push_back("omit");
      at = omit + 10;
    } else {
      const std::size_t close = text.find('}', brace);
      const std::string item = text.substr(brace, close - brace);
      const std::size_t sec = item.find("tv_sec=");
      const std::size_t nsec = item.find("tv_nsec=");
      const std::size_t usec = item.find("tv_usec=");
      long long fraction = 0;
      if (nsec != std::string::npos) {
        // strace may print the nanosecond field itself as UTIME_NOW or UTIME_OMIT; 8 is the length
        // of "tv_nsec=", and -1 and -2 mark those two cases.
        if (item.find("UTIME_NOW", nsec) == nsec + 8) fraction = -1;
        if (item.find("UTIME_OMIT", nsec) == nsec + 8) fraction = -2;
        if (fraction == 0) fraction = std::strtoll(item.c_str() + nsec + 8, nullptr, 10);
      } else if (usec != std::string::npos) {
        fraction = std::strtoll(item.c_str() + usec + 8, nullptr, 10) * 1000;
      }
      if (fraction == -1) {
        times.push_back("now");
      } else if (fraction == -2) {
        times.push_back("omit");
      } else {
        times.push_back(std::to_string(std::strtoll(item.c_str() + sec + 7, nullptr, 10)) + '.' +
                        std::to_string(fraction));
      }
      // Without a closing brace the scan ends here.
      at = close == std::string::npos ? text.size() : close + 1;
    }
  }
  // Anything but exactly two times cannot be replayed.
  if (times.size() != 2) Fail("cannot read the times " + text);
  return {times[0], times[1]};
}

// Places `node` at `path`. `placed` keeps where each node went, so a second entry for a file or
// link becomes a hard link to the first, and state.inodes maps run inode numbers to the new ones.
void Materialize(const Tree& tree, int node, const fs::path& path, std::map<int, fs::path>& placed,
                 CrashState& state) {
  const Node& n = tree[node];
  struct stat info {};
  if (auto it = placed.find(node); it != placed.end() && n.type != Node::kDir) {
    if (::link(it->second.c_str(), path.c_str()) != 0) Fail("cannot link " + path.string());
    return;
  }
  placed[node] = path;
  if (n.type == Node::kLink) {
    if (::symlink(n.data.c_str(), path.c_str()) != 0) Fail("cannot make " + path.string());
    PlaceAttributes(n, path);
  } else if (n.type == Node::kFile) {
    // Created 0600 and then set with fchmod, so the process umask cannot change the recorded mode.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) Fail("cannot create " + path.string());
    const bool written =
        ::write(fd, n.data.data(), n.data.size()) == static_cast<ssize_t>(n.data.size());
    const bool moded = ::fchmod(fd, n.mode) == 0;
    ::close(fd);
    if (!written || !moded) Fail("cannot write " + path.string());
    PlaceAttributes(n, path);
  } else {
    // Node 0 is the watched folder itself, which already exists and keeps its own mode and
    // attributes.
    if (node != 0 && ::mkdir(path.c_str(), 0700) != 0) Fail("cannot make " + path.string());
    for (const auto& [name, child] : n.entries) {
      // A folder moved below itself cannot exist on disk; such a path is left out.
      if (placed.count(child) && tree[child].type == Node::kDir) continue;
      Materialize(tree, child, path / name, placed, state);
    }
    // A folder's mode and attributes are set after its entries, since a mode without write
    // permission would stop the placing of children, and adding entries would change its times
    // again.
    if (node != 0) {
      ::chmod(path.c_str(), n.mode);
      PlaceAttributes(n, path);
    }
  }
  // Lets a check translate inode numbers the program recorded into those of the placed copies.
  if (n.inode != 0 && ::lstat(path.c_str(), &info) == 0) state.inodes[n.inode] = info.st_ino;
}

// strace prints an offset pointer as "[n]"; base 0 also reads hexadecimal. Without a bracket, as
// with NULL, the call used the file position.
std::optional<std::uint64_t> BracketNumber(const TraceValue& value) {
  const std::size_t open = value.text.find('[');
  if (open == std::string::npos) return std::nullopt;
  return std::strtoull(value.text.c_str() + open + 1, nullptr, 0);
}

// Reads the leading octal number: "0755" gives 0755.
mode_t ModeOf(const TraceValue& value) {
  return static_cast<mode_t>(std::strtoul(value.text.c_str(), nullptr, 8));
}

bool Has(const TraceValue& value, const char* flag) {
  return value.text.find(flag) != std::string::npos;
}

}  // namespace

// The recorded run. start and live grow together, because NewNode appends to both, so an index
// names the same object in every tree built from them.
struct CrashExplorer::Model {
  struct OpenFile {
    int node = -1;  // -1: outside the folder
    // Where the next plain read or write begins; shared through shared_ptr, so a duplicated
    // descriptor moves it for both.
    std::uint64_t position = 0;
    bool append = false;
  };
  // A resolved path: `inside` false means outside root, and node -1 means no entry exists by that
  // name.
  struct Where {
    bool inside = false;
    int dir = -1;  // -1 for the folder itself
    std::string name;
    int node = -1;  // -1 when missing
  };

  fs::path root;
  Tree start;    // the folder before the run; nodes created later start empty here
  Tree live;     // the folder as the program sees it
  Tree current;  // the state being checked
  std::vector<Op> ops;
  // Keyed by the traced descriptor number; several numbers may share one OpenFile after dup.
  std::map<long long, std::shared_ptr<OpenFile>> fds;
  // Base for relative names; Record starts it at root, where the child runs.
  fs::path cwd;
  // Applied by NewNode to each created mode until a traced umask call changes it.
  mode_t umask = 022;
  // Changes made outside root, reported to the check as outside_changes.
  std::vector<std::string> outside;

  // The extended attributes a program could set back: those of the user's namespace.
  static void ReadAttributes(const fs::path& path, Node& node) {
    // If listing fails, as when the names exceed 65536 bytes, the node keeps no attributes.
    std::string names(65536, '\0');
    const ssize_t length = ::llistxattr(path.c_str(), names.data(), names.size());
    if (length < 0) return;
    for (std::size_t at = 0; at < static_cast<std::size_t>(length);) {
      const std::string name(names.c_str() + at);
      at += name.size() + 1;
      // Attribute names outside the "user." namespace are skipped.
      if (name.rfind("user.", 0) != 0) continue;
      std::string value(65536, '\0');
      const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
      if (size < 0) Fail("cannot read attribute " + name + " of " + path.string());
      value.resize(static_cast<std::size_t>(size));
      node.xattrs[name] = value;
    }
  }

  // Notes the inode numbers of what the run left, for nodes it made.
  void NoteInodes(int node, const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return;
    // Only nodes still without a number get one, so numbers from the snapshot or from stat calls
    // stay; start and live receive the same value.
    if (start[node].inode == 0) start[node].inode = live[node].inode = info.st_ino;
    for (const auto& [name, child] : live[node].entries) {
      // Recurses into folders and into children that have no number yet; a missing path just
      // returns.
      if (live[child].type == Node::kDir || start[child].inode == 0) NoteInodes(child, path / name);
    }
  }

  // Reads the folder on disk into start depth first; each entry takes the next index and is added
  // to its parent, so two names of one file become two separate nodes.
  void Snapshot(int node, const fs::path& path) {
    for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
      Node child;
      struct stat info {};
      if (::lstat(entry.path().c_str(), &info) != 0) Fail("cannot read " + entry.path().string());
      child.mode = info.st_mode & 07777;
      child.inode = info.st_ino;
      ReadAttributes(entry.path(), child);
      if (S_ISDIR(info.st_mode)) {
        child.type = Node::kDir;
      } else if (S_ISLNK(info.st_mode)) {
        child.type = Node::kLink;
        child.data = fs::read_symlink(entry.path()).string();
      } else {
        // Anything that is neither folder nor link is read as file bytes.
        std::ifstream in(entry.path(), std::ios::binary);
        child.data.assign(std::istreambuf_iterator<char>(in), {});
      }
      const int id = static_cast<int>(start.size());
      start.push_back(std::move(child));
      start[node].entries[entry.path().filename().string()] = id;
      if (start[id].type == Node::kDir) Snapshot(id, entry.path());
    }
  }

  int NewNode(Node::Type type, mode_t mode, std::string data = {}) {
    Node node;
    node.type = type;
    // Example: mkdir with 0777 under umask 022 records 0755.
    node.mode = mode & ~umask & 07777;
    node.data = std::move(data);
    start.push_back(node);
    live.push_back(node);
    return static_cast<int>(live.size()) - 1;
  }

  void Add(Op op) {
    // Applying to live at once lets later calls resolve names against the state the program saw.
    Apply(live, op, false);
    ops.push_back(std::move(op));
  }

  // Walks live entries by name, lexically and without following links; every part but the last
  // must be a folder, or Fail is called. For root/a/b with "a" a folder, dir is a's index and name
  // is "b".
  Where Resolve(const fs::path& absolute) {
    Where where;
    const fs::path relative = absolute.lexically_normal().lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") return where;
    where.inside = true;
    if (relative == ".") {
      where.node = 0;
      return where;
    }
    int dir = 0;
    std::vector<std::string> parts;
    for (const fs::path& part : relative) {
      if (!part.empty() && part != ".") parts.push_back(part.string());
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      auto it = live[dir].entries.find(parts[i]);
      if (it == live[dir].entries.end() || live[it->second].type != Node::kDir) {
        Fail("no folder at " + absolute.string());
      }
      dir = it->second;
    }
    where.dir = dir;
    where.name = parts.back();
    auto it = live[dir].entries.find(where.name);
    if (it != live[dir].entries.end()) where.node = it->second;
    return where;
  }

  // The path a call names through a folder descriptor (or the working folder) and a name.
  fs::path PathAt(const TraceValue* dir, const TraceValue& name) {
    const std::string text = name.bytes.value_or("");
    // An absolute name ignores the descriptor; an empty name yields the descriptor's own path, as
    // with AT_EMPTY_PATH.
    if (!text.empty() && text[0] == '/') return text;
    fs::path base = cwd;
    if (dir && dir->path) base = *dir->path;
    return text.empty() ? base : base / text;
  }

  // strace -y prints a descriptor's path. While that path is absolute and not deleted, it is
  // resolved again, and a cached entry naming another node is replaced with a fresh one at
  // position 0. Outside root, a throwaway entry with node -1 is returned. Otherwise what Open
  // stored is used, as for nameless O_TMPFILE files.
  std::shared_ptr<OpenFile> File(const TraceValue& fd) {
    if (fd.path && !fd.deleted && (*fd.path)[0] == '/') {
      const Where where = Resolve(*fd.path);
      if (!where.inside) return std::make_shared<OpenFile>();
      auto it = fds.find(*fd.number);
      if (it != fds.end() && it->second->node == where.node) return it->second;
      auto file = std::make_shared<OpenFile>();
      file->node = where.node;
      return fds[*fd.number] = file;
    }
    auto it = fds.find(fd.number.value_or(-1));
    return it != fds.end() ? it->second : std::make_shared<OpenFile>();
  }

  // Empty and relative paths, and those under /dev, /proc and /sys, are not recorded.
  void NoteOutside(const std::string& what, const std::string& path) {
    if (path.empty() || path[0] != '/' || path.rfind("/dev/", 0) == 0 ||
        path.rfind("/proc/", 0) == 0 || path.rfind("/sys/", 0) == 0) {
      return;
    }
    outside.push_back(what + " " + path);
  }

  // The count is the call's result, so a short write records only what was taken. Without an
  // offset the position is used, or the current end under O_APPEND, and then advanced: position 10
  // and result 4 give a write at 10 and position 14.
  void Write(const TraceCall& call, const TraceValue& fd, std::string data,
             std::optional<std::uint64_t> offset) {
    const std::shared_ptr<OpenFile> file = File(fd);
    const std::uint64_t count = static_cast<std::uint64_t>(*call.result.number);
    if (file->node < 0) return NoteOutside("write", fd.path.value_or(""));
    // Fewer bytes than the result means strace cut the string at its -s limit.
    if (data.size() < count) Fail(call.name + " data cut short; raise the string limit");
    data.resize(count);
    Op op(Op::kWrite);
    op.node = file->node;
    op.offset = offset ? *offset : file->append ? live[file->node].data.size() : file->position;
    if (!offset) file->position = op.offset + count;
    op.data = std::move(data);
    // A write that took nothing adds no operation, though the position was still updated.
    if (count > 0) Add(std::move(op));
  }

  // The bytes a copy_file_range or sendfile moved: taken from the live tree when the source is
  // inside, or from the file where it lies on disk. A bracketed offset leaves the position alone.
  std::string SourceBytes(const TraceValue& fd, const TraceValue& offset_arg, std::uint64_t count) {
    const std::shared_ptr<OpenFile> file = File(fd);
    const std::optional<std::uint64_t> at = BracketNumber(offset_arg);
    const std::uint64_t offset = at ? *at : file->position;
    if (!at) file->position += count;
    if (file->node >= 0) return live[file->node].data.substr(offset, count);
    // A source outside the folder is read where it still lies.
    std::ifstream in(fd.path.value_or(""), std::ios::binary);
    std::string bytes(count, '\0');
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in.read(bytes.data(), static_cast<std::streamsize>(count))) {
      Fail("cannot read copy source " + fd.path.value_or("?"));
    }
    return bytes;
  }

  void Name(const fs::path& path, Node::Type type, mode_t mode, std::string data = {}) {
    const Where where = Resolve(path);
    if (!where.inside) return NoteOutside("create", path.string());
    Op op(Op::kCreate);
    op.dir = where.dir;
    op.name = where.name;
    op.node = NewNode(type, mode, std::move(data));
    Add(std::move(op));
  }

  // Registers the result descriptor first. Outside root only creating or truncating opens are
  // noted. O_TMPFILE makes a nameless node that a later linkat can name; a missing name is
  // created; O_TRUNC on an existing file records a truncation unless the file is already empty.
  void Open(const TraceCall& call, const TraceValue* dir, const TraceValue& name,
            const std::string& flags, mode_t mode) {
    const fs::path path = PathAt(dir, name);
    auto file = std::make_shared<OpenFile>();
    fds[*call.result.number] = file;
    const Where where = Resolve(path);
    file->append = flags.find("O_APPEND") != std::string::npos;
    if (!where.inside) {
      if (flags.find("O_CREAT") != std::string::npos ||
          flags.find("O_TRUNC") != std::string::npos) {
        NoteOutside("open", path.string());
      }
      return;
    }
    if (flags.find("O_TMPFILE") != std::string::npos) {
      file->node = NewNode(Node::kFile, mode);
      return;
    }
    if (where.node < 0) {
      Name(path, Node::kFile, mode);
      // Resolved again to learn the index Name just made.
      file->node = Resolve(path).node;
      return;
    }
    file->node = where.node;
    if (flags.find("O_TRUNC") != std::string::npos && !live[where.node].data.empty()) {
      Op op(Op::kTruncate);
      op.node = where.node;
      Add(std::move(op));
    }
  }

  void Remove(const fs::path& path) {
    const Where where = Resolve(path);
    if (!where.inside) return NoteOutside("remove", path.string());
    Op op(Op::kUnlink);
    op.dir = where.dir;
    op.name = where.name;
    op.node = where.node;
    Add(std::move(op));
  }

  // Moving out of the folder counts as removing the source. Moving in from outside Fails, since
  // the model has no content for the file. RENAME_EXCHANGE becomes an exchange that swaps both
  // entries.
  void Rename(const fs::path& from, const fs::path& to, const std::string& flags) {
    const Where source = Resolve(from);
    const Where target = Resolve(to);
    if (!source.inside && !target.inside) return NoteOutside("rename", from.string());
    if (!target.inside) {
      NoteOutside("rename", to.string());
      return Remove(from);
    }
    if (!source.inside) Fail("a file moved into the folder from " + from.string());
    Op op(flags.find("RENAME_EXCHANGE") != std::string::npos ? Op::kExchange : Op::kRename);
    op.dir = source.dir;
    op.name = source.name;
    op.node = source.node;
    op.dir2 = target.dir;
    op.name2 = target.name;
    op.other = target.node;
    Add(std::move(op));
  }

  void Link(const TraceCall& call, const TraceValue* from_dir, const TraceValue& from,
            const fs::path& to, const std::string& flags) {
    int node = -1;
    const std::string text = from.bytes.value_or("");
    static const std::string kSelf = "/proc/self/fd/";
    // The source can be a descriptor with AT_EMPTY_PATH, a /proc/…/fd/N path resolved through fds
    // by the number after its last slash, or a plain name.
    if (text.empty() && flags.find("AT_EMPTY_PATH") != std::string::npos && from_dir) {
      node = File(*from_dir)->node;
    } else if (text.rfind("/proc/", 0) == 0 && text.find("/fd/") != std::string::npos) {
      auto it = fds.find(std::atoll(text.c_str() + text.rfind('/') + 1));
      if (it != fds.end()) node = it->second->node;
    } else {
      const Where where = Resolve(PathAt(from_dir, from));
      if (where.inside) node = where.node;
    }
    const Where where = Resolve(to);
    if (!where.inside) return NoteOutside(call.name, to.string());
    // A link into the folder from outside would have no content in the model.
    if (node < 0) Fail(call.name + " from outside the folder");
    Op op(Op::kLink);
    op.dir = where.dir;
    op.name = where.name;
    op.node = node;
    Add(std::move(op));
  }

  void Chmod(int node, mode_t mode, const std::string& path) {
    if (node < 0) return NoteOutside("chmod", path);
    Op op(Op::kChmod);
    op.node = node;
    op.mode = mode & 07777;
    Add(std::move(op));
  }

  // A change of owner, times or extended attributes of `node`.
  void Attribute(int node, Op op, const std::string& path) {
    if (node < 0) return NoteOutside("attributes", path);
    op.node = node;
    Add(std::move(op));
  }

  // The node a call names by descriptor alone (an empty or missing name) or by a name.
  int NodeAt(const TraceValue& dir, const TraceValue& name) {
    if (name.text == "NULL" || (name.bytes && name.bytes->empty())) return File(dir)->node;
    return Resolve(PathAt(&dir, name)).node;
  }

  void Truncate(int node, std::uint64_t size, const std::string& path) {
    if (node < 0) return NoteOutside("truncate", path);
    Op op(Op::kTruncate);
    op.node = node;
    op.offset = size;
    Add(std::move(op));
  }

  // Not applied to live, since it changes no content; node -1 flushes everything, and the path is
  // kept for Flushes.
  void Sync(int node, std::string path, bool datasync = false) {
    Op op(Op::kSync);
    op.node = node;
    op.datasync = datasync;
    op.name = std::move(path);
    ops.push_back(std::move(op));
  }

  // Programs may remember files by inode number: note the numbers they saw.
  void NoteStat(const TraceCall& call) {
    const auto& a = call.args;
    if (a.empty()) return;
    std::uint64_t inode = 0;
    for (const TraceValue& value : a) {
      // When several arguments carry an inode number, the last one found is used.
      for (const char* key : {"st_ino=", "stx_ino="}) {
        const std::size_t at = value.text.find(key);
        if (at != std::string::npos)
          inode = std::strtoull(&value.text[at + std::strlen(key)], nullptr, 0);
      }
    }
    if (inode == 0) return;
    int node = -1;
    // fstat, or a call with an empty name, names the descriptor itself; stat and lstat name a
    // path; the rest take a descriptor and a name.
    if (call.name == "fstat" || (a.size() > 1 && a[1].bytes && a[1].bytes->empty())) {
      node = File(a[0])->node;
    } else if (call.name == "stat" || call.name == "lstat") {
      node = Resolve(PathAt(nullptr, a[0])).node;
    } else if (a.size() > 1) {
      node = Resolve(PathAt(&a[0], a[1])).node;
    }
    // The first number seen is kept, so a snapshot number is never overwritten.
    if (node >= 0 && start[node].inode == 0) start[node].inode = live[node].inode = inode;
  }

  void Handle(const TraceCall& call) {
    const std::string& n = call.name;
    const auto& a = call.args;
    auto arg = [&](std::size_t i) -> const TraceValue& {
      if (i >= a.size()) Fail("too few arguments to " + n);
      return a[i];
    };
    // umask is taken before the failure check, since its result is the old mask, not a status.
    if (n == "umask") {
      umask = ModeOf(arg(0));
      return;
    }
    // A failed call changed nothing; every other call is taken to print a numeric result.
    if (call.failed) return;
    const long long result = *call.result.number;
    if (n == "open" || n == "creat") {
      const bool creat = n == "creat";
      // creat is open with O_CREAT|O_TRUNC, and its mode is the second argument instead of the
      // third.
      Open(call, nullptr, arg(0), creat ? "O_CREAT|O_TRUNC" : arg(1).text,
           a.size() > (creat ? 1u : 2u) ? ModeOf(a[creat ? 1 : 2]) : 0);
    } else if (n == "openat") {
      Open(call, &arg(0), arg(1), arg(2).text, a.size() > 3 ? ModeOf(a[3]) : 0);
    } else if (n == "openat2") {
      const std::string& how = arg(2).text;
      const std::size_t mode = how.find("mode=");
      Open(call, &arg(0), arg(1), how,
           mode == std::string::npos
               ? 0
               : static_cast<mode_t>(std::strtoul(&how[mode + 5], nullptr, 8)));
    } else if (n == "close") {
      fds.erase(arg(0).number.value_or(-1));
    } else if (n == "close_range") {
      const long long first = arg(0).number.value_or(0);
      const unsigned long long last = std::strtoull(arg(1).text.c_str(), nullptr, 0);
      // Erases descriptors from first to last inclusive: close_range(3, 4294967295) drops every
      // entry from 3 up.
      for (auto it = fds.lower_bound(first); it != fds.end();) {
        it = static_cast<unsigned long long>(it->first) <= last ? fds.erase(it) : std::next(it);
      }
    } else if (n == "dup" || n == "dup2" || n == "dup3" ||
               (n == "fcntl" && arg(1).text.rfind("F_DUPFD", 0) == 0)) {
      // The new number shares the same OpenFile, so both move one position.
      fds[result] = File(arg(0));
    } else if (n == "chdir") {
      cwd = PathAt(nullptr, arg(0));
    } else if (n == "fchdir") {
      if (arg(0).path) cwd = *arg(0).path;
    } else if (n == "lseek") {
      // lseek's result is the new position.
      File(arg(0))->position = static_cast<std::uint64_t>(result);
    } else if (n == "read" || n == "readv") {
      // raw=read,readv keeps strace from printing read data; only the count returned matters here.
      File(arg(0))->position += static_cast<std::uint64_t>(result);
    } else if (n == "write") {
      Write(call, arg(0), arg(1).bytes.value_or(""), std::nullopt);
    } else if (n == "pwrite64") {
      Write(call, arg(0), arg(1).bytes.value_or(""),
            std::strtoull(arg(3).text.c_str(), nullptr, 0));
    } else if (n == "writev" || n == "pwritev" || n == "pwritev2") {
      std::string data;
      for (const std::string& part : arg(1).strings) data += part;
      // A vector strace cut short is dropped, so Write Fails for any nonzero count.
      if (arg(1).truncated) data.clear();
      std::optional<std::uint64_t> offset;
      if (n != "writev") offset = std::strtoull(arg(3).text.c_str(), nullptr, 0);
      Write(call, arg(0), std::move(data), offset);
    } else if (n == "copy_file_range") {
      std::string bytes = SourceBytes(arg(0), arg(1), static_cast<std::uint64_t>(result));
      // copy_file_range's arguments are the source descriptor and offset, then the target
      // descriptor and offset.
      Write(call, arg(2), std::move(bytes), BracketNumber(arg(3)));
    } else if (n == "sendfile") {
      std::string bytes = SourceBytes(arg(1), arg(2), static_cast<std::uint64_t>(result));
      Write(call, arg(0), std::move(bytes), std::nullopt);
    } else if (n == "ftruncate") {
      Truncate(File(arg(0))->node, std::strtoull(arg(1).text.c_str(), nullptr, 0),
               arg(0).path.value_or(""));
    } else if (n == "truncate") {
      const fs::path path = PathAt(nullptr, arg(0));
      Truncate(Resolve(path).node, std::strtoull(arg(1).text.c_str(), nullptr, 0), path.string());
    } else if (n == "fallocate") {
      const int node = File(arg(0))->node;
      const std::uint64_t offset = std::strtoull(arg(2).text.c_str(), nullptr, 0);
      const std::uint64_t length = std::strtoull(arg(3).text.c_str(), nullptr, 0);
      if (node < 0) return NoteOutside("fallocate", arg(0).path.value_or(""));
      const std::uint64_t size = live[node].data.size();
      // Mode 0 past the end grows the file: size 100, offset 0 and length 4096 give 4096. Punching
      // or zeroing writes zeros only up to the current size: punching 50 to 250 of 100 bytes
      // zeroes bytes 50 to 99.
      if (arg(1).text == "0" && offset + length > size) {
        Truncate(node, offset + length, "");
      } else if (Has(arg(1), "FALLOC_FL_PUNCH_HOLE") || Has(arg(1), "FALLOC_FL_ZERO_RANGE")) {
        const std::uint64_t end = std::min(offset + length, size);
        if (end > offset) {
          Op op(Op::kWrite);
          op.node = node;
          op.offset = offset;
          op.data.assign(end - offset, '\0');
          Add(std::move(op));
        }
      }
    } else if (n == "fsync" || n == "fdatasync") {
      const int node = File(arg(0))->node;
      // A flush of a descriptor outside the folder is not recorded.
      if (node >= 0) Sync(node, arg(0).path.value_or(""), n == "fdatasync");
    } else if (n == "sync" || n == "syncfs") {
      // A whole-system flush is recorded with node -1, which DurableAfter counts as flushing every
      // node.
      Sync(-1, "");
    } else if (n == "rename") {
      Rename(PathAt(nullptr, arg(0)), PathAt(nullptr, arg(1)), "");
    } else if (n == "renameat" || n == "renameat2") {
      Rename(PathAt(&arg(0), arg(1)), PathAt(&arg(2), arg(3)), a.size() > 4 ? a[4].text : "");
    } else if (n == "unlink" || n == "rmdir") {
      Remove(PathAt(nullptr, arg(0)));
    } else if (n == "unlinkat") {
      Remove(PathAt(&arg(0), arg(1)));
    } else if (n == "mkdir") {
      Name(PathAt(nullptr, arg(0)), Node::kDir, ModeOf(arg(1)));
    } else if (n == "mkdirat") {
      Name(PathAt(&arg(0), arg(1)), Node::kDir, ModeOf(arg(2)));
    } else if (n == "symlink") {
      // A link's mode goes through NewNode, so the umask applies to 0777 as well.
      Name(PathAt(nullptr, arg(1)), Node::kLink, 0777, arg(0).bytes.value_or(""));
    } else if (n == "symlinkat") {
      Name(PathAt(&arg(1), arg(2)), Node::kLink, 0777, arg(0).bytes.value_or(""));
    } else if (n == "link") {
      Link(call, nullptr, arg(0), PathAt(nullptr, arg(1)), "");
    } else if (n == "linkat") {
      Link(call, &arg(0), arg(1), PathAt(&arg(2), arg(3)), a.size() > 4 ? a[4].text : "");
    } else if (n == "fstat" || n == "stat" || n == "lstat" || n == "newfstatat" || n == "statx") {
      NoteStat(call);
    } else if (n == "fchmod") {
      Chmod(File(arg(0))->node, ModeOf(arg(1)), arg(0).path.value_or(""));
    } else if (n == "chmod" || n == "fchmodat") {
      const fs::path path = n == "chmod" ? PathAt(nullptr, arg(0)) : PathAt(&arg(0), arg(1));
      Chmod(Resolve(path).node, ModeOf(arg(n == "chmod" ? 1 : 2)), path.string());
    } else if (n == "fchown" || n == "chown" || n == "lchown" || n == "fchownat") {
      Op op(Op::kChown);
      // fchownat takes a folder and a name before the owner; the other calls have the owner as
      // their second argument.
      const std::size_t ids = n == "fchownat" ? 2 : 1;
      op.uid = std::strtoll(arg(ids).text.c_str(), nullptr, 0);
      op.gid = std::strtoll(arg(ids + 1).text.c_str(), nullptr, 0);
      const int node = n == "fchown"     ? File(arg(0))->node
                       : n == "fchownat" ? NodeAt(arg(0), arg(1))
                                         : Resolve(PathAt(nullptr, arg(0))).node;
      Attribute(node, std::move(op), arg(0).path.value_or(arg(0).bytes.value_or("")));
    } else if (n == "utimensat" || n == "futimesat" || n == "utimes") {
      Op op(Op::kTimes);
      const bool at = n != "utimes";
      // utimes has no folder descriptor, so its times are the second argument, not the third.
      std::tie(op.atime, op.mtime) = ParseTimes(arg(at ? 2 : 1).text);
      const int node = at ? NodeAt(arg(0), arg(1)) : Resolve(PathAt(nullptr, arg(0))).node;
      Attribute(node, std::move(op), arg(0).path.value_or(arg(0).bytes.value_or("")));
    } else if (n == "setxattr" || n == "lsetxattr" || n == "fsetxattr" || n == "removexattr" ||
               n == "lremovexattr" || n == "fremovexattr") {
      const bool set = n.find("setxattr") != std::string::npos;
      Op op(set ? Op::kSetXattr : Op::kRemoveXattr);
      op.name = arg(1).bytes.value_or("");
      if (set) {
        if (arg(2).truncated) Fail(n + " value cut short; raise the string limit");
        op.data = arg(2).bytes.value_or("");
        // The value is sized to the call's size argument, padded with zero bytes.
        op.data.resize(std::strtoull(arg(3).text.c_str(), nullptr, 0), '\0');
      }
      // Names starting with 'f' take a descriptor; the others take a path.
      const int node = n[0] == 'f' ? File(arg(0))->node : Resolve(PathAt(nullptr, arg(0))).node;
      Attribute(node, std::move(op), arg(0).path.value_or(arg(0).bytes.value_or("")));
    }
  }

  // The index of the flush after which operation `i` survives a crash, or ops.size(). A
  // flush of a file's data (fdatasync) keeps its data and size, which reading it back needs,
  // but not its mode, owner, times or extended attributes; it is never taken to keep a
  // folder's entries.
  std::vector<std::size_t> DurableAfter() const {
    std::vector<std::size_t> after(ops.size(), ops.size());
    auto flushed = [&](std::size_t from, int node, bool data) {
      // A full flush counts for any node; a data-only flush counts only for data operations.
      for (std::size_t s = from + 1; s < ops.size(); ++s) {
        if (ops[s].kind == Op::kSync && !ops[s].left_out &&
            (ops[s].node == -1 || (ops[s].node == node && (data || !ops[s].datasync)))) {
          return s;
        }
      }
      return ops.size();
    };
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const Op& op = ops[i];
      switch (op.kind) {
        case Op::kSync:
          after[i] = i;
          break;
        case Op::kWrite:
        case Op::kTruncate:
          // Example: a write at 2, an fsync of another file at 3 and an fsync of this file at 5
          // give after[2] = 5.
          after[i] = flushed(i, op.node, true);
          break;
        case Op::kChmod:
        case Op::kChown:
        case Op::kTimes:
        case Op::kSetXattr:
        case Op::kRemoveXattr:
          after[i] = flushed(i, op.node, false);
          break;
        case Op::kRename:
        case Op::kExchange:
          // A rename is durable only once both folders were flushed, so the later of the two
          // flushes counts.
          after[i] = std::max(flushed(i, op.dir, false), flushed(i, op.dir2, false));
          break;
        default:
          // Create, link and unlink are durable once their folder is flushed.
          after[i] = flushed(i, op.dir, false);
      }
    }
    return after;
  }

  // For each operation the earlier ones it cannot reach the disk without: those that changed
  // the same folder entry before it, and the one that made a file or folder it names. Any
  // other order is the disk's to choose.
  std::vector<std::vector<std::size_t>> Prerequisites() const {
    std::vector<std::vector<std::size_t>> before(ops.size());
    std::map<std::pair<int, std::string>, std::size_t> last_entry;
    std::map<int, std::size_t> made;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const Op& op = ops[i];
      if (op.kind == Op::kSync) continue;
      auto need = [&](int node) {
        // `made` maps a node to the create that named it first; nodes from the snapshot or from
        // O_TMPFILE have no creator.
        if (auto it = made.find(node); node >= 0 && it != made.end())
          before[i].push_back(it->second);
      };
      need(op.node);
      need(op.other);
      if (!op.IsEntry()) continue;
      need(op.dir);
      need(op.dir2);
      // Each folder entry chains to the previous operation on it. For example, a create of ".tmp"
      // followed by a rename of ".tmp" to "a" makes the rename need the create, both by that entry
      // and by `made`.
      for (const auto& key : {std::make_pair(op.dir, op.name), std::make_pair(op.dir2, op.name2)}) {
        if (key.first < 0) continue;
        if (auto it = last_entry.find(key); it != last_entry.end()) before[i].push_back(it->second);
        last_entry[key] = i;
      }
      if (op.kind == Op::kCreate) made.emplace(op.node, i);
    }
    return before;
  }
};

// A canonical root keeps Resolve's lexical comparison in line with the resolved paths strace -y
// prints.
CrashExplorer::CrashExplorer(fs::path root) : root_(fs::canonical(root)) {}

CrashExplorer::~CrashExplorer() = default;

// A fresh model: the folder's snapshot as both start and live, then each call of the trace
// replayed; an empty trace leaves only the snapshot.
void CrashExplorer::Load(std::string_view trace_text, const fs::path& cwd) {
  model_ = std::make_unique<Model>();
  model_->root = root_;
  model_->cwd = cwd;
  Node top;
  top.type = Node::kDir;
  model_->start.push_back(top);
  model_->Snapshot(0, root_);
  model_->live = model_->start;
  for (const TraceCall& call : ParseTrace(trace_text)) model_->Handle(call);
}

// Runs argv under strace inside root with `env` added and the output kept in a temporary file,
// then replays the trace over a snapshot taken before the fork. It returns the exit status and
// Fails when the run did not exit normally or, with require_success, exited nonzero.
int CrashExplorer::Record(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          bool require_success) {
  std::string trace = "/tmp/velmora-trace-XXXXXX";
  const int trace_fd = ::mkstemp(trace.data());
  if (trace_fd < 0) Fail("cannot make a trace file");
  ::close(trace_fd);
  std::string output = "/tmp/velmora-trace-output-XXXXXX";
  const int output_fd = ::mkstemp(output.data());
  if (output_fd < 0) Fail("cannot make an output file");
  // -f follows children, -y prints descriptor paths, -xx prints every string in hex and -s raises
  // the string limit so that writes arrive whole. The "?" prefix accepts calls a platform lacks,
  // and stat structures are printed in full so inode numbers can be read.
  std::vector<std::string> command = {
      "strace",
      "-f",
      "-y",
      "-xx",
      "-qq",
      "-s",
      "16777216",
      "-o",
      trace,
      "-e",
      "trace=?open,?openat,?openat2,?creat,?close,?close_range,?dup,?dup2,?dup3,?fcntl,?chdir,"
      "?fchdir,?umask,?lseek,?read,?readv,?write,?pwrite64,?writev,?pwritev,?pwritev2,"
      "?copy_file_range,?sendfile,?ftruncate,?truncate,?fallocate,?fsync,?fdatasync,?sync,"
      "?syncfs,?rename,?renameat,?renameat2,?unlink,?unlinkat,?rmdir,?mkdir,?mkdirat,?symlink,"
      "?symlinkat,?link,?linkat,?chmod,?fchmod,?fchmodat,?chown,?fchown,?lchown,?fchownat,"
      "?utimensat,?utimes,?futimesat,?setxattr,?lsetxattr,?fsetxattr,?removexattr,"
      "?lremovexattr,?fremovexattr,?stat,?lstat,?fstat,?newfstatat,?statx",
      "-e",
      "raw=read,readv",
      "-e",
      "abbrev=!?stat,?lstat,?fstat,?newfstatat,?statx"};
  // Programs it starts run untraced, as they would otherwise: a set-user-ID tool cannot
  // gain its rights under a tracer.
  if (detach_on_exec) command.insert(command.end(), {"-b", "execve"});
  command.push_back("--");
  command.insert(command.end(), argv.begin(), argv.end());
  // Taken before the run: the starting state every crash state grows from.
  Load("", root_);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(output_fd, 1);
    ::dup2(output_fd, 2);
    // The child runs inside root, where the replay's working folder starts.
    if (::chdir(root_.c_str()) != 0) ::_exit(126);
    // The leak checker traces the process itself, which a traced process cannot allow.
    const char* asan = ::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan ? asan : "") + ":detect_leaks=0";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    // putenv keeps pointers into `env`, which stays alive in the child until exec.
    for (const std::string& entry : env) ::putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> args;
    for (std::string& part : command) args.push_back(part.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(output_fd);
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::ifstream trace_in(trace, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(trace_in)), {});
  std::ifstream output_in(output, std::ios::binary);
  const std::string said((std::istreambuf_iterator<char>(output_in)), {});
  ::unlink(trace.c_str());
  ::unlink(output.c_str());
  if (pid < 0 || !WIFEXITED(status) || (require_success && WEXITSTATUS(status) != 0)) {
    Fail("the traced run failed (status " + std::to_string(status) + "): " + said);
  }
  output_ = said;
  // The starting state was taken before the run; replay the trace over it.
  auto model = std::move(model_);
  model_ = std::make_unique<Model>();
  model_->root = root_;
  model_->cwd = root_;
  model_->start = model->start;
  model_->live = model->start;
  for (const TraceCall& call : ParseTrace(text)) model_->Handle(call);
  model_->NoteInodes(0, root_);
  // What the program said is no change of its.
  std::erase(model_->outside, "write " + output);
  return WEXITSTATUS(status);
}

// Lists each flush's path in order; full flushes give "". A flush's position here is the number
// LeaveOutFlushes takes.
std::vector<std::string> CrashExplorer::Flushes() const {
  std::vector<std::string> flushes;
  if (!model_) return flushes;
  for (const Op& op : model_->ops) {
    if (op.kind == Op::kSync) flushes.push_back(op.name);
  }
  return flushes;
}

void CrashExplorer::LeaveOutFlushes(const std::set<std::size_t>& numbers) {
  if (!model_) Fail("nothing recorded");
  std::size_t number = 0;
  for (Op& op : model_->ops) {
    // Only flushes are counted, matching Flushes; each call replaces the previous choice.
    if (op.kind == Op::kSync) op.left_out = numbers.count(number++) > 0;
  }
}

// Crash points are each flush kept plus the end of the run. At each point, plans state which
// earlier operations happened; distinct states go to `check`, with at most max_states checked.
ExplorationReport CrashExplorer::Explore(
    const std::function<std::string(const CrashState&)>& check) {
  if (!model_) Fail("nothing recorded");
  const Model& m = *model_;
  const std::vector<Op>& ops = m.ops;
  const std::vector<std::size_t> after = m.DurableAfter();
  const std::vector<std::vector<std::size_t>> prerequisites = m.Prerequisites();
  ExplorationReport report;
  report.outside_changes = m.outside;
  for (const Op& op : ops) report.operations += op.kind != Op::kSync;

  struct Plan {
    Plan(std::size_t point, bool final, std::string kind, std::size_t prefix_ops,
         bool metadata_only = false, std::size_t torn_op = SIZE_MAX)
        : prefix(prefix_ops), metadata(metadata_only), torn(torn_op) {
      state.point = point;
      state.final = final;
      state.kind = std::move(kind);
    }
    CrashState state;
    std::size_t prefix = 0;  // operations below this index all happen
    bool metadata = false;   // all metadata changes happen, data only when flushed
    std::size_t torn = SIZE_MAX;
    // Out of order: with `only`, the durable operations and these; otherwise every operation
    // but these.
    std::set<std::size_t> chosen;
    bool only = false;
  };
  auto build = [&](const Plan& plan) {
    Tree tree = m.start;
    for (std::size_t i = 0; i < plan.state.point; ++i) {
      // An operation flushed before this point happens in every plan.
      const bool durable = after[i] < plan.state.point;
      bool happens = i < plan.prefix || durable || (plan.metadata && !ops[i].IsData());
      if (!plan.chosen.empty()) {
        happens = durable || (plan.only ? plan.chosen.count(i) > 0 : plan.chosen.count(i) == 0);
      }
      // A torn operation is applied half, or whole when it was already durable.
      if (happens || i == plan.torn) Apply(tree, ops[i], i == plan.torn && !durable);
    }
    return tree;
  };

  std::vector<std::size_t> points;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].kind == Op::kSync && !ops[i].left_out) points.push_back(i);
  }
  // The end of the run is always a point, marked final.
  points.push_back(ops.size());
  report.crash_points = points.size();

  std::vector<Plan> plans;
  std::set<std::size_t> seen;
  auto consider = [&](Plan plan) {
    // The same files after the run ask more of the check than before it ends.
    std::string text = plan.state.final ? "final\n" : "";
    Describe(build(plan), 0, "", text);
    if (seen.insert(std::hash<std::string>()(text)).second) plans.push_back(std::move(plan));
  };
  std::size_t previous = 0;
  for (std::size_t point : points) {
    const bool final = point == ops.size();
    consider(Plan(point, final, "durable only", 0));
    consider(Plan(point, final, "metadata without unflushed data", 0, true));
    // Prefixes from the previous point up to this one: with points at 3 and 7, the second point
    // tries keeping the first 3 to 7 operations.
    for (std::size_t j = previous; j <= point; ++j) {
      consider(Plan(point, final, "first " + std::to_string(j) + " operations", j));
      // A write of at least 2 bytes is also tried torn, with the operations before it whole.
      if (j > 0 && ops[j - 1].kind == Op::kWrite && ops[j - 1].data.size() > 1) {
        consider(Plan(point, final, "first " + std::to_string(j) + " operations, last write torn",
                      j - 1, false, j - 1));
      }
    }
    previous = point;
  }
  // Out of order: each unflushed operation left out (with what could not happen without it),
  // and each one alone beside the durable ones (with what it could not happen without).
  for (std::size_t point : points) {
    const bool final = point == ops.size();
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < point; ++i) {
      // Pending: operations done before the point that no flush has fixed yet.
      if (ops[i].kind != Op::kSync && after[i] >= point) pending.push_back(i);
    }
    for (std::size_t i : pending) {
      Plan without(point, final, "all but operation " + std::to_string(i), 0);
      without.chosen = {i};
      for (std::size_t j : pending) {
        // Leaving out one operation also leaves out every pending one that needs it. Prerequisites
        // are always earlier and pending is in order, so a single pass catches chains.
        for (std::size_t k : prerequisites[j]) {
          if (without.chosen.count(k)) without.chosen.insert(j);
        }
      }
      consider(std::move(without));
      Plan alone(point, final, "durable and operation " + std::to_string(i), 0);
      alone.only = true;
      std::vector<std::size_t> work = {i};
      while (!work.empty()) {
        const std::size_t j = work.back();
        work.pop_back();
        // Durable prerequisites happen anyway and are not added; already chosen ones are not
        // walked again.
        if (after[j] < point || !alone.chosen.insert(j).second) continue;
        work.insert(work.end(), prerequisites[j].begin(), prerequisites[j].end());
      }
      consider(std::move(alone));
    }
  }
  report.states_found = plans.size();

  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < plans.size(); ++i) chosen.push_back(i);
  if (plans.size() > max_states) {
    chosen.clear();
    // Too many plans: max_states spread evenly, the last always kept. With 25 plans and 10 states,
    // indices 0, 2, 5, 7, 10, 12, 15, 17, 20 and 24 are checked.
    for (std::size_t i = 0; i < max_states; ++i) chosen.push_back(i * plans.size() / max_states);
    chosen.back() = plans.size() - 1;
  }
  for (std::size_t index : chosen) {
    Plan& plan = plans[index];
    model_->current = build(plan);
    // The state is placed on disk before the check runs, so the check reads real files.
    plan.state.inodes = PlaceCurrent();
    ++report.states;
    const std::string verdict = check(plan.state);
    if (!verdict.empty()) {
      report.violations.push_back(plan.state.kind + " at operation " +
                                  std::to_string(plan.state.point) +
                                  (plan.state.final ? " (after the run)" : "") + ": " + verdict);
    }
  }
  // Leaves the folder as the run left it.
  model_->current = m.live;
  PlaceCurrent();
  return report;
}

// Empties root, opening closed folders first so they can be removed, then places `current`; it
// returns the run-to-placed inode map.
std::map<std::uint64_t, std::uint64_t> CrashExplorer::PlaceCurrent() {
  if (!model_ || model_->current.empty()) Fail("no state is being checked");
  OpenUp(root_);
  for (const fs::directory_entry& entry : fs::directory_iterator(root_)) {
    fs::remove_all(entry.path());
  }
  std::map<int, fs::path> placed;
  CrashState state;
  Materialize(model_->current, 0, root_, placed, state);
  return state.inodes;
}

// Only the value "1" counts.
bool MachinePrepared() {
  const char* prepared = ::getenv("VELMORA_TEST_MACHINE_PREPARED");
  return prepared != nullptr && std::string(prepared) == "1";
}

bool TracingAvailable() {
  // Probed once per process, by running strace on `true` with its output discarded.
  static const bool available = [] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("strace", "strace", "-qq", "-o", "/dev/null", "true", nullptr);
      ::_exit(127);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }();
  return available;
}

// Example: "velmora-crash" becomes "../dev/shm/velmora-crash", so the folder
// "/tmp/../dev/shm/velmora-crash-XXXXXX" lies in memory.
std::string MemoryScratchPrefix(const std::string& name) {
  // ScratchFolder makes "/tmp/<prefix>-XXXXXX".
  return ::access("/dev/shm", W_OK | X_OK) == 0 ? "../dev/shm/" + name : name;
}

}  // namespace installer::test
