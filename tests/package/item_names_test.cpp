// The rules of CheckArchiveItems, one item per case: names that stay in the
// target folder and that Windows stores as given pass; device names, levels
// ending in a dot or a space, characters Windows refuses (the backslash
// among them) and names that leave the folder are refused with
// SZ_ERROR_ARCHIVE before anything is written. Anti-items and symbolic
// links are refused as unsupported, a block beyond the installer's memory
// as SZ_ERROR_MEM. Names are UTF-16 as the archive stores them.
#include <stdio.h>
#include <string.h>

#include "../../package/archive_items.h"
#include "../../package/installer_limits.h"

// Checks one item as the only one of an archive: its name, its fields, and
// the size of its block (none when blockSize is 0).
static SRes CheckItem(const char16_t *name, const CSzFileItem &item, UInt64 blockSize)
{
  static Byte units[2 * TARGET_PATH_UNITS];
  size_t length = 0;
  while (name[length])
    length++;
  for (size_t k = 0; k <= length; k++) {
    units[2 * k] = (Byte)(name[k] & 0xFF);
    units[2 * k + 1] = (Byte)(name[k] >> 8);
  }
  size_t offsets[2] = {0, length + 1};
  CSzArEx db;
  SzArEx_Init(&db);
  db.db.NumFiles = 1;
  db.FileNameOffsets = offsets;
  db.FileNames.data = units;
  db.FileNames.size = 2 * (length + 1);
  CSzFileItem files[1] = {item};
  db.db.Files = files;
  UInt32 folderOfItem[1] = {blockSize ? 0 : (UInt32)-1};
  db.FileIndexToFolderIndexMap = folderOfItem;
  // A Copy block of one packed stream as long as the block.
  CSzCoderInfo coder = {};
  coder.NumInStreams = coder.NumOutStreams = 1;
  UInt32 packStream = 0;
  CSzFolder folder = {};
  folder.Coders = &coder;
  folder.NumCoders = 1;
  folder.PackStreams = &packStream;
  folder.NumPackStreams = 1;
  folder.UnpackSizes = &blockSize;
  db.db.Folders = &folder;
  db.db.NumFolders = blockSize ? 1 : 0;
  db.db.PackSizes = &blockSize;
  db.db.NumPackStreams = 1;
  UInt32 firstPackStream = 0;
  db.FolderStartPackStreamIndex = &firstPackStream;
  UInt32 bad = 0xDEADBEEF;
  return CheckArchiveItems(&db, TARGET_FOLDER_MAX_UNITS, TARGET_PATH_UNITS, &bad);
}

// An item as the reader leaves one with data and nothing else set.
static CSzFileItem PlainItem()
{
  CSzFileItem item;
  memset(&item, 0xA5, sizeof item);
  SzFile_Init(&item);
  return item;
}

static SRes CheckName(const char16_t *name)
{
  return CheckItem(name, PlainItem(), 0);
}

// The item rules besides the name; returns the number of failures.
static int CheckItemFields(int *passed)
{
  struct {
    const char *what;
    Byte attribDefined, isAnti;
    UInt32 attrib;
    UInt64 blockSize;
    SRes want;
  } cases[] = {
      {"plain file", 0, 0, 0, 16, SZ_OK},
      {"file with Unix mode -rw-r--r--", 1, 0, 0x81A48020, 16, SZ_OK},
      {"folder drwxr-xr-x", 1, 0, 0x41ED8010, 0, SZ_OK},
      {"read-only hidden system file", 1, 0, 0x27, 16, SZ_OK},
      {"anti-item", 0, 1, 0, 0, SZ_ERROR_UNSUPPORTED},
      {"anti-item with attributes", 1, 1, 0x20, 0, SZ_ERROR_UNSUPPORTED},
      {"symbolic link lrwxrwxrwx (7zz -snl)", 1, 0, 0xA1FF8020, 16, SZ_ERROR_UNSUPPORTED},
      {"reparse point (Windows 7-Zip -snl)", 1, 0, 0x420, 16, SZ_ERROR_UNSUPPORTED},
      {"link mode bits without the Unix mark", 1, 0, 0xA1FF0020, 16, SZ_OK},
      {"block of the installer's limit", 0, 0, 0, BLOCK_BYTES_MAX, SZ_OK},
      {"block one byte larger", 0, 0, 0, (UInt64)BLOCK_BYTES_MAX + 1, SZ_ERROR_MEM},
      {"block of 4 GiB", 0, 0, 0, (UInt64)1 << 32, SZ_ERROR_MEM},
  };
  int failed = 0;
  for (const auto &c : cases) {
    CSzFileItem item = PlainItem();
    item.AttribDefined = c.attribDefined;
    item.Attrib = c.attrib;
    item.IsAnti = c.isAnti;
    SRes got = CheckItem(u"a.bin", item, c.blockSize);
    if (got != c.want) {
      printf("FAIL CheckArchiveItems(%s): result %d, want %d\n", c.what, got, c.want);
      failed++;
    } else {
      (*passed)++;
    }
  }
  return failed;
}

int main()
{
  struct {
    const char16_t *name;
    SRes want;
  } cases[] = {
      {u"readme.txt", SZ_OK},
      {u"data/save/empty.sav", SZ_OK},
      {u"CONSOLE.txt", SZ_OK}, // longer than a device name
      {u"COM10", SZ_OK}, // only one digit makes a port
      {u"LPT", SZ_OK},
      {u"NULL", SZ_OK},
      {u"a.con", SZ_OK}, // a device name as extension is harmless
      {u"\u6c49\u5316\u8bf4\u660e.txt", SZ_OK},
      {u".hidden", SZ_OK},
      {u"a b/c d.txt", SZ_OK},
      {u"NUL", SZ_ERROR_ARCHIVE},
      {u"NUL.txt", SZ_ERROR_ARCHIVE},
      {u"nul.tar.gz", SZ_ERROR_ARCHIVE},
      {u"Con", SZ_ERROR_ARCHIVE},
      {u"prn.log", SZ_ERROR_ARCHIVE},
      {u"aux .txt", SZ_ERROR_ARCHIVE}, // spaces before the extension are dropped
      {u"COM1", SZ_ERROR_ARCHIVE},
      {u"com0.dat", SZ_ERROR_ARCHIVE},
      {u"LPT9", SZ_ERROR_ARCHIVE},
      {u"COM\u00b9", SZ_ERROR_ARCHIVE},
      {u"lpt\u00b2.txt", SZ_ERROR_ARCHIVE},
      {u"LPT\u00b3", SZ_ERROR_ARCHIVE},
      {u"CONIN$", SZ_ERROR_ARCHIVE},
      {u"conout$.txt", SZ_ERROR_ARCHIVE},
      {u"data/CON/a.txt", SZ_ERROR_ARCHIVE}, // at any level
      {u"data/sub/aux", SZ_ERROR_ARCHIVE},
      {u"trailing.", SZ_ERROR_ARCHIVE},
      {u"trailing ", SZ_ERROR_ARCHIVE},
      {u"dir./a.txt", SZ_ERROR_ARCHIVE},
      {u"dir /a.txt", SZ_ERROR_ARCHIVE},
      {u"a<b", SZ_ERROR_ARCHIVE},
      {u"a>b", SZ_ERROR_ARCHIVE},
      {u"a\"b", SZ_ERROR_ARCHIVE},
      {u"a|b", SZ_ERROR_ARCHIVE},
      {u"a?b", SZ_ERROR_ARCHIVE},
      {u"a*b", SZ_ERROR_ARCHIVE},
      {u"a\x01"
       u"b",
       SZ_ERROR_ARCHIVE},
      {u"dir\x1f/a", SZ_ERROR_ARCHIVE},
      {u"a:b", SZ_ERROR_ARCHIVE},
      {u"../a", SZ_ERROR_ARCHIVE},
      {u"a/./b", SZ_ERROR_ARCHIVE},
      {u"/a", SZ_ERROR_ARCHIVE},
      {u"a\\b.txt", SZ_ERROR_ARCHIVE}, // a Linux name; the worker would write a\ then b.txt
      {u"..\\a", SZ_ERROR_ARCHIVE},
      {u"dir\\", SZ_ERROR_ARCHIVE},
  };
  int failed = 0, passed = 0;
  for (const auto &c : cases) {
    SRes got = CheckName(c.name);
    char shown[64] = {};
    for (size_t k = 0; c.name[k] && k + 1 < sizeof shown; k++)
      shown[k] = c.name[k] >= 0x20 && c.name[k] < 0x7F ? (char)c.name[k] : '?';
    if (got != c.want) {
      printf("FAIL CheckArchiveItems(\"%s\"): result %d, want %d\n", shown, got, c.want);
      failed++;
    } else {
      passed++;
    }
  }
  failed += CheckItemFields(&passed);
  printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
