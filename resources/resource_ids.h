// Resource and control ids, shared by the code and the resource script.
#pragma once

#define IDI_APP 101
#define IDD_INSTALLER 102
#define IDR_MUSIC 103
#define IDR_AUDIO_LIBRARY 104
#define IDR_BACKGROUND 105

#define IDC_PATH 1000
#define IDC_BROWSE 1001
#define IDC_PROGRESS 1002
#define IDC_PICTURE 1003
#define IDC_SHORTCUT 1006
#define IDC_BANNER 1007

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
