/*
 * Uses Linux renameat2 with RENAME_NOREPLACE, so the existence check and the rename happen in one
 * call.
 */
#include "platform/host/exclusive_rename.h"

#include <fcntl.h>
#include <stdio.h>

namespace installer::host {

bool RenameExclusiveAt(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0;
}

}  // namespace installer::host
