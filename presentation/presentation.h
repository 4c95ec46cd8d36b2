// The dialog's presentation: background picture and background music. Every
// failure is silent; the dialog works the same without them.
#pragma once

#include <windows.h>

// Decodes the picture at the first call, draws it into the control on every call.
void PaintBackground(HWND control);
// Plays the looping music with its fade-in; the dialog's WM_INITDIALOG calls it last.
void StartBackgroundMusic(HWND owner);
// Frees the audio library, unloads it and deletes its temporary file.
void StopBackgroundMusic(void);
