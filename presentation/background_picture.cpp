// The dialog's background picture: a JPEG resource decoded once, at the first
// paint, and drawn into the picture control on every paint. A picture that
// cannot be loaded leaves the control's grey frame, silently and for good.
#include <windows.h>
#include <ole2.h>
#include <olectl.h>

#include "load_resource_data.h"
#include "presentation.h"
#include "resource_ids.h"

// 1 once the first paint has tried to load the picture; never reset, so a
// failed load is not tried again.
static int g_pictureLoadAttempted;
// The decoded picture; null until a load succeeds, then kept for the whole run.
static IPicture *g_picture;
// The picture's width in HIMETRIC, as the decoder reports it.
static OLE_XSIZE_HIMETRIC g_pictureWidth;
// The picture's height in HIMETRIC, as the decoder reports it.
static OLE_YSIZE_HIMETRIC g_pictureHeight;
// Where the picture is drawn: the control's client area at load time, inset
// by one pixel so the control's frame stays visible; never re-measured.
static RECT g_pictureRect;

static void LoadBackgroundPicture(HWND control)
{
  DWORD size = 0;
  const void *bytes = LoadResourceData(IDR_BACKGROUND, &size);
  if (!bytes)
    return;

  // The stream needs memory it may own and free; resource data is neither.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
  if (!block)
    return;
  void *copy = GlobalLock(block);
  if (!copy) {
    GlobalFree(block);
    return;
  }
  CopyMemory(copy, bytes, size);
  GlobalUnlock(block);

  IStream *stream = NULL;
  if (FAILED(CreateStreamOnHGlobal(block, TRUE, &stream))) {
    GlobalFree(block);
    return;
  }
  // fRunmode TRUE: the decoded picture need not keep the JPEG's bytes, so
  // releasing the stream (and with it the block) right away is safe.
  IPicture *picture = NULL;
  HRESULT hr = OleLoadPicture(stream, (LONG)size, TRUE, IID_IPicture, (void **)&picture);
  stream->Release();
  if (FAILED(hr) || !picture)
    return;

  g_picture = picture;
  g_picture->get_Width(&g_pictureWidth);
  g_picture->get_Height(&g_pictureHeight);
  GetClientRect(control, &g_pictureRect);
  g_pictureRect.left += 1;
  g_pictureRect.top += 1;
  g_pictureRect.right -= 1;
  g_pictureRect.bottom -= 1;
}

void PaintBackground(HWND control)
{
  if (!g_pictureLoadAttempted) {
    g_pictureLoadAttempted = 1;
    LoadBackgroundPicture(control);
  }
  if (!g_picture)
    return;

  HDC dc = GetDC(control);
  if (!dc)
    return;
  // HIMETRIC runs upwards: starting the source at the picture's height with
  // a negative extent names the whole picture upright.
  g_picture->Render(dc, g_pictureRect.left, g_pictureRect.top, g_pictureRect.right - g_pictureRect.left,
                    g_pictureRect.bottom - g_pictureRect.top, 0, g_pictureHeight, g_pictureWidth, -g_pictureHeight,
                    NULL);
  ReleaseDC(control, dc);
}
