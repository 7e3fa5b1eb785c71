// The Windows headers for the win32 backend's sources. Include it after every header of
// the project: the platform layer's names (CreateWindow, PostMessage, WM_CLOSE, ...)
// are declared first, then the system's macros of the same names are dropped where
// they would rename our methods. The message and error constants keep the system's
// macros, which carry the same values as the platform layer's.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: the others rely on its types.
#include <dbt.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <wtsapi32.h>

#undef CreateWindow
#undef CreateFile
#undef CreateSemaphore
#undef DefWindowProc
#undef DispatchMessage
#undef FindWindow
#undef GetMessage
#undef GetModuleFileName
#undef GetVersionEx
#undef LoadLibrary
#undef MapVirtualKey
#undef MapVirtualKeyEx
#undef PostMessage
#undef PostThreadMessage
#undef RegisterWindowMessage
#undef SendMessage
#undef SendMessageTimeout
#undef ShellExecute
#undef CreateMutex
#undef GetKeyboardLayout
