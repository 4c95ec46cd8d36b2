#include "archive_items.h"

#include "installer_limits.h"

extern "C" {
// The decoder's own test that a block's packed streams can give the sizes it
// declares (patches/lzma-sdk-9.22, 7zDec.c).
SRes SzFolder_CheckUnpackSizes(const CSzFolder *folder, const UInt64 *packSizes);
}

// Archivers on Unix-like systems mark a POSIX mode in the high 16 bits so.
enum { UNIX_EXTENSION = 0x8000 };
// The POSIX file type bits and the type of a symbolic link.
enum { POSIX_TYPE_MASK = 0xF000, POSIX_SYMBOLIC_LINK = 0xA000 };
// Windows' mark of a link or junction, as 7-Zip stores it with -snl.
enum { REPARSE_POINT = 0x400 };

static unsigned NameUnit(const CSzArEx *db, size_t unit)
{
  const Byte *bytes = db->FileNames.data;
  return bytes[2 * unit] | (bytes[2 * unit + 1] << 8);
}

static bool IsSeparator(unsigned unit)
{
  return unit == '/';
}

// Characters Windows cannot store in a name: the backslash (the worker makes
// folders only at "/", and Windows would read it as one more level), the
// colon (drive letters, alternate data streams), control characters and the
// wildcard and redirection characters.
static bool IsForbiddenUnit(unsigned unit)
{
  return unit < 0x20 || unit == '\\' || unit == ':' || unit == '<' || unit == '>' || unit == '"' || unit == '|' ||
         unit == '?' || unit == '*';
}

// A link stored as a file holding its target's path (7-Zip's -snl).
static bool IsSymbolicLink(const CSzFileItem *item)
{
  if (!item->AttribDefined)
    return false;
  if (item->Attrib & REPARSE_POINT)
    return true;
  return (item->Attrib & UNIX_EXTENSION) && ((item->Attrib >> 16) & POSIX_TYPE_MASK) == POSIX_SYMBOLIC_LINK;
}

// The worker holds each block whole in memory. A block whose packed bytes
// cannot give its size is malformed, not large: its extraction refuses it.
static bool BlockFits(const CSzArEx *db, UInt32 item)
{
  UInt32 folder = db->FileIndexToFolderIndexMap[item];
  if (folder == (UInt32)-1)
    return true;
  CSzFolder *block = &db->db.Folders[folder];
  if (SzFolder_CheckUnpackSizes(block, db->db.PackSizes + db->FolderStartPackStreamIndex[folder]) != SZ_OK)
    return true;
  return SzFolder_GetUnpackSize(block) <= BLOCK_BYTES_MAX;
}

static unsigned AsciiUpper(unsigned unit)
{
  return unit >= 'a' && unit <= 'z' ? unit - 'a' + 'A' : unit;
}

static bool LevelIs(const CSzArEx *db, size_t first, size_t length, const char *word)
{
  for (size_t k = 0; k < length; k++)
    if (word[k] == 0 || AsciiUpper(NameUnit(db, first + k)) != (unsigned char)word[k])
      return false;
  return word[length] == 0;
}

// Windows opens a device, not a file, for these names in any case, with any
// extension and with spaces before the extension: CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM0-9 and LPT0-9, the last digit also as superscript 1, 2 or 3.
static bool IsDeviceName(const CSzArEx *db, size_t first, size_t length)
{
  size_t base = 0;
  while (base < length && NameUnit(db, first + base) != '.')
    base++;
  while (base > 0 && NameUnit(db, first + base - 1) == ' ')
    base--;
  static const char *const DEVICES[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char *device : DEVICES)
    if (LevelIs(db, first, base, device))
      return true;
  if (base != 4 || !(LevelIs(db, first, 3, "COM") || LevelIs(db, first, 3, "LPT")))
    return false;
  unsigned last = NameUnit(db, first + 3);
  return (last >= '0' && last <= '9') || last == 0xB9 || last == 0xB2 || last == 0xB3;
}

// Each level between separators must be a plain Windows name that stays where
// it is put: not empty, "." or "..", no character Windows refuses, no dot or
// space at the end (Windows drops them, so the name would change), and no
// device name.
static bool NameStaysInside(const CSzArEx *db, size_t first, size_t end)
{
  size_t levelStart = first;
  for (size_t k = first; k <= end; k++) {
    unsigned unit = k < end ? NameUnit(db, k) : '/';
    if (IsForbiddenUnit(unit))
      return false;
    if (!IsSeparator(unit))
      continue;
    size_t length = k - levelStart;
    if (length == 0)
      return false;
    unsigned lastUnit = NameUnit(db, k - 1);
    if (lastUnit == '.' || lastUnit == ' ')
      return false;
    if (IsDeviceName(db, levelStart, length))
      return false;
    levelStart = k + 1;
  }
  return true;
}

SRes CheckArchiveItems(const CSzArEx *db, size_t folderUnits, size_t pathUnits, UInt32 *badItem)
{
  if (db->db.NumFiles == 0)
    return SZ_OK;
  for (UInt32 i = 0; i < db->db.NumFiles; i++) {
    *badItem = i;
    if (db->FileNameOffsets == NULL || db->FileNames.data == NULL)
      return SZ_ERROR_ARCHIVE;
    size_t first = db->FileNameOffsets[i];
    size_t next = db->FileNameOffsets[i + 1];
    // next - first counts the terminator; a name needs at least one unit more.
    if (next <= first + 1 || next * 2 > db->FileNames.size || NameUnit(db, next - 1) != 0)
      return SZ_ERROR_ARCHIVE;
    if (folderUnits + (next - first) > pathUnits)
      return SZ_ERROR_ARCHIVE;
    if (!NameStaysInside(db, first, next - 1))
      return SZ_ERROR_ARCHIVE;
    const CSzFileItem *item = &db->db.Files[i];
    if (item->IsAnti || IsSymbolicLink(item))
      return SZ_ERROR_UNSUPPORTED;
    if (!BlockFits(db, i))
      return SZ_ERROR_MEM;
  }
  return SZ_OK;
}

UInt32 AttributesToApply(UInt32 stored)
{
  if (stored & UNIX_EXTENSION)
    return stored & 0x7FFF;
  return stored;
}
