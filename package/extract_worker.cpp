// The extraction worker: checks the installer file's length, opens the payload
// after the executable and unpacks every item below g_targetPath, reporting
// to the dialog by posted messages and the path field only.
#include "installer_shared.h"

#include <commctrl.h>
#include <wchar.h>

#include "../resources/resource_ids.h"
#include "archive_items.h"
#include "output_file.h"
#include "package_layout.h"
#include "package_length.h"
#include "sz_alloc.h"
#include "worker_gate.h"

extern "C" {
#include "7zCrc.h"
#include "7zFile.h"
}

enum { NO_BLOCK = 0xFFFFFFFF };
// Bytes written between two gates: a few milliseconds even on a slow disk.
enum { WRITE_PIECE_BYTES = 1 << 20 };
// The attributes that SetFileAttributesW passes on to the file system.
enum { SETTABLE_ATTRIBUTES = 0x31A7 };

// The package file behind the worker's gate: a paused worker reads nothing,
// a stopped one gets a read error and unwinds.
struct GatedInStream {
  ISeekInStream s;
  ISeekInStream *file;
};

static SRes GatedRead(void *p, void *buffer, size_t *size)
{
  GatedInStream *stream = (GatedInStream *)p;
  if (!WorkerGate_Pass()) {
    *size = 0;
    return SZ_ERROR_READ;
  }
  return stream->file->Read(stream->file, buffer, size);
}

static SRes GatedSeek(void *p, Int64 *position, ESzSeek origin)
{
  GatedInStream *stream = (GatedInStream *)p;
  return stream->file->Seek(stream->file, position, origin);
}

// Units at the start of name whose folders the previous item's path already
// asked for: made holds that path's folder part as stored in the archive
// ("/" between levels), so both are compared before any "/" is turned.
static size_t KnownFolderUnits(const WCHAR *name, const WCHAR *made)
{
  size_t known = 0;
  for (size_t at = 0; name[at] && (name[at] == made[at] || (name[at] == L'/' && made[at] == 0)); at++) {
    if (name[at] != L'/')
      continue;
    known = at + 1;
    if (made[at] == 0)
      break;
  }
  return known;
}

// Creates each directory on the item's path that the previous item's path did
// not already cover, and turns every "/" into "\". A folder of thousands of
// files so costs one call per level, not one per file. made becomes this
// item's folder part (all of a directory item's name).
static void CreateParentDirectories(WCHAR *name, WCHAR *made, BOOL isDir)
{
  size_t known = KnownFolderUnits(name, made);
  size_t folder = 0;
  for (size_t at = 0; name[at]; at++) {
    if (name[at] == L'/')
      folder = at;
  }
  if (isDir)
    folder = wcslen(name);
  wmemcpy(made, name, folder);
  made[folder] = 0;

  for (size_t at = 0; name[at]; at++) {
    if (name[at] != L'/')
      continue;
    if (at >= known) {
      name[at] = 0;
      CreateDirectoryW(g_targetPath, NULL);
    }
    name[at] = L'\\';
  }
}

// Writes the item's bytes in pieces with the gate between them, so that a
// pause or a stop takes effect within one piece however large the file.
static WRes WriteInPieces(CSzFile *file, const Byte *data, size_t size, size_t *written, BOOL *stopped)
{
  *written = 0;
  while (*written < size) {
    if (!WorkerGate_Pass()) {
      *stopped = TRUE;
      return 0;
    }
    size_t piece = size - *written;
    if (piece > WRITE_PIECE_BYTES)
      piece = WRITE_PIECE_BYTES;
    size_t count = piece;
    WRes error = File_Write(file, data + *written, &count);
    *written += count;
    if (error != 0 || count != piece)
      return error;
  }
  return 0;
}

// Gives the open output file the item's last-write time and attributes in one
// call on the handle. Setting the attributes by path afterwards, as
// SetFileAttributesW does, opens the file a second time, which under Wine
// costs about as much as writing a small file. The attributes are passed as
// SetFileAttributesW passes them. TRUE when the attributes are done; where the
// file system refuses the pair, the time is set alone and FALSE leaves the
// attributes to SetFileAttributesW after the close, as ever.
static BOOL SetTimeAndAttributes(const CSzFileItem *item, HANDLE file)
{
  if (!item->MTimeDefined && !item->AttribDefined)
    return TRUE;
  // Zero times are left as they are.
  FILE_BASIC_INFO basic = {};
  if (item->MTimeDefined) {
    basic.LastWriteTime.LowPart = item->MTime.Low;
    basic.LastWriteTime.HighPart = (LONG)item->MTime.High;
  }
  if (item->AttribDefined)
    basic.FileAttributes = (AttributesToApply(item->Attrib) & SETTABLE_ATTRIBUTES) | FILE_ATTRIBUTE_NORMAL;
  if (SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic))
    return TRUE;
  if (item->MTimeDefined) {
    FILETIME modified = {item->MTime.Low, item->MTime.High};
    SetFileTime(file, NULL, NULL, &modified);
  }
  return !item->AttribDefined;
}

// Shows, creates, writes and closes one file item at g_targetPath. *created
// tells whether the output file came into being (and so a position is due).
// A stop in the middle leaves the part written so far, without time or
// attributes: nothing more is done to the disk.
static SRes WriteItemFile(const CSzFileItem *item, const Byte *data, size_t size, DWORD *systemError, BOOL *created,
                          BOOL *stopped)
{
  if (!WorkerGate_Pass())
    return *stopped = TRUE, SZ_OK;
  SetDlgItemTextW(g_dialog, IDC_PATH, g_targetPath);

  if (!WorkerGate_Pass())
    return *stopped = TRUE, SZ_OK;
  CSzFile file;
  File_Construct(&file);
  *systemError = OpenOutputFile(&file, g_targetPath);
  if (*systemError != 0)
    return SZ_ERROR_WRITE;
  *created = TRUE;

  SRes result = SZ_OK;
  size_t written = 0;
  *systemError = WriteInPieces(&file, data, size, &written, stopped);
  if (*stopped) {
    File_Close(&file);
    return SZ_OK;
  }
  if (*systemError != 0 || written != size)
    result = SZ_ERROR_WRITE;

  BOOL attributesSet = SetTimeAndAttributes(item, file.handle);
  File_Close(&file);
  if (!attributesSet)
    SetFileAttributesW(g_targetPath, AttributesToApply(item->Attrib));
  return result;
}

// done * 1024 / total in 64 bits; an archive of empty files only is all done.
static WPARAM ProgressPosition(UInt64 done, UInt64 total)
{
  if (total == 0)
    return PROGRESS_SCALE;
  return (WPARAM)(UInt32)((Int64)(done << 10) / (Int64)total);
}

// The item loop over an opened archive, with the decoder's one-block cache.
static SRes UnpackItems(CSzArEx *db, ILookInStream *look, ISzAlloc *alloc, DWORD *systemError, BOOL *stopped)
{
  UInt64 total = 0;
  UInt64 done = 0;
  for (UInt32 i = 0; i < db->db.NumFiles; i++)
    total += db->db.Files[i].Size;

  UInt32 badItem = 0;
  SRes result = CheckArchiveItems(db, g_targetDirLength, TARGET_PATH_UNITS, &badItem);

  UInt32 blockIndex = NO_BLOCK;
  Byte *outBuffer = NULL;
  size_t outBufferSize = 0;
  // The folder part of the last item's name, each of whose levels was asked for.
  WCHAR made[TARGET_PATH_UNITS];
  made[0] = 0;
  for (UInt32 i = 0; i < db->db.NumFiles && result == SZ_OK; i++) {
    const CSzFileItem *item = &db->db.Files[i];
    WCHAR *name = g_targetPath + g_targetDirLength;
    SzArEx_GetFileNameUtf16(db, i, (UInt16 *)name);

    size_t offset = 0;
    size_t size = 0;
    result = SzArEx_Extract(db, look, i, &blockIndex, &outBuffer, &outBufferSize, &offset, &size, alloc, alloc);
    if (result != SZ_OK)
      break;
    if (!WorkerGate_Pass()) {
      *stopped = TRUE;
      break;
    }

    // An anti-item orders a file deleted; the items check refuses it, and
    // nothing is made or opened for one here either.
    if (item->IsAnti) {
      result = SZ_ERROR_UNSUPPORTED;
      break;
    }
    CreateParentDirectories(name, made, item->IsDir);
    if (item->IsDir) {
      CreateDirectoryW(g_targetPath, NULL);
      continue;
    }

    BOOL created = FALSE;
    result = WriteItemFile(item, outBuffer + offset, size, systemError, &created, stopped);
    if (*stopped || !created)
      break;
    done += size;
    if (!WorkerGate_Pass()) {
      *stopped = TRUE;
      break;
    }
    PostMessageW(g_progressBar, PBM_SETPOS, ProgressPosition(done, total), 0);
  }
  SzFree(NULL, outBuffer);
  return result;
}

// Opens the archive at the stream's position and unpacks it; the database is
// released on every path.
static SRes ExtractArchive(ILookInStream *look, DWORD *systemError, BOOL *stopped)
{
  ISzAlloc alloc = {SzAlloc, SzFree};
  CSzArEx db;
  SzArEx_Init(&db);
  SRes result = SzArEx_Open(&db, look, &alloc, &alloc);
  if (result == SZ_OK)
    result = UnpackItems(&db, look, &alloc, systemError, stopped);
  SzArEx_Free(&db, &alloc);
  return result;
}

unsigned __stdcall ExtractThreadProc(void *parameter)
{
  (void)parameter;
  DWORD systemError = 0;
  BOOL stopped = FALSE;
  SRes result = SZ_ERROR_READ;
  CrcGenerateTable();

  WCHAR modulePath[MAX_PATH];
  DWORD modulePathLength = GetModuleFileNameW(NULL, modulePath, MAX_PATH);
  g_targetDirLength = wcslen(g_targetPath);

  CFileInStream fileStream;
  File_Construct(&fileStream.file);
  // A path that filled the whole buffer was cut and names some other file.
  if (modulePathLength > 0 && modulePathLength < MAX_PATH && InFile_OpenW(&fileStream.file, modulePath) == 0) {
    const unsigned char *image = (const unsigned char *)GetModuleHandleW(NULL);
    if (!PackageLengthMatches(&fileStream.file, image)) {
      File_Close(&fileStream.file);
      if (WorkerGate_Pass())
        PostMessageW(g_dialog, WM_PACKAGE_SIZE_ERROR, PackageSizeField(image), 0);
      return 0;
    }

    Int64 payload = PayloadOffset(image);
    File_Seek(&fileStream.file, &payload, SZ_SEEK_SET);

    FileInStream_CreateVTable(&fileStream);
    GatedInStream gated = {{GatedRead, GatedSeek}, &fileStream.s};
    CLookToRead look;
    LookToRead_CreateVTable(&look, False);
    look.realStream = &gated.s;
    LookToRead_Init(&look);

    result = ExtractArchive(&look.s, &systemError, &stopped);
    File_Close(&fileStream.file);
  }

  if (!stopped && WorkerGate_Pass())
    PostMessageW(g_dialog, WM_INSTALL_RESULT, (WPARAM)result, (LPARAM)systemError);
  return 0;
}
