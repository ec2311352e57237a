// A second process for the durable-file tests:
//   replace PATH TEXT   replaces PATH's content with TEXT
//   rename FROM TO      renames FROM to TO
// Exits 0 on success, 1 on failure.
#include <string>

#include "common/durable_file.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "replace" && argc == 4) return installer::DurableReplace(argv[2], argv[3]) ? 0 : 1;
  if (mode == "rename" && argc == 4) return installer::DurableRename(argv[2], argv[3]) ? 0 : 1;
  return 2;
}
