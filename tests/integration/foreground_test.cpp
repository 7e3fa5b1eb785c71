// The program in front on a Wayland session: headless sway with two clients of
// different programs, focus moved with swaymsg, and the service's profile following
// within one look of the application watch; through sway's IPC, and through the wlr
// foreign toplevel list that sway offers as other wlroots compositors do.
#include <algorithm>
#include <fstream>
#include <sstream>

#include "backends/linux/foreground/foreground.h"
#include "backends/linux/foreground/foreground_test_support.h"
#include "backends/linux/reactor.h"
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

// The application ids of a source's windows, sorted.
std::vector<std::string> AppIds(ForegroundSource& source) {
  std::vector<ForegroundProgram> windows;
  std::vector<std::string> ids;
  if (!source.Windows(&windows)) return {"no list"};
  for (const ForegroundProgram& w : windows) ids.push_back(w.appId);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string FrontAppId(ForegroundSource& source) {
  ForegroundProgram front;
  if (!source.Current(&front)) return "nothing";
  EXPECT_NE(front.window, 0u);
  EXPECT_LE(front.window, 0x1FFFFFFFu);
  EXPECT_EQ(front.processId, 0u);  // the list names no process
  return front.appId;
}

// The activated toplevel is the program in front: followed on a reactor as focus
// moves, asked afresh by a source without one, activated on request, and a closed
// window leaves the list. The pick takes the list after sway's own IPC, before X11,
// and only it when forced.
TEST_F(ForegroundTest, TheToplevelListFollowsTheActivatedWindow) {
  SwaySession sway;
  ASSERT_TRUE(sway.ok()) << sway.error();
  sway.StartClient({FindProgram("foot"), "sleep", "60"}, "foot");
  ASSERT_TRUE(Eventually([&] { return Views(sway.SwaySock()) == 1; })) << sway.ClientErrors("foot");
  sway.StartClient({FindProgram("wev")}, "wev");
  ASSERT_TRUE(Eventually([&] { return Views(sway.SwaySock()) == 2; })) << sway.ClientErrors("wev");

  Reactor reactor;
  ASSERT_TRUE(reactor.Start());
  std::string reason;
  auto followed = MakeToplevelForeground(sway.WaylandDisplay(), &reactor, &reason);
  ASSERT_TRUE(followed) << reason;
  EXPECT_EQ(followed->Name(), "wlr foreign toplevel");
  auto asked = MakeToplevelForeground(sway.WaylandDisplay(), nullptr, &reason);
  ASSERT_TRUE(asked) << reason;
  EXPECT_EQ(AppIds(*followed), (std::vector<std::string>{"foot", "wev"}));
  EXPECT_EQ(AppIds(*asked), (std::vector<std::string>{"foot", "wev"}));
  // The newest window has the focus.
  EXPECT_TRUE(Eventually([&] { return FrontAppId(*followed) == "wev"; })) << FrontAppId(*followed);
  EXPECT_EQ(FrontAppId(*asked), "wev");

  ASSERT_EQ(sway.Command({"[app_id=foot] focus"}), 0);
  // Without a reactor each answer waits for what the compositor sent before it.
  EXPECT_EQ(FrontAppId(*asked), "foot");
  EXPECT_TRUE(Eventually([&] { return FrontAppId(*followed) == "foot"; })) << FrontAppId(*followed);
  ForegroundProgram front;
  ASSERT_TRUE(followed->Current(&front));
  EXPECT_FALSE(front.title.empty());

  // Brought to the front on request.
  std::vector<ForegroundProgram> windows;
  ASSERT_TRUE(followed->Windows(&windows));
  uint32_t wev = 0;
  for (const ForegroundProgram& w : windows) wev = w.appId == "wev" ? w.window : wev;
  ASSERT_NE(wev, 0u);
  EXPECT_TRUE(followed->Activate(wev));
  EXPECT_TRUE(Eventually([&] { return FrontAppId(*followed) == "wev"; })) << FrontAppId(*followed);
  EXPECT_FALSE(followed->Activate(0x1FFFFFFF));  // no such window

  ASSERT_EQ(sway.Command({"[app_id=wev] kill"}), 0);
  EXPECT_TRUE(Eventually([&] { return AppIds(*followed) == std::vector<std::string>{"foot"}; }))
      << ::testing::PrintToString(AppIds(*followed));
  EXPECT_EQ(AppIds(*asked), (std::vector<std::string>{"foot"}));

  // The pick: sway's own IPC first; the list on a Wayland session without it; the list
  // alone when forced; a compositor that is not there is named with the reason.
  SessionEnvironment session;
  session.waylandDisplay = sway.WaylandDisplay();
  session.swaySocket = sway.SwaySock();
  EXPECT_EQ(PickForegroundSource(session, nullptr, platform::NoLog()).status, "sway IPC");
  session.forced = "toplevel";
  EXPECT_EQ(PickForegroundSource(session, nullptr, platform::NoLog()).status,
            "wlr foreign toplevel");
  session.forced.clear();
  session.swaySocket.clear();
  EXPECT_EQ(PickForegroundSource(session, nullptr, platform::NoLog()).status,
            "wlr foreign toplevel");
  // Before X11, which sees only the X programs of a Wayland session.
  XvfbServer x;
  ASSERT_TRUE(x.Start()) << x.errors();
  session.display = x.name();
  EXPECT_EQ(PickForegroundSource(session, nullptr, platform::NoLog()).status,
            "wlr foreign toplevel");
  session.forced = "x11";
  EXPECT_EQ(
      ForegroundSourceShortName(PickForegroundSource(session, nullptr, platform::NoLog()).status),
      "x11");
  session.forced.clear();
  session.display.clear();
  session.waylandDisplay = home_.path() + "/no-compositor";
  const ForegroundChoice none = PickForegroundSource(session, nullptr, platform::NoLog());
  EXPECT_FALSE(none.source);
  EXPECT_TRUE(Contains(none.status, "wlr foreign toplevel: no Wayland compositor at " +
                                        home_.path() + "/no-compositor"))
      << none.status;
  session.forced = "nothing";
  EXPECT_TRUE(Contains(PickForegroundSource(session, nullptr, platform::NoLog()).status,
                       "Q63_FOREGROUND=nothing: names no source"));
}

// The service told to use the toplevel list (as on a compositor without an IPC it
// knows): the profile follows the activated toplevel, matched by its application id,
// and `q63ctl running`, though sway's IPC is open to it, lists the windows as the
// service's source sees them, by the names to link.
TEST_F(ForegroundTest, OnAnyWlrootsCompositorTheProfileFollowsTheActivatedToplevel) {
  SwaySession sway;
  ASSERT_TRUE(sway.ok()) << sway.error();
  StoreLinkedProfiles();
  std::vector<std::string> toplevel = sway.Environment();
  toplevel.push_back("Q63_FOREGROUND=toplevel");
  auto mouse = StartMouse();
  auto configProgram = StartConfigProgram();
  auto service = StartService("hid", toplevel);
  sway.StartClient({FindProgram("foot"), "sleep", "60"}, "foot");
  ASSERT_TRUE(Eventually([&] { return Views(sway.SwaySock()) == 1; })) << sway.ClientErrors("foot");
  sway.StartClient({FindProgram("wev")}, "wev");
  ASSERT_TRUE(Eventually([&] { return Views(sway.SwaySock()) == 2; })) << sway.ClientErrors("wev");

  auto switchedTo = [&](WPARAM profile) {
    auto got = Got(shared::MSG_CFG_PROFILE_CHANGED);
    return !got.empty() && got.back().first == profile;
  };
  ASSERT_TRUE(Eventually([&] { return switchedTo(2); })) << service->Errors();
  const auto status = StatusFile::Read(home_.path() + "/run/status");
  EXPECT_EQ(status.count("foreground") ? status.at("foreground") : "", "wlr foreign toplevel");
  EXPECT_TRUE(Contains(service->Errors(), "wev is in front: switching to profile 3"))
      << service->Errors();
  ASSERT_EQ(sway.Command({"[app_id=foot] focus"}), 0);
  ASSERT_TRUE(Eventually([&] { return switchedTo(1); })) << service->Errors();

  auto [listed, list] = Ctl({"running"}, sway.Environment());
  EXPECT_EQ(listed, 0) << list;
  EXPECT_TRUE(Contains(list, "foot  no pid")) << list;
  EXPECT_TRUE(Contains(list, "wev   no pid")) << list;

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
