#include "archive_items.h"

static unsigned NameUnit(const CSzArEx *db, size_t unit)
{
  const Byte *bytes = db->FileNames.data;
  return bytes[2 * unit] | (bytes[2 * unit + 1] << 8);
}

static bool IsSeparator(unsigned unit) { return unit == '/' || unit == '\\'; }

// Each level between separators must be a plain name: not empty, ".", "..",
// and no colon anywhere (drive letters, alternate data streams).
static bool NameStaysInside(const CSzArEx *db, size_t first, size_t end)
{
  size_t levelStart = first;
  for (size_t k = first; k <= end; k++) {
    unsigned unit = k < end ? NameUnit(db, k) : '/';
    if (unit == ':')
      return false;
    if (!IsSeparator(unit))
      continue;
    size_t length = k - levelStart;
    if (length == 0)
      return false;
    if (NameUnit(db, levelStart) == '.' && (length == 1 || (length == 2 && NameUnit(db, levelStart + 1) == '.')))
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
  }
  return SZ_OK;
}

UInt32 AttributesToApply(UInt32 stored)
{
  enum { UNIX_EXTENSION = 0x8000 };
  if (stored & UNIX_EXTENSION)
    return stored & 0x7FFF;
  return stored;
}
