// The attribute values the worker applies for what an archive stores. Wine
// ignores the bits that a Unix-made value carries above the Windows ones, so
// this is checked here rather than through a file's attributes.
#include <stdio.h>

#include "../../package/archive_items.h"

int main()
{
  struct {
    UInt32 stored, applied;
  } cases[] = {
      {0x81A48000, 0x0000}, // -rw-r--r-- from a Unix-like archiver
      {0x81248001, 0x0001}, // -r--r--r--: read-only survives
      {0x41ED8010, 0x0010}, // drwxr-xr-x
      {0x81A48020, 0x0020}, // archive bit beside a POSIX mode
      {0x00000022, 0x0022}, // hidden archive file from Windows: as stored
      {0x00000001, 0x0001}, {0x00004000, 0x4000}, // no 0x8000: every bit as stored
  };
  int failed = 0, passed = 0;
  for (const auto &c : cases) {
    UInt32 got = AttributesToApply(c.stored);
    if (got != c.applied) {
      printf("FAIL AttributesToApply(0x%08X): got 0x%X, want 0x%X\n", c.stored, got, c.applied);
      failed++;
    } else {
      passed++;
    }
  }
  printf("%d passed, %d failed\n", passed, failed);
  return failed != 0;
}
