// The program in front on a Wayland session: headless sway with two clients of
// different programs, focus moved with swaymsg, and the service's profile following
// within one look of the application watch.
#include <fstream>
#include <sstream>

#include "backends/linux/foreground/foreground.h"
#include "backends/linux/status_file.h"
#include "integration/sway_session.h"

namespace q63::linux_backend::testing {
namespace {

class ForegroundTest : public ServiceTest {
 protected:
  // Three profiles: "Demo" linked to nothing, "Terminal" to foot, "Events" to wev.
  void StoreLinkedProfiles() {
    StoreSettings(u"foot");
    Registry& r = client_.platform().registry;
    RegKey key;
    ASSERT_EQ(r.CreateKey(std::u16string(settings::kSettingsKey), settings::kSettingsKeyAccess,
                          &key, nullptr),
              ERROR_SUCCESS);
    std::vector<uint8_t> bytes(settings::ConfigurationRecord::kSize);
    uint32_t size = static_cast<uint32_t>(bytes.size());
    ASSERT_EQ(r.QueryValue(key, std::u16string(settings::kConfigValue), nullptr, bytes, &size),
              ERROR_SUCCESS);
    settings::ConfigurationRecord config;
    config.ReadFrom(bytes);
    config.setProfileCount(3);
    config.setEntry(2, settings::ProfileEntry{u"Events", u"3", u"wev", 0});
    ASSERT_TRUE(settings::SetBinary(r, key, settings::kConfigValue, config.bytes()));
    std::vector<uint8_t> record(settings::ProfileRecord::kSize);
    size = static_cast<uint32_t>(record.size());
    ASSERT_EQ(r.QueryValue(key, u"2", nullptr, record, &size), ERROR_SUCCESS);
    ASSERT_TRUE(settings::SetBinary(r, key, u"3", record));
    r.CloseKey(key);
  }

  // The programs' windows the session shows.
  static size_t Views(const std::string& socket) {
    std::string reason;
    auto source = MakeSwayForeground(socket, nullptr, &reason);
    std::vector<ForegroundProgram> windows;
    if (!source || !source->Windows(&windows)) return 0;
    return windows.size();
  }
};

TEST_F(ForegroundTest, OnSwayTheProfileFollowsTheFocusedProgram) {
  SwaySession sway;
  ASSERT_TRUE(sway.ok()) << sway.error();
  StoreLinkedProfiles();
  // The service starts first: its start-up waits while the programs open their windows.
  auto mouse = StartMouse();
  auto configProgram = StartConfigProgram();
  auto service = StartService("hid", sway.Environment());
  sway.StartClient({FindProgram("foot"), "sleep", "60"}, "foot");
  ASSERT_TRUE(Eventually([&] { return Views(sway.SwaySock()) == 1; })) << sway.ClientErrors("foot");
  // The newest window takes the focus.
  sway.StartClient({FindProgram("wev")}, "wev");
  ASSERT_TRUE(Eventually([&] { return Views(sway.SwaySock()) == 2; })) << sway.ClientErrors("wev");

  auto switchedTo = [&](WPARAM profile) {
    auto got = Got(shared::MSG_CFG_PROFILE_CHANGED);
    return !got.empty() && got.back().first == profile;
  };
  ASSERT_TRUE(Eventually([&] { return switchedTo(2); })) << service->Errors();
  const auto status = StatusFile::Read(home_.path() + "/run/status");
  EXPECT_EQ(status.count("foreground") ? status.at("foreground") : "", "sway IPC");
  EXPECT_TRUE(Contains(service->Errors(), "following the program in front through sway IPC"))
      << service->Errors();

  ASSERT_EQ(sway.Command({"[app_id=foot] focus"}), 0);
  ASSERT_TRUE(Eventually([&] { return switchedTo(1); })) << service->Errors();

  ASSERT_TRUE(desktop_.PostMessage(ServiceWindow(), WM_CLOSE, 0, 0));
  EXPECT_EQ(service->Wait(), 0) << service->Errors();
}

}  // namespace
}  // namespace q63::linux_backend::testing
