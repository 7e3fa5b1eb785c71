// The service's notifications in words, as `q63ctl watch` and the graphical program show
// them: "back pressed", "back released", "wheel up", "macro on back started", "DPI
// stage 2", "profile Game is current", "mouse present", "upload 40%". Buttons by their
// names, profiles by name (by number, 1 = the first, when the name is not known) and
// DPI stages counted from 1. A device event reports a whole bank of buttons; the words
// name the buttons whose bit changed since the bank's last report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/service_client.h"

namespace q63::config {

class NotificationWords {
 public:
  // The profile names by table index.
  void SetProfileNames(std::vector<std::string> names) { profileNames_ = std::move(names); }
  // The lines for one notification; none for a bank report that changed no button.
  std::vector<std::string> Describe(const Notification& notification);

 private:
  std::string Profile(uint64_t index) const;

  std::vector<std::string> profileNames_;
  uint32_t bank1_ = 0;
  uint32_t bank2_ = 0;
};

}  // namespace q63::config
