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

  // q63ctl with `args` in `environment`: its exit status and standard output.
  std::pair<std::optional<int>, std::string> Ctl(const std::vector<std::string>& args,
                                                 const std::vector<std::string>& environment) {
    std::vector<std::string> argv{Q63_CTL_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    Program ctl(home_.path(), argv, home_.path() + "/ctl.err", true, environment);
    std::string out;
    while (auto line = ctl.ReadLine()) out += *line + "\n";
    return {ctl.Wait(), out + ctl.Errors()};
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

  // The names to link, one line a program.
  auto [listed, list] = Ctl({"running"}, sway.Environment());
  EXPECT_EQ(listed, 0) << list;
  EXPECT_TRUE(Contains(list, "foot  pid ")) << list;
  EXPECT_TRUE(Contains(list, "wev   pid ")) << list;
  // The doctor reads what the running service chose.
  auto [checked, report] = Ctl({"doctor"}, sway.Environment());
  EXPECT_TRUE(Contains(report, "ok    session: Wayland (sway)")) << report;
  EXPECT_TRUE(Contains(report, "ok    display: Wayland display")) << report;
  EXPECT_TRUE(Contains(report, "ok    service: running")) << report;
  EXPECT_TRUE(Contains(report, "ok    foreground: sway IPC")) << report;

  ASSERT_TRUE(desktop_.PostMessage(ServiceWindow(), WM_CLOSE, 0, 0));
  EXPECT_EQ(service->Wait(), 0) << service->Errors();
}

// Outside any session and without the service, every missing piece is named on a
// line of its own, each with what fixes it, and the exit status says so.
TEST_F(ForegroundTest, TheDoctorNamesWhatIsMissingWithItsFix) {
  auto [status, report] = Ctl({"doctor"}, {});
  EXPECT_EQ(status, 1) << report;
  for (const char* missing : {"FAIL  session: no desktop session", "FAIL  display:",
                              "FAIL  service: not running", "FAIL  foreground: not known"}) {
    EXPECT_TRUE(Contains(report, missing)) << missing << "\n" << report;
  }
  EXPECT_TRUE(Contains(report, "ok    settings store:")) << report;
  // Every failure is followed by its fix.
  std::istringstream lines(report);
  std::string line, previous;
  int failures = 0;
  while (std::getline(lines, line)) {
    if (previous.rfind("FAIL", 0) == 0) {
      ++failures;
      EXPECT_EQ(line.rfind("      fix: ", 0), 0u) << previous;
    }
    previous = line;
  }
  EXPECT_GE(failures, 4);
  auto [listed, list] = Ctl({"running"}, {});
  EXPECT_EQ(listed, 1) << list;
  EXPECT_TRUE(Contains(list, "cannot list the desktop's windows")) << list;
}

}  // namespace
}  // namespace q63::linux_backend::testing
