// A second process for the durable-file tests:
//   replace PATH TEXT           replaces PATH's content with TEXT
//   replace-unwritten PATH TEXT the same, while every write of TEXT's length takes nothing
//   rename FROM TO              renames FROM to TO
// Exits 0 on success, 1 on failure.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "common/durable_file.h"

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#endif

// From now on the kernel answers every write(2) of exactly `count` bytes with 0 without
// writing anything: a descriptor that takes no bytes.
bool WritesOfCountTakeNothing(std::size_t count) {
  constexpr unsigned kLoad = BPF_LD | BPF_W | BPF_ABS;
  // The low half of the count argument; the high half is zero for any count we use.
  constexpr unsigned kCountLow = offsetof(seccomp_data, args) + 2 * sizeof(__u64);
  sock_filter filter[] = {
      BPF_STMT(kLoad, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(kLoad, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 3),
      BPF_STMT(kLoad, kCountLow),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(count), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0),  // returns 0: nothing written
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "replace" && argc == 4) return installer::DurableReplace(argv[2], argv[3]) ? 0 : 1;
  if (mode == "replace-unwritten" && argc == 4) {
    const std::string text = argv[3];
    if (!WritesOfCountTakeNothing(text.size())) return 2;
    if (installer::DurableReplace(argv[2], text)) return 0;
    return errno == EIO ? 1 : 3;
  }
  if (mode == "rename" && argc == 4) return installer::DurableRename(argv[2], argv[3]) ? 0 : 1;
  return 2;
}
