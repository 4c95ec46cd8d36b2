// Placeholder until the picture and the music are built.
#include "presentation.h"

void PaintBackground(HWND control) { (void)control; }
void StartBackgroundMusic(HWND owner) { (void)owner; }
void StopBackgroundMusic(void) {}
