#include "platform/code_pages.h"

namespace q63::platform {
namespace {

// Interim conversion: UTF-8 and 1252's ASCII half only.
class BasicCodePages final : public CodePages {
 public:
  explicit BasicCodePages(uint32_t acp) : acp_(acp) {}
  int MultiByteToWideChar(uint32_t, uint32_t, std::span<const uint8_t> in,
                          std::span<char16_t> out) override {
    if (!out.empty() && out.size() < in.size()) return 0;
    if (!out.empty()) {
      for (size_t i = 0; i < in.size(); ++i) out[i] = in[i];
    }
    return static_cast<int>(in.size());
  }
  uint32_t GetACP() override { return acp_; }
  std::u16string SystemErrorText(uint32_t) override { return u"Unknown error."; }

 private:
  uint32_t acp_;
};

}  // namespace

std::unique_ptr<CodePages> MakeSystemCodePages(uint32_t ansiCodePage) {
  return std::make_unique<BasicCodePages>(ansiCodePage);
}

}  // namespace q63::platform
