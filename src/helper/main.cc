// installer-helper: the privileged install helper. It answers on standard output with one
// line beginning "OK:" or "ERROR:". The install route is not built into it yet, so every
// request is refused rather than reported as done.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 6 || std::strcmp(argv[1], "install") != 0) {
    std::printf("ERROR:usage installer-helper install IMAGE TARGET VERSION SHA256\n");
    return 2;
  }
  std::printf("ERROR:unavailable this helper cannot install yet\n");
  return 1;
}
