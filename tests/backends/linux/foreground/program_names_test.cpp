// The names a program answers to, read from folders laid out as /proc/PID: a plain
// program, a Flatpak by its info file or its cgroup, a Snap by its cgroup, a game
// under Proton by its .exe and its store id, and the replies of compositors that the
// small JSON reader must refuse.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/linux/foreground/json.h"
#include "backends/linux/foreground/processes.h"
#include "backends/linux/linux_test_support.h"
#include "platform/text.h"

namespace q63::linux_backend::testing {
namespace {

using ::testing::ElementsAreArray;

struct Fixture {
  const char* name;
  const char* exe;  // where the exe link points
  std::string cmdline;
  std::string cgroup;
  std::string flatpakInfo;  // root/.flatpak-info; "" for none
  std::string environ;
  std::string maps;
  std::string file;
  std::vector<std::string> others;
};

void Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string Nul(std::initializer_list<const char*> words) {
  std::string out;
  for (const char* w : words) out += std::string(w) + '\0';
  return out;
}

TEST(ProgramNames, FromProcLikeFolders) {
  const Fixture fixtures[] = {
      {"plain",
       "/usr/bin/xterm",
       Nul({"xterm"}),
       "0::/user.slice/session-2.scope\n",
       "",
       "",
       "",
       "xterm",
       {}},
      {"flatpak by its info file",
       "/app/lib/firefox/firefox",
       Nul({"/app/lib/firefox/firefox"}),
       "0::/user.slice/user@1000.service/app.slice/dbus.service\n",
       "[Instance]\nname=wrong.Name\n\n[Application]\nname=org.mozilla.firefox\nruntime=x\n",
       "",
       "",
       "firefox",
       {"org.mozilla.firefox"}},
      {"flatpak by its cgroup",
       "/app/bin/gimp-2.10",
       Nul({"gimp"}),
       "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "app-flatpak-org.gimp.GIMP-8192.scope\n",
       "",
       "",
       "",
       "gimp-2.10",
       {"org.gimp.GIMP"}},
      {"snap by its cgroup",
       "/snap/chromium/2890/usr/lib/chromium-browser/chrome",
       Nul({"chrome"}),
       "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "snap.chromium.chromium-0b1c2d3e-4f56-7890-abcd-ef0123456789.scope\n",
       "",
       "",
       "",
       "chrome",
       {"chromium"}},
      {"a sandbox id equal to the file name adds nothing",
       "/snap/vlc/3721/usr/bin/vlc",
       Nul({"vlc"}),
       "0::/app.slice/snap.vlc.vlc.service\n",
       "",
       "",
       "",
       "vlc",
       {}},
      {"proton game by its exe and store id",
       "/home/u/.steam/proton/files/bin/wine64-preloader",
       Nul({"Z:\\home\\u\\.steam\\steamapps\\common\\Portal\\hl2.exe", "-game", "portal"}),
       "0::/user.slice/app.slice/app-steam.scope\n",
       "",
       Nul({"HOME=/home/u", "STEAM_COMPAT_APP_ID=400", "SteamAppId=400"}),
       "",
       "hl2.exe",
       {"steam_app_400"}},
      {"proton launcher words skipped",
       "/opt/wine/bin/wine64",
       Nul({"proton", "waitforexitandrun", "C:\\Games\\Quest\\Quest"}),
       "",
       "",
       Nul({"SteamAppId=0", "STEAM_COMPAT_APP_ID=1245620"}),
       "",
       "Quest.exe",
       {"steam_app_1245620"}},
      {"broken sandbox names are ignored",
       "/usr/bin/tool",
       Nul({"tool"}),
       "0::/app.slice/app-flatpak-org.evil/../x-1.scope\n0::/snap.\n",
       "[Application]\nname=a b\n",
       "",
       "",
       "tool",
       {}},
  };
  TempHome home;
  int n = 0;
  for (const Fixture& f : fixtures) {
    const std::string base = home.path() + "/" + std::to_string(++n);
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    ASSERT_EQ(symlink(f.exe, (base + "/exe").c_str()), 0);
    Write(base + "/cmdline", f.cmdline);
    Write(base + "/cgroup", f.cgroup);
    Write(base + "/environ", f.environ);
    Write(base + "/maps", f.maps);
    if (!f.flatpakInfo.empty()) {
      ASSERT_EQ(mkdir((base + "/root").c_str(), 0700), 0);
      Write(base + "/root/.flatpak-info", f.flatpakInfo);
    }
    const ProgramNames names = ProgramNamesAt(base);
    EXPECT_EQ(names.file, f.file) << f.name;
    EXPECT_THAT(names.others, ElementsAreArray(f.others)) << f.name;
  }
  // A process that has gone has no names at all.
  EXPECT_EQ(ProgramNamesAt(home.path() + "/gone").file, "");
}

// The program in front of this very process, found through /proc: its own file name,
// and the application id the source gave for its window.
class FixedSource final : public ForegroundSource {
 public:
  explicit FixedSource(ForegroundProgram p) : program_(std::move(p)) {}
  std::string Name() const override { return "fixed"; }
  bool Current(ForegroundProgram* program) override {
    if (program_.window == 0) return false;
    *program = program_;
    return true;
  }
  ForegroundProgram program_;
};

TEST(LinuxProcessesFront, AddsTheWindowsApplicationIdAndKnowsProgramsWithoutAProcess) {
  LinuxProcesses processes;
  EXPECT_FALSE(processes.GetForegroundWindow());  // no source: nothing in front

  const uint32_t self = static_cast<uint32_t>(getpid());
  processes.SetSource(
      std::make_unique<FixedSource>(ForegroundProgram{7, self, "org.example.Me", ""}));
  EXPECT_EQ(processes.GetForegroundWindow().value, 7u);
  EXPECT_EQ(processes.WindowProcess(7), self);
  platform::ProcessEntry entry;
  ASSERT_TRUE(processes.FindProcess(self, &entry));
  EXPECT_EQ(text::ToUtf8(entry.exeFile), "q63_tests_backends_linux_foreground");
  ASSERT_EQ(entry.otherNames.size(), 1u);
  EXPECT_EQ(text::ToUtf8(entry.otherNames[0]), "org.example.Me");

  // Without a process (a wlr toplevel) the program in front is known by its application
  // id, the id's last part and its title: the names a linked program name is matched
  // against.
  struct Case {
    std::string appId, title;
    std::string file;
    std::vector<std::string> others;
  };
  const Case cases[] = {
      {"foot", "~", "foot", {"~"}},
      {"org.gnome.Nautilus", "Home", "org.gnome.Nautilus", {"Nautilus", "Home"}},
      {"steam_app_570", "steam_app_570", "steam_app_570", {}},
      {"org.example.", "", "org.example.", {}},  // no last part
      {"", "Only a title", "Only a title", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appId + " / " + c.title);
    processes.SetSource(std::make_unique<FixedSource>(ForegroundProgram{9, 0, c.appId, c.title}));
    ASSERT_EQ(processes.GetForegroundWindow().value, 9u);
    const uint32_t made = processes.WindowProcess(9);
    EXPECT_EQ(made, ApplicationOnlyProcess(c.appId, c.title));
    EXPECT_GE(made, kApplicationOnlyProcesses);
    EXPECT_LE(made, 0x7FFFFFFFu);
    ASSERT_TRUE(processes.FindProcess(made, &entry));
    EXPECT_EQ(entry.processId, made);
    EXPECT_EQ(text::ToUtf8(entry.exeFile), c.file);
    std::vector<std::string> others;
    for (const auto& o : entry.otherNames) others.push_back(text::ToUtf8(o));
    EXPECT_EQ(others, c.others);
  }
  // Neither a process nor a name: nothing to match.
  processes.SetSource(std::make_unique<FixedSource>(ForegroundProgram{9, 0, "", ""}));
  ASSERT_EQ(processes.GetForegroundWindow().value, 9u);
  EXPECT_EQ(processes.WindowProcess(9), 0u);
  EXPECT_FALSE(processes.FindProcess(ApplicationOnlyProcess("", ""), &entry));

  // Each application is a program of its own: another one in front is another process
  // (a profile chosen by hand holds only while the same program stays in front); its
  // windows are one program whatever their titles.
  EXPECT_EQ(ApplicationOnlyProcess("foot", "~"), ApplicationOnlyProcess("foot", "/tmp"));
  EXPECT_NE(ApplicationOnlyProcess("foot", "~"), ApplicationOnlyProcess("wev", "~"));
  EXPECT_NE(ApplicationOnlyProcess("", "Editor"), ApplicationOnlyProcess("", "Viewer"));
  // A made-up id of an application no longer in front finds nothing.
  processes.SetSource(std::make_unique<FixedSource>(ForegroundProgram{9, 0, "wev", "wev"}));
  ASSERT_EQ(processes.GetForegroundWindow().value, 9u);
  EXPECT_FALSE(processes.FindProcess(ApplicationOnlyProcess("foot", ""), &entry));
  EXPECT_TRUE(processes.FindProcess(ApplicationOnlyProcess("wev", ""), &entry));
}

TEST(CompositorJson, ReadsWhatItMustAndRefusesTheRest) {
  auto tree = json::Parse(R"({"id":4,"pid":1234,"name":"caf\u00e9 \ud83d\ude00","focused":true,
                              "nodes":[{"app_id":null}],"big":1e300,"neg":-1})");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->Unsigned("pid"), 1234u);
  EXPECT_EQ(tree->String("name"), "caf\xc3\xa9 \xf0\x9f\x98\x80");
  EXPECT_TRUE(tree->Bool("focused"));
  EXPECT_FALSE(tree->Unsigned("big"));
  EXPECT_FALSE(tree->Unsigned("neg"));
  EXPECT_FALSE(tree->Unsigned("name"));
  for (const char* bad : {"", "{", R"({"a":1)", R"({"a":"x)", R"({"a":tru})", "[1,]", "{} {}",
                          R"({"a":"\u12"})", "\"\x01\""}) {
    EXPECT_FALSE(json::Parse(bad)) << bad;
  }
  // Nesting deeper than the reader goes is refused, not followed down the stack.
  EXPECT_FALSE(json::Parse(std::string(100000, '[') + std::string(100000, ']')));
  EXPECT_TRUE(json::Parse(std::string(100, '[') + std::string(100, ']')));
}

}  // namespace
}  // namespace q63::linux_backend::testing
