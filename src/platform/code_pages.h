// The system's code-page conversion, shared by every backend on Linux.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/platform.h"

namespace q63::platform {

// Conversion that gives the characters of the named code pages; `ansiCodePage` is
// what code page 0 (the system's ANSI code page) stands for. A value the conversion
// does not know falls back to 1252.
std::unique_ptr<CodePages> MakeSystemCodePages(uint32_t ansiCodePage = 1252);

// The ANSI code page the real service runs with: the decimal number in the environment
// variable Q63_ANSI_CODEPAGE when it names a code page the conversion knows, else 1252.
uint32_t AnsiCodePageSetting();

// True when MultiByteToWideChar converts from `codePage` (0 to 3 stand for the system's
// code pages and are not counted here).
bool IsConvertibleCodePage(uint32_t codePage);

}  // namespace q63::platform
