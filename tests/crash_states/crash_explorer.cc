#include "crash_states/crash_explorer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

namespace installer::test {

namespace fs = std::filesystem;

namespace {

struct Node {
  enum Type : char { kFile = 'f', kDir = 'd', kLink = 'l' };
  Type type = kFile;
  mode_t mode = 0644;
  std::string data;  // file bytes, or a link's target
  std::map<std::string, int> entries;
  std::uint64_t inode = 0;  // its inode number in the run, when known
};

using Tree = std::vector<Node>;  // node 0 is the watched folder

struct Op {
  enum Kind { kCreate, kLink, kUnlink, kRename, kExchange, kWrite, kTruncate, kChmod, kSync };
  explicit Op(Kind k) : kind(k) {}
  Kind kind;
  int node = -1;  // the node named, written or flushed; -1 with kSync flushes everything
  int dir = -1;
  std::string name;
  int dir2 = -1;  // the destination of a rename
  std::string name2;
  int other = -1;  // the node an exchange swaps with
  std::string data;
  std::uint64_t offset = 0;  // write offset, truncation size
  mode_t mode = 0;
  bool left_out = false;  // a flush the exploration pretends never happened

  bool IsData() const { return kind == kWrite || kind == kTruncate; }
};

void Resize(std::string& data, std::uint64_t size) { data.resize(size, '\0'); }

void Apply(Tree& tree, const Op& op, bool torn) {
  switch (op.kind) {
    case Op::kCreate:
    case Op::kLink:
      tree[op.dir].entries[op.name] = op.node;
      break;
    case Op::kUnlink: {
      auto& entries = tree[op.dir].entries;
      if (auto it = entries.find(op.name); it != entries.end() && it->second == op.node) {
        entries.erase(it);
      }
      break;
    }
    case Op::kRename: {
      auto& from = tree[op.dir].entries;
      if (auto it = from.find(op.name); it != from.end() && it->second == op.node) from.erase(it);
      tree[op.dir2].entries[op.name2] = op.node;
      break;
    }
    case Op::kExchange:
      tree[op.dir].entries[op.name] = op.other;
      tree[op.dir2].entries[op.name2] = op.node;
      break;
    case Op::kWrite: {
      std::string& data = tree[op.node].data;
      const std::uint64_t end = op.offset + op.data.size();
      if (data.size() < end) Resize(data, end);
      // A torn write extended the file but only its first half reached the disk.
      const std::size_t kept = torn ? op.data.size() / 2 : op.data.size();
      data.replace(op.offset, kept, op.data, 0, kept);
      break;
    }
    case Op::kTruncate:
      Resize(tree[op.node].data, op.offset);
      break;
    case Op::kChmod:
      tree[op.node].mode = op.mode;
      break;
    case Op::kSync:
      break;
  }
}

// The reachable tree as text, to tell states apart and to compare them.
void Describe(const Tree& tree, int node, const std::string& path, std::string& out) {
  const Node& n = tree[node];
  out += path + ' ' + static_cast<char>(n.type) + ' ' + std::to_string(n.mode) + ' ';
  if (n.type != Node::kDir) {
    out += std::to_string(n.data.size()) + ':' + n.data + '\n';
    return;
  }
  out += '\n';
  for (const auto& [name, child] : n.entries) Describe(tree, child, path + '/' + name, out);
}

void OpenUp(const fs::path& folder) {
  ::chmod(folder.c_str(), 0700);
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->symlink_status(error).type() == fs::file_type::directory) OpenUp(it->path());
  }
}

void Fail(const std::string& what) { throw std::runtime_error("crash explorer: " + what); }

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
  } else if (n.type == Node::kFile) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) Fail("cannot create " + path.string());
    const bool written =
        ::write(fd, n.data.data(), n.data.size()) == static_cast<ssize_t>(n.data.size());
    const bool moded = ::fchmod(fd, n.mode) == 0;
    ::close(fd);
    if (!written || !moded) Fail("cannot write " + path.string());
  } else {
    if (node != 0 && ::mkdir(path.c_str(), 0700) != 0) Fail("cannot make " + path.string());
    for (const auto& [name, child] : n.entries) {
      // A folder moved below itself cannot exist on disk; such a path is left out.
      if (placed.count(child) && tree[child].type == Node::kDir) continue;
      Materialize(tree, child, path / name, placed, state);
    }
    if (node != 0) ::chmod(path.c_str(), n.mode);
  }
  if (n.inode != 0 && ::lstat(path.c_str(), &info) == 0) state.inodes[n.inode] = info.st_ino;
}

std::optional<std::uint64_t> BracketNumber(const TraceValue& value) {
  const std::size_t open = value.text.find('[');
  if (open == std::string::npos) return std::nullopt;
  return std::strtoull(value.text.c_str() + open + 1, nullptr, 0);
}

mode_t ModeOf(const TraceValue& value) {
  return static_cast<mode_t>(std::strtoul(value.text.c_str(), nullptr, 8));
}

bool Has(const TraceValue& value, const char* flag) {
  return value.text.find(flag) != std::string::npos;
}

}  // namespace

struct CrashExplorer::Model {
  struct OpenFile {
    int node = -1;  // -1: outside the folder
    std::uint64_t position = 0;
    bool append = false;
  };
  struct Where {
    bool inside = false;
    int dir = -1;  // -1 for the folder itself
    std::string name;
    int node = -1;  // -1 when missing
  };

  fs::path root;
  Tree start;  // the folder before the run; nodes created later start empty here
  Tree live;   // the folder as the program sees it
  std::vector<Op> ops;
  std::map<long long, std::shared_ptr<OpenFile>> fds;
  fs::path cwd;
  mode_t umask = 022;
  std::vector<std::string> outside;

  // Notes the inode numbers of what the run left, for nodes it made.
  void NoteInodes(int node, const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return;
    if (start[node].inode == 0) start[node].inode = live[node].inode = info.st_ino;
    for (const auto& [name, child] : live[node].entries) {
      if (live[child].type == Node::kDir || start[child].inode == 0) NoteInodes(child, path / name);
    }
  }

  void Snapshot(int node, const fs::path& path) {
    for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
      Node child;
      struct stat info {};
      if (::lstat(entry.path().c_str(), &info) != 0) Fail("cannot read " + entry.path().string());
      child.mode = info.st_mode & 07777;
      child.inode = info.st_ino;
      if (S_ISDIR(info.st_mode)) {
        child.type = Node::kDir;
      } else if (S_ISLNK(info.st_mode)) {
        child.type = Node::kLink;
        child.data = fs::read_symlink(entry.path()).string();
      } else {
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
    node.mode = mode & ~umask & 07777;
    node.data = std::move(data);
    start.push_back(node);
    live.push_back(node);
    return static_cast<int>(live.size()) - 1;
  }

  void Add(Op op) {
    Apply(live, op, false);
    ops.push_back(std::move(op));
  }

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
    if (!text.empty() && text[0] == '/') return text;
    fs::path base = cwd;
    if (dir && dir->path) base = *dir->path;
    return text.empty() ? base : base / text;
  }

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

  void NoteOutside(const std::string& what, const std::string& path) {
    if (path.empty() || path[0] != '/' || path.rfind("/dev/", 0) == 0 ||
        path.rfind("/proc/", 0) == 0 || path.rfind("/sys/", 0) == 0) {
      return;
    }
    outside.push_back(what + " " + path);
  }

  void Write(const TraceCall& call, const TraceValue& fd, std::string data,
             std::optional<std::uint64_t> offset) {
    const std::shared_ptr<OpenFile> file = File(fd);
    const std::uint64_t count = static_cast<std::uint64_t>(*call.result.number);
    if (file->node < 0) return NoteOutside("write", fd.path.value_or(""));
    if (data.size() < count) Fail(call.name + " data cut short; raise the string limit");
    data.resize(count);
    Op op(Op::kWrite);
    op.node = file->node;
    op.offset = offset ? *offset : file->append ? live[file->node].data.size() : file->position;
    if (!offset) file->position = op.offset + count;
    op.data = std::move(data);
    if (count > 0) Add(std::move(op));
  }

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

  void Truncate(int node, std::uint64_t size, const std::string& path) {
    if (node < 0) return NoteOutside("truncate", path);
    Op op(Op::kTruncate);
    op.node = node;
    op.offset = size;
    Add(std::move(op));
  }

  void Sync(int node, std::string path) {
    Op op(Op::kSync);
    op.node = node;
    op.name = std::move(path);
    ops.push_back(std::move(op));
  }

  // Programs may remember files by inode number: note the numbers they saw.
  void NoteStat(const TraceCall& call) {
    const auto& a = call.args;
    if (a.empty()) return;
    std::uint64_t inode = 0;
    for (const TraceValue& value : a) {
      for (const char* key : {"st_ino=", "stx_ino="}) {
        const std::size_t at = value.text.find(key);
        if (at != std::string::npos)
          inode = std::strtoull(&value.text[at + std::strlen(key)], nullptr, 0);
      }
    }
    if (inode == 0) return;
    int node = -1;
    if (call.name == "fstat" || (a.size() > 1 && a[1].bytes && a[1].bytes->empty())) {
      node = File(a[0])->node;
    } else if (call.name == "stat" || call.name == "lstat") {
      node = Resolve(PathAt(nullptr, a[0])).node;
    } else if (a.size() > 1) {
      node = Resolve(PathAt(&a[0], a[1])).node;
    }
    if (node >= 0 && start[node].inode == 0) start[node].inode = live[node].inode = inode;
  }

  void Handle(const TraceCall& call) {
    const std::string& n = call.name;
    const auto& a = call.args;
    auto arg = [&](std::size_t i) -> const TraceValue& {
      if (i >= a.size()) Fail("too few arguments to " + n);
      return a[i];
    };
    if (n == "umask") {
      umask = ModeOf(arg(0));
      return;
    }
    if (call.failed) return;
    const long long result = *call.result.number;
    if (n == "open" || n == "creat") {
      const bool creat = n == "creat";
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
      for (auto it = fds.lower_bound(first); it != fds.end();) {
        it = static_cast<unsigned long long>(it->first) <= last ? fds.erase(it) : std::next(it);
      }
    } else if (n == "dup" || n == "dup2" || n == "dup3" ||
               (n == "fcntl" && arg(1).text.rfind("F_DUPFD", 0) == 0)) {
      fds[result] = File(arg(0));
    } else if (n == "chdir") {
      cwd = PathAt(nullptr, arg(0));
    } else if (n == "fchdir") {
      if (arg(0).path) cwd = *arg(0).path;
    } else if (n == "lseek") {
      File(arg(0))->position = static_cast<std::uint64_t>(result);
    } else if (n == "read" || n == "readv") {
      File(arg(0))->position += static_cast<std::uint64_t>(result);
    } else if (n == "write") {
      Write(call, arg(0), arg(1).bytes.value_or(""), std::nullopt);
    } else if (n == "pwrite64") {
      Write(call, arg(0), arg(1).bytes.value_or(""),
            std::strtoull(arg(3).text.c_str(), nullptr, 0));
    } else if (n == "writev" || n == "pwritev" || n == "pwritev2") {
      std::string data;
      for (const std::string& part : arg(1).strings) data += part;
      if (arg(1).truncated) data.clear();
      std::optional<std::uint64_t> offset;
      if (n != "writev") offset = std::strtoull(arg(3).text.c_str(), nullptr, 0);
      Write(call, arg(0), std::move(data), offset);
    } else if (n == "copy_file_range") {
      std::string bytes = SourceBytes(arg(0), arg(1), static_cast<std::uint64_t>(result));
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
      if (node >= 0) Sync(node, arg(0).path.value_or(""));
    } else if (n == "sync" || n == "syncfs") {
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
    }
  }

  // The index of the flush after which operation `i` survives a crash, or ops.size().
  std::vector<std::size_t> DurableAfter() const {
    std::vector<std::size_t> after(ops.size(), ops.size());
    auto flushed = [&](std::size_t from, int node) {
      for (std::size_t s = from + 1; s < ops.size(); ++s) {
        if (ops[s].kind == Op::kSync && !ops[s].left_out &&
            (ops[s].node == -1 || ops[s].node == node)) {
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
        case Op::kChmod:
          after[i] = flushed(i, op.node);
          break;
        case Op::kRename:
        case Op::kExchange:
          after[i] = std::max(flushed(i, op.dir), flushed(i, op.dir2));
          break;
        default:
          after[i] = flushed(i, op.dir);
      }
    }
    return after;
  }
};

CrashExplorer::CrashExplorer(fs::path root) : root_(fs::canonical(root)) {}

CrashExplorer::~CrashExplorer() = default;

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

void CrashExplorer::Record(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env) {
  std::string trace = "/tmp/velmora-trace-XXXXXX";
  const int trace_fd = ::mkstemp(trace.data());
  if (trace_fd < 0) Fail("cannot make a trace file");
  ::close(trace_fd);
  std::string output = "/tmp/velmora-trace-output-XXXXXX";
  const int output_fd = ::mkstemp(output.data());
  if (output_fd < 0) Fail("cannot make an output file");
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
      "?symlinkat,?link,?linkat,?chmod,?fchmod,?fchmodat,?stat,?lstat,?fstat,?newfstatat,?statx",
      "-e",
      "raw=read,readv",
      "-e",
      "abbrev=!?stat,?lstat,?fstat,?newfstatat,?statx",
      "--"};
  command.insert(command.end(), argv.begin(), argv.end());
  // Taken before the run: the starting state every crash state grows from.
  Load("", root_);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(output_fd, 1);
    ::dup2(output_fd, 2);
    if (::chdir(root_.c_str()) != 0) ::_exit(126);
    // The leak checker traces the process itself, which a traced process cannot allow.
    const char* asan = ::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan ? asan : "") + ":detect_leaks=0";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    for (const std::string& entry : env) ::putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> args;
    for (std::string& part : command) args.push_back(part.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(output_fd);
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::ifstream trace_in(trace, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(trace_in)), {});
  std::ifstream output_in(output, std::ios::binary);
  const std::string said((std::istreambuf_iterator<char>(output_in)), {});
  ::unlink(trace.c_str());
  ::unlink(output.c_str());
  if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail("the traced run failed (status " + std::to_string(status) + "): " + said);
  }
  // The starting state was taken before the run; replay the trace over it.
  auto model = std::move(model_);
  model_ = std::make_unique<Model>();
  model_->root = root_;
  model_->cwd = root_;
  model_->start = model->start;
  model_->live = model->start;
  for (const TraceCall& call : ParseTrace(text)) model_->Handle(call);
  model_->NoteInodes(0, root_);
}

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
    if (op.kind == Op::kSync) op.left_out = numbers.count(number++) > 0;
  }
}

ExplorationReport CrashExplorer::Explore(
    const std::function<std::string(const CrashState&)>& check) {
  if (!model_) Fail("nothing recorded");
  const Model& m = *model_;
  const std::vector<Op>& ops = m.ops;
  const std::vector<std::size_t> after = m.DurableAfter();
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
  };
  auto build = [&](const Plan& plan) {
    Tree tree = m.start;
    for (std::size_t i = 0; i < plan.state.point; ++i) {
      const bool durable = after[i] < plan.state.point;
      const bool happens = i < plan.prefix || durable || (plan.metadata && !ops[i].IsData());
      if (happens || i == plan.torn) Apply(tree, ops[i], i == plan.torn && !durable);
    }
    return tree;
  };

  std::vector<std::size_t> points;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].kind == Op::kSync && !ops[i].left_out) points.push_back(i);
  }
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
    for (std::size_t j = previous; j <= point; ++j) {
      consider(Plan(point, final, "first " + std::to_string(j) + " operations", j));
      if (j > 0 && ops[j - 1].kind == Op::kWrite && ops[j - 1].data.size() > 1) {
        consider(Plan(point, final, "first " + std::to_string(j) + " operations, last write torn",
                      j - 1, false, j - 1));
      }
    }
    previous = point;
  }

  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < plans.size(); ++i) chosen.push_back(i);
  if (plans.size() > max_states) {
    chosen.clear();
    for (std::size_t i = 0; i < max_states; ++i) chosen.push_back(i * plans.size() / max_states);
    chosen.back() = plans.size() - 1;
  }
  auto place = [&](const Tree& tree, CrashState& state) {
    OpenUp(root_);
    for (const fs::directory_entry& entry : fs::directory_iterator(root_)) {
      fs::remove_all(entry.path());
    }
    std::map<int, fs::path> placed;
    Materialize(tree, 0, root_, placed, state);
  };
  for (std::size_t index : chosen) {
    Plan& plan = plans[index];
    place(build(plan), plan.state);
    ++report.states;
    const std::string verdict = check(plan.state);
    if (!verdict.empty()) {
      report.violations.push_back(plan.state.kind + " at operation " +
                                  std::to_string(plan.state.point) +
                                  (plan.state.final ? " (after the run)" : "") + ": " + verdict);
    }
  }
  CrashState last;
  place(m.live, last);
  return report;
}

bool TracingAvailable() {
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

std::string MemoryScratchPrefix(const std::string& name) {
  // ScratchFolder makes "/tmp/<prefix>-XXXXXX".
  return ::access("/dev/shm", W_OK | X_OK) == 0 ? "../dev/shm/" + name : name;
}

}  // namespace installer::test
