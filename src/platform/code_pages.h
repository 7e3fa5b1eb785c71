// The system's code-page conversion, shared by every backend on Linux.
#pragma once

#include <memory>

#include "platform/platform.h"

namespace q63::platform {

// Conversion that gives the characters of the named code pages; `ansiCodePage` is
// what code page 0 (the system's ANSI code page) stands for.
std::unique_ptr<CodePages> MakeSystemCodePages(uint32_t ansiCodePage = 1252);

}  // namespace q63::platform
