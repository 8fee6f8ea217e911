// Runs one installation in a process of its own, which then ends, so that the swap script it
// starts goes ahead at once. Arguments: bundle path, archive URL, archive digest (may be empty).
// Exit status 0: the script was started; 1: the download was opened instead.
#include "update/updater.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  updater::Install how;
  how.sha256 = argv[3];
  return updater::_apply_update(argv[1], argv[2], how) ? 0 : 1;
}
