// Code-page conversion on Windows: the system's own MultiByteToWideChar and
// FormatMessageW. The Windows build compiles this file in place of the iconv
// conversion of the other builds.
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "platform/code_pages.h"
// The system's headers come last (windows_api.h).
#include "backends/win32/windows_api.h"

namespace q63::platform {
namespace {

class WindowsCodePages final : public CodePages {
 public:
  explicit WindowsCodePages(uint32_t acp) : acp_(IsConvertibleCodePage(acp) ? acp : 1252) {}

  int MultiByteToWideChar(uint32_t codePage, uint32_t flags, std::span<const uint8_t> in,
                          std::span<char16_t> out) override {
    if (in.empty() || in.size() > 0x7FFFFFFF || out.size() > 0x7FFFFFFF) return 0;
    const int units = ::MultiByteToWideChar(
        Resolve(codePage), flags, reinterpret_cast<const char*>(in.data()),
        static_cast<int>(in.size()), out.empty() ? nullptr : reinterpret_cast<wchar_t*>(out.data()),
        static_cast<int>(out.size()));
    return units < 0 ? 0 : units;
  }

  uint32_t GetACP() override { return acp_; }

  std::u16string SystemErrorText(uint32_t errorCode) override {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, errorCode, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::u16string message;
    if (length > 0 && text != nullptr) {
      message.assign(reinterpret_cast<const char16_t*>(text), length);
    }
    if (text != nullptr) ::LocalFree(text);
    while (!message.empty() &&
           (message.back() == u'\n' || message.back() == u'\r' || message.back() == u' ')) {
      message.pop_back();
    }
    if (message.empty()) message = u"Unknown error " + AsciiNumber(errorCode);
    return message;
  }

 private:
  static std::u16string AsciiNumber(uint32_t value) {
    std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
  }

  // The code page given for this process stands in for the system's ANSI code page, and
  // its OEM partner for the OEM code page, so that a test may pick either.
  uint32_t Resolve(uint32_t codePage) const {
    switch (codePage) {
      case CP_ACP:
      case CP_THREAD_ACP:
        return acp_;
      case CP_OEMCP:
        return OemCodePage();
      default:
        return codePage;
    }
  }

  uint32_t OemCodePage() const {
    if (acp_ == ::GetACP()) return ::GetOEMCP();
    switch (acp_) {
      case 1250:
        return 852;
      case 1251:
        return 866;
      case 1253:
        return 737;
      case 1254:
        return 857;
      case 1255:
        return 862;
      case 1257:
        return 775;
      case 874:
      case 932:
      case 936:
      case 949:
      case 950:
        return acp_;
      default:
        return 437;
    }
  }

  uint32_t acp_;
};

}  // namespace

bool IsConvertibleCodePage(uint32_t codePage) {
  // UTF-16 (1200, 1201) is not a code page MultiByteToWideChar reads.
  return codePage > 3 && codePage != 1200 && codePage != 1201 && ::IsValidCodePage(codePage);
}

std::unique_ptr<CodePages> MakeSystemCodePages(uint32_t ansiCodePage) {
  return std::make_unique<WindowsCodePages>(ansiCodePage);
}

uint32_t AnsiCodePageSetting() {
  // As on the other builds, Q63_ANSI_CODEPAGE may name the code page; else the system's.
  const char* value = std::getenv("Q63_ANSI_CODEPAGE");
  if (value != nullptr && *value != '\0') {
    char* end = nullptr;
    const unsigned long number = std::strtoul(value, &end, 10);
    if (*end != '\0' || number == 0 || number > 0xFFFF) return 1252;
    const uint32_t codePage = static_cast<uint32_t>(number);
    return IsConvertibleCodePage(codePage) ? codePage : 1252;
  }
  return ::GetACP();
}

}  // namespace q63::platform
