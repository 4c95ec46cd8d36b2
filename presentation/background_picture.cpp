// The dialog's background picture: a JPEG resource decoded once, on a thread
// of its own while the dialog is being made, and drawn into the picture
// control on every paint. A picture that cannot be loaded leaves the
// control's grey frame, silently and for good.
#include <windows.h>
#include <ole2.h>
#include <olectl.h>
#include <process.h>

#include "load_resource_data.h"
#include "presentation.h"
#include "resource_ids.h"

// 1 once the first paint has tried to load the picture; never reset, so a
// failed load is not tried again.
static int g_pictureLoadAttempted;
// The decoded picture; null until a load succeeds, then kept for the whole run.
static IPicture* g_picture;
// The picture's width in HIMETRIC, as the decoder reports it.
static OLE_XSIZE_HIMETRIC g_pictureWidth;
// The picture's height in HIMETRIC, as the decoder reports it.
static OLE_YSIZE_HIMETRIC g_pictureHeight;
// Where the picture is drawn: the control's client area at load time, inset
// by one pixel so the control's frame stays visible; never re-measured.
static RECT g_pictureRect;
// The thread decoding the picture ahead of the first paint; null when none
// was started or once the first paint has waited for it.
static HANDLE g_pictureDecoder;
// The decoding thread's result, or null; read only after the thread has ended.
static IPicture* g_decodedPicture;

// The picture decoded from its resource, or null.
static IPicture* DecodeBackgroundPicture(void)
{
    HRSRC resource = FindResourceW(NULL, MAKEINTRESOURCEW(IDR_BACKGROUND), L"BIN");
    if (!resource)
        return NULL;
    DWORD size = 0;
    const void* bytes = LoadResourceData(&size, resource);
    if (!bytes)
        return NULL;

    // The stream needs memory it may own and free; resource data is neither.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
    if (!block)
        return NULL;
    void* copy = GlobalLock(block);
    if (!copy) {
        GlobalFree(block);
        return NULL;
    }
    CopyMemory(copy, bytes, size);
    GlobalUnlock(block);

    IStream* stream = NULL;
    if (FAILED(CreateStreamOnHGlobal(block, TRUE, &stream))) {
        GlobalFree(block);
        return NULL;
    }
    // fRunmode TRUE: the decoded picture need not keep the JPEG's bytes, so
    // releasing the stream (and with it the block) right away is safe.
    IPicture* picture = NULL;
    HRESULT hr = OleLoadPicture(stream, (LONG)size, TRUE, IID_IPicture, (void**)&picture);
    stream->Release();
    if (FAILED(hr))
        return NULL;
    return picture;
}

static unsigned __stdcall DecodePictureThreadProc(void* unused)
{
    (void)unused;
    // The decoder may make COM objects of its own (Wine's decodes through WIC).
    HRESULT com = CoInitialize(NULL);
    g_decodedPicture = DecodeBackgroundPicture();
    if (SUCCEEDED(com))
        CoUninitialize();
    return 0;
}

// Decoding the picture is much of the time between the dialog being shown
// and its first paint being complete. Decoded on another core while the
// dialog is made, it is ready when the first paint needs it; what is shown,
// and in which order, stays the same.
void StartBackgroundPictureDecode(void)
{
    g_pictureDecoder = (HANDLE)_beginthreadex(NULL, 0, DecodePictureThreadProc, NULL, 0, NULL);
}

static void LoadBackgroundPicture(HWND control)
{
    IPicture* picture = NULL;
    if (g_pictureDecoder) {
        // The thread needs nothing of this one, so the wait ends when it does.
        WaitForSingleObject(g_pictureDecoder, INFINITE);
        CloseHandle(g_pictureDecoder);
        g_pictureDecoder = NULL;
        picture = g_decodedPicture;
    } else {
        picture = DecodeBackgroundPicture();
    }
    if (!picture)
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
    g_picture->Render(dc, g_pictureRect.left, g_pictureRect.top,
                      g_pictureRect.right - g_pictureRect.left, g_pictureRect.bottom - g_pictureRect.top,
                      0, g_pictureHeight, g_pictureWidth, -g_pictureHeight, NULL);
    ReleaseDC(control, dc);
}
