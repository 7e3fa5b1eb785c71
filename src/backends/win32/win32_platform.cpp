/*
 * Builds the Windows backend's parts and binds them into the one Platform object handed to the
 * service; the driver link and the code pages are set up first, each from its environment
 * variable.
 */
#include "backends/win32/win32_platform.h"

#include "platform/code_pages.h"
// The system's headers come last (windows_api.h).
#include "backends/win32/handles.h"
#include "backends/win32/windows_api.h"

namespace q63::win32 {

namespace {

// The value of Q63_TEST_DRIVER_PIPE: only tests set it.
std::optional<std::u16string> TestPipePrefix() {
  wchar_t value[128];
  const DWORD n = ::GetEnvironmentVariableW(L"Q63_TEST_DRIVER_PIPE", value, 128);
  // Zero means unset or empty; a value that does not fit returns the size needed, 128 or more, so
  // at most 127 characters are accepted.
  if (n == 0 || n >= 128) return std::nullopt;
  return std::u16string(reinterpret_cast<const char16_t*>(value), n);
}

}  // namespace

Win32Platform::Win32Platform(platform::Log* log)
    : driver_(std::make_unique<Win32DriverLink>(TestPipePrefix())),
      codePages_(platform::MakeSystemCodePages(platform::AnsiCodePageSetting())),
      platform_{clock_,
                threads_,
                desktop_,
                registry_,
                *driver_,
                input_,
                processes_,
                shell_,
                libraries_,
                *codePages_,
                log != nullptr ? *log : platform::NoLog()} {}

Win32Platform::~Win32Platform() = default;

}  // namespace q63::win32
