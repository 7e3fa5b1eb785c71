// The companions beside Q63Hid.exe under Wine: the on-screen display (Pellin.exe),
// started by the service itself, showing the service's text for its time; the tray
// program (VelmTra.exe), one per session however often it is started, following the
// mouse's presence and switching profiles.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "actions/dpi_switching.h"
#include "platform/bytes.h"
#include "settings/records.h"
#include "shared/messages.h"
#include "wine_support.h"

namespace q63::win32 {
namespace {

using namespace wine_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr wchar_t kOsdTitle[] = L"VelmoraOSDMain";
constexpr wchar_t kTrayTitle[] = L"VelmoraTrayIcon";

// The text of a companion's one child window, where it keeps what it shows.
std::wstring ChildText(HWND window) {
  HWND child = ::FindWindowExW(window, nullptr, L"Static", nullptr);
  if (child == nullptr) return L"<no child>";
  wchar_t text[512] = {};
  ::GetWindowTextW(child, text, 512);
  return text;
}

size_t WindowsTitled(const wchar_t* title) {
  struct Search {
    const wchar_t* title;
    size_t found = 0;
  } search{title};
  ::EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        wchar_t text[256] = {};
        ::GetWindowTextW(window, text, 256);
        if (std::wstring(text) == s->title) ++s->found;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Starts a program beside the test program's bin/ folder; its process handle.
HANDLE StartProgram(const wchar_t* name) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  std::wstring commandLine = L"\"" + ProgramFolder() + L"\\..\\bin\\" + name + L"\"";
  if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
    return nullptr;
  }
  ::CloseHandle(process.hThread);
  return process.hProcess;
}

// Closes every window of a title and waits until none is left.
bool CloseAll(const wchar_t* title) {
  for (HWND w = ::FindWindowW(nullptr, title); w != nullptr; w = ::FindWindowW(nullptr, title)) {
    ::PostMessageW(w, WM_CLOSE, 0, 0);
    if (!WaitUntil([&] { return ::IsWindow(w) == 0; }, 10s)) return false;
  }
  return true;
}

void StoreSettings(uint32_t osdEnabled, const std::u16string& profileName) {
  std::vector<uint8_t> config(settings::ConfigurationRecord::kSize);
  auto record = std::make_unique<settings::ConfigurationRecord>();
  record->setOsdEnabled(osdEnabled);
  record->setProfileCount(2);
  record->setEntryName(0, profileName);
  record->setEntryValueName(0, u"1");
  record->setEntryName(1, u"Second");
  record->setEntryValueName(1, u"2");
  std::copy(record->bytes().begin(), record->bytes().end(), config.begin());
  const DWORD zero = 0;
  ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Velmora\\GamingDevice\\Q63", L"config",
                              REG_BINARY, config.data(), static_cast<DWORD>(config.size())),
            ERROR_SUCCESS);
  ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Velmora\\GamingDevice\\Q63",
                              L"currentprofile", REG_DWORD, &zero, sizeof zero),
            ERROR_SUCCESS);
}

class WineCompanionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ServiceWindow(), nullptr) << "a Q63Hid.exe is already running";
    ClearSettings();
  }
  void TearDown() override {
    CloseAll(kOsdTitle);
    CloseAll(kTrayTitle);
    ClearSettings();
  }
};

// The service shows the profile's name after an apply request: it starts Pellin.exe
// from its own folder and sends the request; the text stays for its two seconds, fades
// and hides. The display then takes requests of the exact size only, and ends when the
// service closes it.
TEST_F(WineCompanionTest, TheOnScreenDisplayShowsTheServicesTextForItsTime) {
  ImportSettings(
      L"[HKEY_CURRENT_USER\\Software\\Velmora\\GamingDevice]\r\n"
      L"\"DisableTray\"=dword:00000001\r\n\r\n");
  StoreSettings(1, u"Game");
  const std::wstring prefix = UniquePrefix(L"osd");
  MouseOnPipe mouse(prefix);
  ServiceProcess service(prefix);
  ASSERT_TRUE(WaitUntil([] { return ServiceWindow() != nullptr; }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return InHostMode(mouse); }, 30s));

  ASSERT_TRUE(::PostMessageW(ServiceWindow(), shared::MSG_APPLY_SETTINGS, 1, 0));
  ASSERT_TRUE(WaitUntil([] { return ::FindWindowW(nullptr, kOsdTitle) != nullptr; }, 20s));
  HWND osd = ::FindWindowW(nullptr, kOsdTitle);
  ASSERT_TRUE(WaitUntil([&] { return ::IsWindowVisible(osd) != 0; }, 10s));
  const auto shown = Clock::now();
  EXPECT_EQ(ChildText(osd), L" Game ");
  EXPECT_NE(::GetWindowLongW(osd, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
  EXPECT_NE(::GetWindowLongW(osd, GWL_EXSTYLE) & WS_EX_TRANSPARENT, 0);
  ASSERT_TRUE(WaitUntil([&] { return ::IsWindowVisible(osd) == 0; }, 15s));
  const auto visibleFor = Clock::now() - shown;
  // Two seconds of text and the fade, give or take the polling.
  EXPECT_GE(visibleFor, 1500ms);
  EXPECT_LE(visibleFor, 6000ms);

  // A request of another size is refused and changes nothing.
  std::array<uint8_t, actions::OsdRequest::kSize> request = actions::OsdRequest::Build(u" 800 DPI");
  COPYDATASTRUCT data{0, static_cast<DWORD>(request.size() - 1), request.data()};
  DWORD_PTR answer = 1;
  ASSERT_NE(::SendMessageTimeoutW(osd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_NORMAL,
                                  10000, &answer),
            0);
  EXPECT_EQ(answer, 0u);
  EXPECT_EQ(ChildText(osd), L" Game ");
  EXPECT_EQ(::IsWindowVisible(osd), 0);
  // One of the right size, with a short duration: shown, then gone soon after.
  bytes::PutU32LE(request, actions::OsdRequest::kDurationMs, 200);
  data.cbData = static_cast<DWORD>(request.size());
  ASSERT_NE(::SendMessageTimeoutW(osd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_NORMAL,
                                  10000, &answer),
            0);
  EXPECT_EQ(answer, 1u);
  EXPECT_EQ(ChildText(osd), L" 800 DPI");
  EXPECT_NE(::IsWindowVisible(osd), 0);
  EXPECT_TRUE(WaitUntil([&] { return ::IsWindowVisible(osd) == 0; }, 5s));

  // A second display started by hand ends at once: the service's stays the only one.
  HANDLE second = StartProgram(L"Pellin.exe");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(::WaitForSingleObject(second, 20000), WAIT_OBJECT_0);
  ::CloseHandle(second);
  EXPECT_EQ(WindowsTitled(kOsdTitle), 1u);

  // The service's shutdown closes the display.
  ASSERT_TRUE(::PostMessageW(ServiceWindow(), WM_CLOSE, 0, 0));
  ASSERT_TRUE(service.Ended(20000));
  EXPECT_TRUE(WaitUntil([] { return ::FindWindowW(nullptr, kOsdTitle) == nullptr; }, 10s));
}

// The service starts the tray at start and at each arrival of the mouse: one stays.
// It follows the presence the service posts and switches profiles from its menu.
TEST_F(WineCompanionTest, OneTrayPerSessionFollowsTheMouseAndSwitchesProfiles) {
  StoreSettings(0, u"Desktop");
  const std::wstring prefix = UniquePrefix(L"tray");
  MouseOnPipe mouse(prefix);
  ServiceProcess service(prefix);
  ASSERT_TRUE(WaitUntil([] { return ServiceWindow() != nullptr; }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return InHostMode(mouse); }, 30s));
  ASSERT_TRUE(WaitUntil([] { return ::FindWindowW(nullptr, kTrayTitle) != nullptr; }, 20s));
  HWND tray = ::FindWindowW(nullptr, kTrayTitle);
  EXPECT_TRUE(WaitUntil([&] { return ChildText(tray) == L"Q63 mouse: connected"; }, 10s));

  mouse.Do([](mouse::VirtualMouse& m) { m.Unplug(); });
  EXPECT_TRUE(WaitUntil([&] { return ChildText(tray) == L"Q63 mouse: not connected"; }, 10s));
  mouse.Do([](mouse::VirtualMouse& m) { m.Plug(); });
  EXPECT_TRUE(WaitUntil([&] { return ChildText(tray) == L"Q63 mouse: connected"; }, 10s));
  // Started by hand as well: still one.
  HANDLE extra = StartProgram(L"VelmTra.exe");
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(::WaitForSingleObject(extra, 20000), WAIT_OBJECT_0);
  DWORD code = 1;
  ::GetExitCodeProcess(extra, &code);
  ::CloseHandle(extra);
  EXPECT_EQ(code, 0u);
  std::this_thread::sleep_for(1s);  // the arrival's own start has had its time too
  EXPECT_EQ(WindowsTitled(kTrayTitle), 1u);
  EXPECT_EQ(::FindWindowW(nullptr, kTrayTitle), tray);

  // The menu's second profile: stored as current, and the service applies it.
  auto reports = [&] {
    return mouse.Read<size_t>([](mouse::VirtualMouse& m) { return m.reports().size(); });
  };
  const size_t applied = reports();
  ::PostMessageW(tray, WM_COMMAND, 101, 0);
  EXPECT_TRUE(
      WaitUntil([] { return ReadDword(L"currentprofile") == std::optional<DWORD>(1); }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return reports() > applied; }, 15s));

  ASSERT_TRUE(::PostMessageW(ServiceWindow(), WM_CLOSE, 0, 0));
  ASSERT_TRUE(service.Ended(20000));
  // The tray lives on its own until it is told to quit.
  EXPECT_TRUE(::IsWindow(tray));
  ::PostMessageW(tray, WM_COMMAND, 11, 0);
  EXPECT_TRUE(WaitUntil([&] { return ::IsWindow(tray) == 0; }, 10s));
}

}  // namespace
}  // namespace q63::win32
