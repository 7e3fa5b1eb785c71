// q63ctl against the real service and q63-mouse on the Linux backend: each command as a
// user types it, its output and exit status, and what reached the mouse.
#include <sys/stat.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "backends/linux/shell_libraries.h"
#include "integration/integration_support.h"
#include "shared/messages.h"

namespace q63::linux_backend::testing {
namespace {

// A stand-in for the service, run as a program of its own (this test program started
// again with Q63_FAKE_SERVICE=1): its main window takes every message and the process
// ends, unanswered, at the first request to apply the settings, as a service that
// crashes while it applies them.
[[maybe_unused]] const bool kFakeService = [] {
  if (!std::getenv("Q63_FAKE_SERVICE")) return false;
  LinuxPlatform backend(TestOptions(std::getenv("Q63_HOME")));
  if (!backend.ok()) _exit(3);
  Desktop& desktop = backend.platform().desktop;
  TestWindow window(desktop, [](WindowId, uint32_t message, WPARAM,
                                LPARAM) -> std::optional<LRESULT> {
    if (message == shared::MSG_APPLY_SETTINGS || message == shared::MSG_SET_LIGHTING) _exit(0);
    return std::nullopt;
  });
  window.CreateEx(shared::kMainWindowClass, shared::kMainWindowTitle);
  std::printf("ready\n");
  std::fflush(stdout);
  Message m;
  while (desktop.GetMessage(&m) > 0) desktop.DispatchMessage(m);
  _exit(0);
}();

struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string err;
};

class Q63ctlTest : public ServiceTest {
 protected:
  // Runs q63ctl with `args` to its end.
  Outcome Ctl(std::vector<std::string> args, std::chrono::milliseconds limit = kPatience) {
    args.insert(args.begin(), Q63_CTL_PROGRAM);
    const std::string errors = home_.path() + "/ctl" + std::to_string(++runs_) + ".err";
    Program ctl(home_.path(), args, errors, true);
    Outcome o;
    while (auto line = ctl.ReadLine(limit)) o.out += *line + "\n";
    o.status = ctl.Wait(limit);
    o.err = ctl.Errors();
    return o;
  }

  // Settings stored, the mouse served and the service running with the mouse present.
  void StartAll() {
    StoreSettings();
    mouse_ = StartMouse();
    service_ = StartService();
    ASSERT_TRUE(ServiceWindow()) << service_->Errors();
    ASSERT_TRUE(Eventually([&] { return DevicePlug() == 1u; })) << service_->Errors();
  }

  std::unique_ptr<Program> mouse_;
  std::unique_ptr<Program> service_;
  int runs_ = 0;
};

TEST_F(Q63ctlTest, WithoutTheServiceEveryRequestSaysHowToStartItAndFails) {
  StoreSettings();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"apply"}, {"upload", "1"}, {"watch"}, {"stop-macros"}, {"reopen"}, {"quit"}}) {
    const auto start = std::chrono::steady_clock::now();
    Outcome o = Ctl(args);
    EXPECT_EQ(o.status, 1) << args[0] << o.out << o.err;
    EXPECT_NE(o.err.find("service not running (start it with: systemctl --user start q63hid)"),
              std::string::npos)
        << args[0] << ": " << o.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << args[0];
  }
  // As systemctl is-active: 3 when the service does not run, and nothing said about a
  // mouse that only the service could know.
  Outcome status = Ctl({"status"});
  EXPECT_EQ(status.status, 3) << status.err;
  EXPECT_NE(status.out.find("service:       not running"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("mouse:"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("profile:       1 \"Demo\""), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("DPI stage:     3 (1600 DPI) (stored)"), std::string::npos)
      << status.out;
}

TEST_F(Q63ctlTest, UsageErrorsExitWithTwoAndEveryCommandHasHelp) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"frobnicate"}, {"upload"}, {"watch", "--count", "zero"}, {"status", "extra"}}) {
    Outcome o = Ctl(args);
    EXPECT_EQ(o.status, 2) << (args.empty() ? "(none)" : args[0]) << o.out << o.err;
  }
  for (const std::vector<std::string>& command :
       std::vector<std::vector<std::string>>{{"status"},
                                             {"list"},
                                             {"show"},
                                             {"edit"},
                                             {"export"},
                                             {"import"},
                                             {"add"},
                                             {"apply"},
                                             {"upload"},
                                             {"watch"},
                                             {"stop-macros"},
                                             {"reopen"},
                                             {"quit"},
                                             {"set"},
                                             {"set", "button"},
                                             {"set", "dpi"},
                                             {"set", "dpi-stage"},
                                             {"set", "lighting"},
                                             {"set", "polling-rate"},
                                             {"set", "application"},
                                             {"set", "fallback"},
                                             {"set", "mode"},
                                             {"set", "osd"},
                                             {"rename"},
                                             {"delete"},
                                             {"move"},
                                             {"use"}}) {
    std::vector<std::string> args = command;
    args.push_back("--help");
    Outcome o = Ctl(args);
    EXPECT_EQ(o.status, 0) << command.back();
    EXPECT_NE(o.out.find("Usage"), std::string::npos) << command.back() << ": " << o.out;
  }
}

TEST_F(Q63ctlTest, StatusUploadAndWatch) {
  ASSERT_NO_FATAL_FAILURE(StartAll());

  Outcome status = Ctl({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("service:       running"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("mouse:         present"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("profile:       1 \"Demo\""), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("mode:          host"), std::string::npos) << status.out;

  // Not a terminal: the progress comes as plain lines.
  Outcome upload = Ctl({"upload", "Demo"});
  EXPECT_EQ(upload.status, 0) << upload.err << service_->Errors();
  EXPECT_EQ(upload.out,
            "uploading 10%\nuploading 20%\nuploading 40%\nuploading 60%\nuploading 100%\n");
  const std::string state = Show(*mouse_);
  EXPECT_NE(state.find("macro"), std::string::npos) << state;

  Outcome missing = Ctl({"upload", "Nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no profile is called \"Nope\""), std::string::npos) << missing.err;

  // watch: the back button's macro plays while it listens.
  const std::string watchErrors = home_.path() + "/watch.err";
  Program watch(home_.path(), {Q63_CTL_PROGRAM, "watch", "--count", "4"}, watchErrors, true);
  auto first = watch.ReadLine();
  ASSERT_TRUE(first) << watch.Errors();
  EXPECT_EQ(*first, "watching the service (Ctrl-C ends)");
  ASSERT_TRUE(mouse_->Say("click back"));
  std::vector<std::string> lines;
  while (auto line = watch.ReadLine()) lines.push_back(*line);
  EXPECT_EQ(watch.Wait(), 0) << watch.Errors();
  // The release's event and the playback thread's start notice race each other; each
  // thread's own order holds.
  const auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  ASSERT_EQ(lines.size(), 4u) << watch.Errors();
  EXPECT_EQ(at("back pressed"), 0) << watch.Errors();
  EXPECT_LT(at("back pressed"), at("back released"));
  EXPECT_LT(at("macro on back started"), at("macro on back ended"));
  EXPECT_LT(at("macro on back ended"), 4);

  // --raw: the codes as the service sends them.
  Program rawWatch(home_.path(), {Q63_CTL_PROGRAM, "watch", "--raw", "--count", "2"},
                   home_.path() + "/raw.err", true);
  ASSERT_TRUE(rawWatch.ReadLine());
  ASSERT_TRUE(mouse_->Say("press dpi-down"));
  std::vector<std::string> raw;
  while (auto line = rawWatch.ReadLine()) raw.push_back(*line);
  EXPECT_EQ(rawWatch.Wait(), 0) << rawWatch.Errors();
  EXPECT_THAT(raw, ::testing::ElementsAre("device event 0x0020", "DPI stage 1"));
  ASSERT_TRUE(mouse_->Say("release dpi-down"));
}

// The requests without words, the settings that wait for the mouse, and quit.
TEST_F(Q63ctlTest, RequestsAndSettingsReachTheServiceAndTheMouseAndQuitEndsTheService) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  for (const char* command : {"apply", "stop-macros", "reopen"}) {
    Outcome o = Ctl({command});
    EXPECT_EQ(o.status, 0) << command << ": " << o.err;
  }
  // The polling rate waits for the mouse: the wait is announced before it.
  Outcome polling = Ctl({"set", "polling-rate", "500", "Hz"});
  EXPECT_EQ(polling.status, 0) << polling.err;
  EXPECT_EQ(polling.out,
            "sending the polling rate (500 Hz); the mouse takes up to 8 s to be ready again...\n"
            "stored and sent to the mouse\n");
  // The lighting in words reaches the mouse as its code: static (1), red (f00).
  Outcome light = Ctl({"set", "lighting", "steady", "red"});
  EXPECT_EQ(light.status, 0) << light.err;
  EXPECT_EQ(light.out, "lighting: static #f00\nstored and sent to the mouse\n");
  const std::string sent = Show(*mouse_);
  EXPECT_NE(sent.find("lighting: 7936, polling rate: 2,"), std::string::npos) << sent;

  Outcome quit = Ctl({"quit"});
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(service_->Wait(), 0) << service_->Errors();
  EXPECT_NE(Show(*mouse_).find("mode: on-board (1)"), std::string::npos);
}

// Two watchers open (only the older one is told by the service) and an upload from a
// third q63ctl: the upload ends in success, and both watchers see its progress.
TEST_F(Q63ctlTest, AnUploadWhileTwoWatchersAreOpenSucceedsAndBothSeeItsProgress) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  std::vector<std::unique_ptr<Program>> watchers;
  for (int i = 0; i < 2; ++i) {
    watchers.push_back(std::make_unique<Program>(
        home_.path(), std::vector<std::string>{Q63_CTL_PROGRAM, "watch", "--count", "20"},
        home_.path() + "/watch" + std::to_string(i) + ".err", true));
    auto first = watchers.back()->ReadLine();
    ASSERT_TRUE(first) << watchers.back()->Errors();
    EXPECT_EQ(*first, "watching the service (Ctrl-C ends)");
  }
  Outcome upload = Ctl({"upload", "Demo"});
  EXPECT_EQ(upload.status, 0) << upload.err << service_->Errors();
  EXPECT_NE(upload.out.find("uploading 100%"), std::string::npos) << upload.out;
  for (auto& watch : watchers) {
    // The upload's steps, among the mouse's mode changes that it causes.
    std::vector<std::string> steps;
    while (auto line = watch->ReadLine()) {
      if (line->find('%') != std::string::npos) steps.push_back(*line);
      if (line->find("100%") != std::string::npos) break;
    }
    ASSERT_EQ(steps.size(), 5u) << watch->Errors();
    EXPECT_NE(steps.front().find("10%"), std::string::npos) << steps.front();
    EXPECT_NE(steps.back().find("100%"), std::string::npos) << steps.back();
    kill(watch->pid(), SIGINT);
    EXPECT_EQ(watch->Wait(), 0) << watch->Errors();
  }
}

TEST_F(Q63ctlTest, TheServiceStartsTheDisplayWhichWritesItsTextsWithoutANotificationServer) {
  StoreSettings();  // stage 3 of 1600 DPI, stage 4 of 4000 DPI; the mouse in stage 3
  // The display is on.
  Registry& r = client_.platform().registry;
  RegKey key;
  ASSERT_TRUE(settings::OpenSettingsKey(r, &key));
  settings::ConfigurationRecord config;
  ASSERT_TRUE(settings::QueryRecordValue(r, key, settings::kConfigValue, config.bytes()));
  config.setOsdEnabled(1);
  ASSERT_TRUE(settings::SetBinary(r, key, settings::kConfigValue, config.bytes()));
  r.CloseKey(key);

  mouse_ = StartMouse();
  service_ = StartService();
  const WindowId main = ServiceWindow();
  ASSERT_TRUE(main) << service_->Errors();
  ASSERT_TRUE(Eventually([&] { return DevicePlug() == 1u; })) << service_->Errors();
  // The arrival's set-up has put the mouse in the stored stage once its levels came.
  ASSERT_TRUE(Eventually([&] { return Show(*mouse_).find("dpi levels: -") == std::string::npos; }))
      << service_->Errors();
  // The mouse moves its own stage on the DPI buttons; the service asks it for the stage
  // and shows the stage's resolution.
  ASSERT_TRUE(mouse_->Say("click dpi-up"));
  // The service found q63-osd beside itself under the display's Windows name; the
  // display, started by the service, writes to the service's standard error.
  const std::u16string osdTitle = shared::kOsdWindowTitle;
  ASSERT_TRUE(Eventually([&] {
    return static_cast<bool>(desktop_.FindWindow(nullptr, &osdTitle));
  })) << service_->Errors();
  ASSERT_TRUE(Eventually([&] {
    return service_->Errors().find("q63-osd: 4000 DPI\n") != std::string::npos;
  })) << service_->Errors();
  EXPECT_NE(service_->Errors().find("no notification server"), std::string::npos);
  ASSERT_TRUE(mouse_->Say("click dpi-down"));
  ASSERT_TRUE(Eventually([&] {
    return service_->Errors().find("q63-osd: 1600 DPI\n") != std::string::npos;
  })) << service_->Errors();
  Outcome status = Ctl({"status"});
  EXPECT_NE(status.out.find("DPI stage:     3"), std::string::npos) << status.out;

  // Closing the service closes the display.
  ASSERT_TRUE(desktop_.PostMessage(main, WM_CLOSE, 0, 0));
  EXPECT_EQ(service_->Wait(), 0) << service_->Errors();
  EXPECT_TRUE(Eventually([&] { return !desktop_.FindWindow(nullptr, &osdTitle); }));
}

TEST_F(Q63ctlTest, BadValuesAreRefusedAndNothingIsStored) {
  StoreSettings();
  const std::string before = Ctl({"export"}).out;
  ASSERT_FALSE(before.empty());
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  for (const Case& c : std::vector<Case>{
           {{"set", "dpi", "800", "1600", "3200"}, 2, "four levels"},
           {{"set", "dpi", "800", "1600", "2400", "4000"}, 1, "stage 3: a DPI level is"},
           {{"set", "dpi", "0", "1", "2", "3"}, 1, "stage 1: a DPI level is"},
           {{"set", "dpi-stage", "5"}, 1, "the DPI stage must be a number 1..4, not '5'"},
           {{"set", "dpi-stage", "0"}, 1, "the DPI stage must be a number 1..4, not '0'"},
           {{"set", "dpi", "800", "1600", "3200", "255"},
            1,
            "stage 4: a DPI level is one of the mouse's resolutions 800, 1600, 3200, 4000, 4800 or "
            "its level code 1..6, not '255'"},
           {{"set", "lighting", "70000"},
            1,
            "the lighting is an effect (off, static, breathing, spectrum) and a colour (#rgb, "
            "#rrggbb or a name such as red), or \"code N\", not \"70000\""},
           {{"set", "lighting", "code", "70000"}, 1, "a code is written \"code N\", N a number 0..65535"},
           {{"set", "polling-rate", "2"},
            1,
            "the report rate is 125, 250, 500 or 1000 Hz (or \"code N\" for a code by number), "
            "not \"2\""},
           {{"set", "button", "thumb", "key", "A"}, 2, "unknown button 'thumb'"},
           {{"set", "button", "back", "key", "NoSuchKey"}, 1, "NoSuchKey"},
           {{"set", "button", "back", "teleport"}, 1, "teleport"},
           {{"set", "button", "back", "key", "A", "--profile", "9"},
            1,
            "no profile is called \"9\""},
           {{"set", "fallback", "Nope"}, 1, "no profile is called \"Nope\""},
           {{"show", "Nope"}, 1, "no profile is called \"Nope\""},
           {{"add", "demo"}, 1, "there is already a profile called \"Demo\""},
       }) {
    Outcome o = Ctl(c.args);
    EXPECT_EQ(o.status, c.status) << c.args[1] << o.out << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << c.args[1] << ": " << o.err;
  }
  EXPECT_EQ(Ctl({"export"}).out, before);
}

TEST_F(Q63ctlTest, BadFilesNameTheirLineAndChangeNothing) {
  StoreSettings();
  const std::string before = Ctl({"export"}).out;
  struct Case {
    const char* name;
    std::string content;
    bool reg;
    const char* says;
  };
  for (const Case& c : std::vector<Case>{
           {"missing.toml", "", false, "missing.toml: cannot read it"},
           {"syntax.toml", "mode = \"host\"\n[[profile]\nname = \"A\"\n", false, "syntax.toml:2:"},
           {"stage.toml", "dpi-stage = 7\n", false, "stage.toml:1:"},
           {"button.toml", "[[profile]]\nname = \"A\"\n[profile.buttons]\nback = \"key Nope\"\n",
            false, "button.toml:4:"},
           {"header.reg", "REGEDIT5\r\n", true, "header.reg:1:"},
           {"elsewhere.reg",
            "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\SOFTWARE\\Other]\r\n"
            "\"x\"=dword:00000001\r\n",
            true, "holds no values of HKEY_CURRENT_USER\\SOFTWARE"},
           {"short.reg",
            "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\SOFTWARE\\Velmora\\"
            "GamingDevice\\Q63]\r\n\"config\"=hex:01,02\r\n",
            true, "config"},
           // Raw bytes that give a second profile the first one's name.
           {"raw.toml",
            "raw = [\"1576:440065006d006f000000\"]\n"
            "[[profile]]\nname = \"Demo\"\n[[profile]]\nname = \"Other\"\n",
            false, "raw.toml: the name \"Demo\" is given to 2 profiles"},
       }) {
    const std::string path = home_.path() + "/" + c.name;
    if (!c.content.empty()) {
      std::ofstream(path, std::ios::binary) << c.content;
    }
    std::vector<std::string> args{"import", path};
    if (c.reg) args.push_back("--reg");
    Outcome o = Ctl(args);
    EXPECT_EQ(o.status, 1) << c.name << o.out << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << c.name << ": " << o.err;
  }
  EXPECT_EQ(Ctl({"export"}).out, before);
}

TEST_F(Q63ctlTest, SettingsChangeWithoutTheServiceAndTravelThroughFiles) {
  StoreSettings();
  EXPECT_EQ(Ctl({"set", "button", "back", "key", "F5"}).status, 0);
  EXPECT_EQ(Ctl({"set", "dpi", "800", "1600", "3200dpi", "6"}).status, 0);
  EXPECT_EQ(Ctl({"add", "Game"}).status, 0);
  Outcome bind = Ctl({"set", "application", "game.exe", "--profile", "Game"});
  EXPECT_EQ(bind.status, 0) << bind.err;
  EXPECT_EQ(bind.out, "stored; the service is not running and takes them when it starts\n");
  EXPECT_EQ(Ctl({"set", "fallback", "Demo"}).status, 0);
  // The lighting and the report rate in words, alike in set, status and the text.
  Outcome light = Ctl({"set", "lighting", "breathing", "#ff8800"});
  EXPECT_EQ(light.out,
            "lighting: breathing #f80\nstored; the service is not running and takes it when it "
            "starts\n")
      << light.err;
  EXPECT_EQ(Ctl({"set", "polling-rate", "250"}).status, 0);
  Outcome status = Ctl({"status"});
  EXPECT_NE(status.out.find("lighting:      breathing #f80\npolling rate:  250 Hz\n"),
            std::string::npos)
      << status.out;
  Outcome list = Ctl({"list"});
  EXPECT_EQ(list.out, "* 1  Demo  (fallback)\n  2  Game  (with game.exe)\n") << list.err;
  Outcome show = Ctl({"show"});
  EXPECT_NE(show.out.find("back = \"key F5\""), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("dpi = [1, 2, 3, 6]"), std::string::npos) << show.out;

  // Export, change the store, import: the export comes back whole; .reg the same.
  const std::string text = home_.path() + "/settings.toml", reg = home_.path() + "/settings.reg";
  ASSERT_EQ(Ctl({"export", text}).status, 0);
  ASSERT_EQ(Ctl({"export", "--reg", reg}).status, 0);
  const std::string exported = Ctl({"export"}).out;
  // Every stored setting travels, the fallback profile too (kept apart from the records).
  EXPECT_NE(exported.find("fallback-profile = \"Demo\""), std::string::npos) << exported;
  EXPECT_NE(exported.find("\nlighting = \"breathing #f80\""), std::string::npos) << exported;
  EXPECT_NE(exported.find("\npolling-rate = \"250 Hz\""), std::string::npos) << exported;
  EXPECT_EQ(Ctl({"set", "lighting", "off"}).status, 0);
  EXPECT_EQ(Ctl({"set", "polling-rate", "1000Hz"}).status, 0);
  EXPECT_EQ(Ctl({"set", "button", "back", "native"}).status, 0);
  EXPECT_EQ(Ctl({"set", "fallback", "none"}).status, 0);
  EXPECT_NE(Ctl({"export"}).out, exported);
  Outcome imported = Ctl({"import", text});
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(Ctl({"export"}).out, exported);
  EXPECT_EQ(Ctl({"set", "dpi-stage", "1"}).status, 0);
  // The .reg file carries the fallback profile too.
  EXPECT_EQ(Ctl({"set", "fallback", "none"}).status, 0);
  // A .reg file is known by its name, and by its first bytes under any name.
  Outcome importedReg = Ctl({"import", reg});
  EXPECT_EQ(importedReg.status, 0) << importedReg.err;
  EXPECT_EQ(Ctl({"export"}).out, exported);
  const std::string renamed = home_.path() + "/settings.backup";
  ASSERT_EQ(std::rename(reg.c_str(), renamed.c_str()), 0);
  EXPECT_EQ(Ctl({"set", "dpi-stage", "1"}).status, 0);
  importedReg = Ctl({"import", renamed});
  EXPECT_EQ(importedReg.status, 0) << importedReg.err;
  EXPECT_EQ(Ctl({"export"}).out, exported);
  // No fallback travels too: an export without one, brought back over a store that has
  // one, takes it away again.
  EXPECT_EQ(Ctl({"set", "fallback", "none"}).status, 0);
  const std::string none = Ctl({"export"}).out;
  EXPECT_NE(none.find("fallback-profile = \"none\""), std::string::npos) << none;
  ASSERT_EQ(Ctl({"export", text}).status, 0);
  EXPECT_EQ(Ctl({"set", "fallback", "Demo"}).status, 0);
  imported = Ctl({"import", text});
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(Ctl({"export"}).out, none);

  // edit with an editor that changes a line.
  const std::string script = home_.path() + "/editor.sh";
  std::ofstream(script) << "#!/bin/sh\nsed -i 's/key F5/key F6/' \"$1\"\n";
  chmod(script.c_str(), 0700);
  const std::string errors = home_.path() + "/edit.err";
  Program editing(home_.path(), {Q63_CTL_PROGRAM, "edit", "Demo"}, errors, true,
                  {"EDITOR=" + script, "VISUAL="});
  while (editing.ReadLine()) {
  }
  EXPECT_EQ(editing.Wait(), 0) << editing.Errors();
  EXPECT_NE(Ctl({"show", "1"}).out.find("back = \"key F6\""), std::string::npos);
}

// A file in the test's home with `content`; its path.
std::string Write(const std::string& home, const std::string& name, const std::string& content) {
  const std::string path = home + "/" + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// An import that would remove profiles says which and wants --replace (or --merge to
// keep them); a file of no profiles never leaves none.
TEST_F(Q63ctlTest, AnImportThatWouldRemoveProfilesSaysSoAndWantsReplace) {
  StoreSettings();
  ASSERT_EQ(Ctl({"add", "Game"}).status, 0);
  const std::string before = Ctl({"export"}).out;
  const std::string stage = Write(home_.path(), "stage.toml", "format = 2\ndpi-stage = 1\n");
  Outcome refused = Ctl({"import", stage});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "q63ctl: " + stage + " does not name the profiles \"Demo\", \"Game\": importing it "
            "would remove them. Import with --replace to replace all the profiles with the file's, "
            "or with --merge to keep them; nothing was stored\n");
  EXPECT_EQ(Ctl({"export"}).out, before);
  // --replace: still never no profiles.
  Outcome none = Ctl({"import", "--replace", stage});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("there are no profiles; there must be at least one"), std::string::npos)
      << none.err;
  EXPECT_EQ(Ctl({"export"}).out, before);
  // --merge takes the value and keeps the profiles.
  Outcome merged = Ctl({"import", "--merge", stage});
  EXPECT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(Ctl({"list"}).out, "* 1  Demo\n  2  Game\n");
  EXPECT_NE(Ctl({"export"}).out.find("dpi-stage = 1 "), std::string::npos);
  // A file of one of the two profiles: refused, then taken with --replace, saying so.
  const std::string game = Write(home_.path(), "game.toml", "[[profile]]\nname = \"Game\"\n");
  Outcome one = Ctl({"import", game});
  EXPECT_EQ(one.status, 1);
  EXPECT_NE(one.err.find("does not name the profile \"Demo\": importing it would remove it."),
            std::string::npos)
      << one.err;
  Outcome replaced = Ctl({"import", "--replace", game});
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(replaced.out,
            "removed the profile \"Demo\"\nthe current profile \"Demo\" is not in " + game +
                ": \"Game\" is current now\nstored; the service is not running and takes them "
                "when it starts\n");
  EXPECT_EQ(Ctl({"list"}).out, "* 1  Game\n");
  EXPECT_EQ(Ctl({"import", "--merge", "--replace", game}).status, 2);
}

// A .reg import with --merge keeps the profiles the file does not name.
TEST_F(Q63ctlTest, ARegImportMergesWhenAskedTo) {
  StoreSettings();
  const std::string reg = home_.path() + "/demo.reg";
  ASSERT_EQ(Ctl({"export", "--reg", reg}).status, 0);
  ASSERT_EQ(Ctl({"add", "Game"}).status, 0);
  ASSERT_EQ(Ctl({"set", "button", "back", "key", "F8", "--profile", "Game"}).status, 0);
  Outcome merged = Ctl({"import", "--reg", "--merge", reg});
  EXPECT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(Ctl({"list"}).out, "* 1  Demo\n  2  Game\n");
  EXPECT_NE(Ctl({"show", "Game"}).out.find("back = \"key F8\""), std::string::npos);
  Outcome refused = Ctl({"import", "--reg", reg});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("does not name the profile \"Game\""), std::string::npos)
      << refused.err;
  EXPECT_EQ(Ctl({"import", "--reg", "--replace", reg}).status, 0);
  EXPECT_EQ(Ctl({"list"}).out, "* 1  Demo\n");
}

// A file with the profiles in another order: the current and the fallback profile stay
// the profiles of their names; a name the file lacks is said.
TEST_F(Q63ctlTest, AnImportKeepsTheCurrentAndTheFallbackProfileByName) {
  StoreSettings();
  for (const char* name : {"Game", "Film"}) ASSERT_EQ(Ctl({"add", name}).status, 0);
  ASSERT_EQ(Ctl({"set", "fallback", "Film"}).status, 0);
  // Game current: through the file itself, as the tray would make it.
  const std::string all = home_.path() + "/all.toml";
  ASSERT_EQ(Ctl({"export", all}).status, 0);
  std::ifstream in(all);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  text.replace(text.find("current-profile = \"Demo\""), 24, "current-profile = \"Game\"");
  Write(home_.path(), "all.toml", text);
  ASSERT_EQ(Ctl({"import", all}).status, 0);
  ASSERT_EQ(Ctl({"list"}).out, "  1  Demo\n* 2  Game\n  3  Film  (fallback)\n");

  const std::string reordered = Write(home_.path(), "reordered.toml",
                                      "[[profile]]\nname = \"Film\"\n[[profile]]\nname = \"Game\"\n"
                                      "[[profile]]\nname = \"Demo\"\n");
  Outcome moved = Ctl({"import", reordered});
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(Ctl({"list"}).out, "  1  Film  (fallback)\n* 2  Game\n  3  Demo\n");
  const std::string without = Write(home_.path(), "without.toml",
                                    "[[profile]]\nname = \"Demo\"\n[[profile]]\nname = \"Game\"\n");
  Outcome gone = Ctl({"import", "--replace", without});
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_NE(gone.out.find("the fallback profile \"Film\" is not in " + without +
                          ": there is no fallback profile now"),
            std::string::npos)
      << gone.out;
  EXPECT_EQ(Ctl({"list"}).out, "  1  Demo\n* 2  Game\n");
  const std::string single = Write(home_.path(), "single.toml", "[[profile]]\nname = \"Demo\"\n");
  Outcome current = Ctl({"import", "--replace", single});
  EXPECT_EQ(current.status, 0) << current.err;
  EXPECT_NE(current.out.find("the current profile \"Game\" is not in " + single +
                             ": \"Demo\" is current now"),
            std::string::npos)
      << current.out;
}

// A folder, a device, a pipe and a file larger than any settings file are refused with a
// message and status 1; nothing is read without end and no exception ends the program.
TEST_F(Q63ctlTest, ImportRefusesFoldersDevicesAndHugeFiles) {
  StoreSettings();
  const std::string before = Ctl({"export"}).out;
  const std::string pipe = home_.path() + "/pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string huge = home_.path() + "/huge.toml";
  ASSERT_EQ(truncate(Write(home_.path(), "huge.toml", "").c_str(), (16 << 20) + 1), 0);
  // Not named as a text or a registry export, and not one by its first bytes: a text,
  // held to the text's limit although a registry export may be larger.
  const std::string unnamed = home_.path() + "/unnamed";
  ASSERT_EQ(truncate(Write(home_.path(), "unnamed", "").c_str(), 17 << 20), 0);
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  for (const Case& c : std::vector<Case>{
           {{"import", home_.path()}, home_.path() + ": cannot read it (it is a folder)"},
           {{"import", "--reg", home_.path()}, home_.path() + ": cannot read it (it is a folder)"},
           {{"import", "/dev/zero"}, "/dev/zero: cannot read it (it is a device)"},
           {{"import", "--reg", "/dev/zero"}, "/dev/zero: cannot read it (it is a device)"},
           {{"import", pipe}, pipe + ": cannot read it (it is a pipe)"},
           {{"import", huge}, huge + ": cannot read it (it is 17 MB; a settings file is at most 16 MB)"},
           {{"import", unnamed},
            unnamed + ": cannot read it (it is 17 MB; a settings file is at most 16 MB)"},
       }) {
    Outcome o = Ctl(c.args, std::chrono::seconds(10));
    EXPECT_EQ(o.status, 1) << c.args.back() << o.out << o.err;
    EXPECT_EQ(o.err, "q63ctl: " + c.says + "\n");
  }
  // A text of exactly the limit is read, and then found not to be one.
  const std::string limit = home_.path() + "/limit.toml";
  ASSERT_EQ(truncate(Write(home_.path(), "limit.toml", "").c_str(), 16 << 20), 0);
  Outcome o = Ctl({"import", limit}, std::chrono::seconds(10));
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("q63ctl: " + limit + ":1:1: ")) << o.err;
  EXPECT_EQ(Ctl({"export"}).out, before);
}

// A service that goes away while it applies the settings: the change is stored, and
// q63ctl says that it was not applied, with status 1.
TEST_F(Q63ctlTest, AFailedApplyIsSaidAndIsAFailure) {
  StoreSettings();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"set", "button", "back", "key", "F4"},
           {"add", "Game"},
           {"set", "lighting", "breathing", "blue"}}) {
    SCOPED_TRACE(args[1]);
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    Program fake(home_.path(), {self}, home_.path() + "/fake.err", true, {"Q63_FAKE_SERVICE=1"});
    auto ready = fake.ReadLine();
    ASSERT_TRUE(ready && *ready == "ready") << fake.Errors();
    Outcome o = Ctl(args);
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_EQ(o.out.find("applied"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("sent to the mouse"), std::string::npos) << o.out;
    EXPECT_NE(o.err.find(args[1] == "lighting"
                             ? "q63ctl: stored, but the service did not send it to the mouse: "
                             : "q63ctl: stored, but the service did not apply them: "),
              std::string::npos)
        << o.err;
    EXPECT_EQ(fake.Wait(), 0);
  }
  EXPECT_NE(Ctl({"show"}).out.find("back = \"key F4\""), std::string::npos);
  EXPECT_EQ(Ctl({"list"}).out, "* 1  Demo\n  2  Game\n");
}

// q63ctl edit reads the settings before the editor runs; a change another program makes
// to the same profile meanwhile is kept, and the edited text is kept for another try.
TEST_F(Q63ctlTest, AnEditDoesNotOverwriteAChangeMadeWhileTheEditorRan) {
  StoreSettings();
  const std::string script = home_.path() + "/editor.sh";
  std::ofstream(script) << "#!/bin/sh\n"
                        << Q63_CTL_PROGRAM << " set button forward key F2 >/dev/null\n"
                        << "sed -i 's/^dpi = [[][0-9, ]*[]]/dpi = [2, 2, 2, 2]/' \"$1\"\n";
  chmod(script.c_str(), 0700);
  const std::string errors = home_.path() + "/edit.err";
  Program editing(home_.path(), {Q63_CTL_PROGRAM, "edit", "Demo"}, errors, true,
                  {"EDITOR=" + script, "VISUAL="});
  while (editing.ReadLine()) {
  }
  EXPECT_EQ(editing.Wait(), 1) << editing.Errors();
  const std::string said = editing.Errors();
  EXPECT_NE(said.find("q63ctl: another program changed the settings since they were read "
                      "(profile \"Demo\"); nothing was stored\n"),
            std::string::npos)
      << said;
  const size_t kept = said.find("q63ctl: your text is kept in ");
  ASSERT_NE(kept, std::string::npos) << said;
  const std::string file = said.substr(kept + 29, said.find('\n', kept) - kept - 29);
  std::ifstream text(file);
  EXPECT_TRUE(text) << file;
  std::string content((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
  EXPECT_NE(content.find("dpi = [2, 2, 2, 2]"), std::string::npos) << content;
  std::remove(file.c_str());
  const std::string shown = Ctl({"show"}).out;
  EXPECT_NE(shown.find("forward = \"key F2\""), std::string::npos) << shown;
}

// Pairs of q63ctl programs started together, one setting the back button and one the
// forward button of the same profile: each pair's both changes are kept. 5 pairs at
// once (each on its own profile), 4 rounds: 20 pairs, 40 programs. (The 100 pairs of
// the store's own test run as threads.)
TEST_F(Q63ctlTest, ConcurrentSetsOfOneProfileLoseNoChange) {
  StoreSettings();
  constexpr int kProfiles = 5;
  for (int p = 2; p <= kProfiles; ++p) {
    ASSERT_EQ(Ctl({"add", "P" + std::to_string(p)}).status, 0);
  }
  int lost = 0;
  for (int round = 0; round < 4; ++round) {
    const std::string back = "F" + std::to_string(round + 1);
    const std::string forward = std::string(1, static_cast<char>('A' + round));
    std::vector<std::unique_ptr<Program>> running;
    for (int p = 1; p <= kProfiles; ++p) {
      for (const auto& [button, key] : {std::pair{"back", back}, std::pair{"forward", forward}}) {
        running.push_back(std::make_unique<Program>(
            home_.path(),
            std::vector<std::string>{Q63_CTL_PROGRAM, "set", "button", button, "key", key,
                                     "--profile", std::to_string(p)},
            home_.path() + "/pair" + std::to_string(running.size()) + ".err", true));
      }
    }
    for (auto& program : running) {
      while (program->ReadLine()) {
      }
      EXPECT_EQ(program->Wait(), 0) << program->Errors();
    }
    for (int p = 1; p <= kProfiles; ++p) {
      const std::string shown = Ctl({"show", std::to_string(p)}).out;
      lost += shown.find("back = \"key " + back + "\"") == std::string::npos;
      lost += shown.find("forward = \"key " + forward + "\"") == std::string::npos;
    }
  }
  EXPECT_EQ(lost, 0);
}

// The profile table's commands (rename, move, use) are read-modify-writes too: run
// beside a set of another profile's button, every program succeeds and every change is
// kept (a command that wrote without holding the store would find the settings
// changed under it and fail, or lose the other's change).
TEST_F(Q63ctlTest, ProfileCommandsBesideASetLoseNoChangeAndDoNotFail) {
  StoreSettings();
  ASSERT_EQ(Ctl({"add", "Game"}).status, 0);
  ASSERT_EQ(Ctl({"add", "Work"}).status, 0);
  ASSERT_EQ(Ctl({"add", "Desk"}).status, 0);
  for (int round = 0; round < 6; ++round) {
    const std::string key = "F" + std::to_string(round + 1);
    const std::string name = "Game" + std::to_string(round);
    const std::vector<std::vector<std::string>> commands = {
        {"set", "button", "back", "key", key, "--profile", "Work"},
        {"rename", round == 0 ? "Game" : "Game" + std::to_string(round - 1), name},
        {"move", "Work", std::to_string(round % 3 + 1)},
        {"use", round % 2 ? "Work" : "Desk"},
    };
    std::vector<std::unique_ptr<Program>> running;
    for (const auto& args : commands) {
      std::vector<std::string> argv{Q63_CTL_PROGRAM};
      argv.insert(argv.end(), args.begin(), args.end());
      running.push_back(std::make_unique<Program>(
          home_.path(), argv, home_.path() + "/p" + std::to_string(running.size()) + ".err", true));
    }
    for (auto& program : running) {
      while (program->ReadLine()) {
      }
      EXPECT_EQ(program->Wait(), 0) << program->Errors();
    }
    const std::string list = Ctl({"list"}).out;
    EXPECT_NE(list.find(name), std::string::npos) << list;
    EXPECT_NE(Ctl({"show", "Work"}).out.find("back = \"key " + key + "\""), std::string::npos)
        << round;
  }
}

// A typo in `edit` keeps the user's text: the error is shown with its line, and the
// editor opens again on what the user wrote (on a terminal, here through script(1)).
TEST_F(Q63ctlTest, EditShowsTheErrorAndReopensTheEditorOnTheUsersText) {
  StoreSettings();
  ASSERT_EQ(Ctl({"set", "button", "back", "key", "F5"}).status, 0);
  // The first round leaves a typo, the second mends it.
  const std::string script = home_.path() + "/editor.sh";
  std::ofstream(script)
      << "#!/bin/sh\n"
         "if grep -q 'key Nope' \"$1\"; then sed -i 's/key Nope/key F7/' \"$1\";\n"
         "else sed -i 's/key F5/key Nope/' \"$1\"; fi\n";
  chmod(script.c_str(), 0700);
  const std::string errors = home_.path() + "/edit-typo.err";
  const std::string terminal = FindProgram("script");
  ASSERT_FALSE(terminal.empty()) << "this test needs script(1) (bsdutils)";
  Program editing(home_.path(),
                  {terminal, "-qec", std::string(Q63_CTL_PROGRAM) + " edit Demo", "/dev/null"},
                  errors, true, {"EDITOR=" + script, "VISUAL="});
  std::string said;
  while (auto line = editing.ReadLine()) {
    said += *line + "\n";
    if (line->find("unknown key 'Nope'") != std::string::npos) break;
  }
  EXPECT_NE(said.find(".toml:"), std::string::npos)
      << said << editing.Errors();  // FILE:LINE:COLUMN
  ASSERT_TRUE(editing.Say("y"));
  while (auto line = editing.ReadLine()) said += *line + "\n";
  EXPECT_EQ(editing.Wait(), 0) << said << editing.Errors();
  EXPECT_NE(Ctl({"show", "1"}).out.find("back = \"key F7\""), std::string::npos) << said;

  // Reopened and left without a change: the user gave up; nothing is stored, status 1.
  std::ofstream(script, std::ios::trunc)
      << "#!/bin/sh\nif ! grep -q 'key Nope' \"$1\"; then sed -i 's/key F7/key Nope/' \"$1\"; fi\n";
  Program giving(home_.path(),
                 {terminal, "-qec", std::string(Q63_CTL_PROGRAM) + " edit Demo", "/dev/null"},
                 errors, true, {"EDITOR=" + script, "VISUAL="});
  said.clear();
  while (auto line = giving.ReadLine()) {
    said += *line + "\n";
    if (line->find("unknown key 'Nope'") != std::string::npos) break;
  }
  ASSERT_TRUE(giving.Say("y"));
  while (auto line = giving.ReadLine()) said += *line + "\n";
  EXPECT_EQ(giving.Wait(), 1) << said;
  EXPECT_NE(said.find("the editor was left without a change; nothing was changed"),
            std::string::npos)
      << said;
  // The text is kept for the user; the test takes it away.
  const std::string keptIn = "your text is kept in ";
  const size_t kept = said.find(keptIn);
  ASSERT_NE(kept, std::string::npos) << said;
  const size_t from = kept + keptIn.size();
  const std::string keptPath = said.substr(from, said.find(' ', from) - from);
  EXPECT_EQ(std::remove(keptPath.c_str()), 0) << keptPath;
  EXPECT_NE(Ctl({"show", "1"}).out.find("back = \"key F7\""), std::string::npos) << said;
}

// edit without a terminal: with no editor named it says what it needs before anything
// is read; an editor that leaves an error gets the error with its line, the user's
// text kept in its file and status 1, as nothing can be asked.
TEST_F(Q63ctlTest, EditWithoutATerminalSaysWhatItNeedsAndKeepsTheText) {
  StoreSettings();
  ASSERT_EQ(Ctl({"set", "button", "back", "key", "F5"}).status, 0);
  const std::string before = Ctl({"export"}).out;
  auto run = [&](const std::vector<std::string>& env) {
    const std::string errors = home_.path() + "/edit-" + std::to_string(++runs_) + ".err";
    Program editing(home_.path(), {Q63_CTL_PROGRAM, "edit", "Demo"}, errors, true, env);
    Outcome o;
    while (auto line = editing.ReadLine()) o.out += *line + "\n";
    o.status = editing.Wait();
    o.err = editing.Errors();
    return o;
  };
  Outcome none = run({"EDITOR=", "VISUAL="});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("q63ctl: edit runs an editor on a terminal, and the standard input is "
                          "none: run it on a terminal, set VISUAL or EDITOR"),
            std::string::npos)
      << none.err;

  Outcome missing = run({"EDITOR=", "VISUAL=/no/such/editor"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("q63ctl: cannot run the editor '/no/such/editor': set VISUAL or "
                             "EDITOR to an editor that is installed; nothing was changed"),
            std::string::npos)
      << missing.err;

  const std::string script = home_.path() + "/typo.sh";
  std::ofstream(script) << "#!/bin/sh\nsed -i 's/key F5/key Nope/' \"$1\"\n";
  chmod(script.c_str(), 0700);
  Outcome typo = run({"EDITOR=" + script, "VISUAL="});
  EXPECT_EQ(typo.status, 1);
  EXPECT_NE(typo.err.find(".toml:"), std::string::npos) << typo.err;  // FILE:LINE:COLUMN
  EXPECT_NE(typo.err.find("unknown key 'Nope'"), std::string::npos) << typo.err;
  EXPECT_NE(typo.err.find("with no terminal, edit cannot reopen the editor"), std::string::npos)
      << typo.err;
  const std::string kept = "q63ctl: your text is kept in ";
  const size_t at = typo.err.find(kept);
  ASSERT_NE(at, std::string::npos) << typo.err;
  const std::string path =
      typo.err.substr(at + kept.size(), typo.err.find(' ', at + kept.size()) - at - kept.size());
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("back = \"key Nope\""), std::string::npos) << path;
  std::remove(path.c_str());
  EXPECT_EQ(Ctl({"export"}).out, before);
}

// The profile table and the everyday switches, without the service: each change is
// stored, and the fallback profile follows its profile through deletes and moves.
TEST_F(Q63ctlTest, ProfilesAreRenamedMovedDeletedAndMadeCurrent) {
  StoreSettings();
  ASSERT_EQ(Ctl({"add", "Game"}).status, 0);
  ASSERT_EQ(Ctl({"add", "Work"}).status, 0);
  ASSERT_EQ(Ctl({"set", "fallback", "Work"}).status, 0);
  Outcome renamed = Ctl({"rename", "Game", "Play"});
  EXPECT_EQ(renamed.status, 0) << renamed.err;
  EXPECT_NE(renamed.out.find("profile 2 \"Game\" is now \"Play\"\n"), std::string::npos)
      << renamed.out;
  Outcome moved = Ctl({"move", "Work", "1"});
  EXPECT_EQ(moved.status, 0) << moved.err;
  Outcome used = Ctl({"use", "Play"});
  EXPECT_EQ(used.status, 0) << used.err;
  EXPECT_NE(used.out.find("profile 3 \"Play\" is current"), std::string::npos) << used.out;
  EXPECT_EQ(Ctl({"list"}).out, "  1  Work  (fallback)\n  2  Demo\n* 3  Play\n");
  Outcome deleted = Ctl({"delete", "Demo"});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(Ctl({"list"}).out, "  1  Work  (fallback)\n* 2  Play\n");
  EXPECT_EQ(Ctl({"remove", "Work"}).status, 0);
  EXPECT_EQ(Ctl({"list"}).out, "* 1  Play\n");
  Outcome last = Ctl({"delete", "Play"});
  EXPECT_EQ(last.status, 1);
  EXPECT_NE(last.err.find("the last profile cannot be deleted"), std::string::npos) << last.err;

  EXPECT_EQ(Ctl({"set", "osd", "on"}).status, 0);
  EXPECT_EQ(Ctl({"set", "mode", "on-board"}).status, 0);
  Outcome status = Ctl({"status"});
  EXPECT_NE(status.out.find("on-screen:     on"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("mode:          on-board"), std::string::npos) << status.out;
  EXPECT_NE(Ctl({"export"}).out.find("osd = true"), std::string::npos);
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"set", "osd", "maybe"},
                                             {"set", "mode", "turbo"},
                                             {"move", "Play", "2"},
                                             {"rename", "Nope", "X"}}) {
    Outcome o = Ctl(bad);
    EXPECT_EQ(o.status, 1) << bad[0] << " " << bad[1] << o.out;
  }
}

}  // namespace
}  // namespace q63::linux_backend::testing
