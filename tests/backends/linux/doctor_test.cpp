// The doctor's /dev/uinput line: each way the device can fail this user, told apart and
// each with its own fix, whoever runs the tests (root opens any node, so the opening is
// stood in for).
#include "backends/linux/doctor.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backends/linux/linux_test_support.h"

namespace q63::linux_backend::testing {
namespace {

// The result points into the given vector, so that vector must outlive it. The first check with
// the topic wins, and null means none has it.
const DoctorCheck* Find(const std::vector<DoctorCheck>& checks, const std::string& topic) {
  for (const DoctorCheck& c : checks) {
    if (c.topic == topic) return &c;
  }
  return nullptr;
}

// Each row of the table is one full run of the doctor, with its own device path, opening result
// and rule folders. Only the check whose topic is that device path is compared.
TEST(DoctorTest, EachWayUinputFailsSaysWhatFixesIt) {
  TempHome home;
  ASSERT_FALSE(home.path().empty());
  const std::string device = home.path() + "/uinput";
  // An empty regular file is enough: the rows that need a present device find one, and the last
  // row can really open it without the uinput module.
  std::ofstream(device) << "";
  const std::string noRules = home.path() + "/no-rules";
  const std::string rules = home.path() + "/rules";
  ASSERT_EQ(mkdir(noRules.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(rules.c_str(), 0755), 0);
  // The two folders differ only by this empty file, so its presence alone must decide between the
  // two EACCES rows.
  std::ofstream(rules + "/" + kUinputRule) << "";

  const std::string modprobe =
      "sudo modprobe uinput (the package loads it at boot through "
      "/usr/lib/modules-load.d/q63-uinput.conf)";
  struct Case {
    const char* what;
    std::string path;
    int openError;  // -1: opened for real
    std::vector<std::string> ruleFolders;
    bool ok;
    std::string text;
    std::string fix;
  };
  // The rule sits in the second folder of the row {noRules, rules}, so a search that stopped at
  // the first would fail it. The rows that open have no rule, which must not matter once opening
  // works.
  const std::vector<Case> cases = {
      {"no node",
       home.path() + "/none",
       0,
       {rules},
       false,
       "missing: the uinput module is not loaded",
       modprobe},
      {"a node without its driver",
       device,
       ENODEV,
       {rules},
       false,
       "cannot be opened (No such device): the uinput module is not loaded",
       modprobe},
      {"no permission, no rule",
       device,
       EACCES,
       {noRules},
       false,
       "cannot be opened (Permission denied) and the udev rule 70-q63-uinput.rules is not "
       "installed",
       "sudo install -m 644 packaging/udev/70-q63-uinput.rules /etc/udev/rules.d/ && sudo "
       "udevadm trigger --sysname-match=uinput"},
      {"no permission though the rule is installed",
       device,
       EACCES,
       {noRules, rules},
       false,
       "cannot be opened (Permission denied) although the udev rule 70-q63-uinput.rules is "
       "installed: this user is not in the seat's access list",
       "log out and in again at the machine's own seat (getfacl " + device +
           " shows who may open it)"},
      {"opens", device, 0, {noRules}, true, "this user may open it", ""},
      {"opens for real", device, -1, {noRules}, true, "this user may open it", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DoctorInput input;
    std::string error;
    ASSERT_TRUE(Paths::Resolve(home.path(), &input.paths, &error)) << error;
    input.uinputPath = c.path;
    input.ruleFolders = c.ruleFolders;
    // An empty optional means no command gave a result, so this run uses no output from the host's
    // tools.
    input.run = [](const std::vector<std::string>&) { return std::optional<CommandResult>(); };
    std::vector<std::string> opened;
    if (c.openError >= 0) {
      // Captures by reference, which holds because the row and the list both outlive the RunDoctor
      // call.
      input.openDevice = [&](const std::string& path) {
        opened.push_back(path);
        return c.openError;
      };
    }
    const std::vector<DoctorCheck> checks = RunDoctor(input);
    const DoctorCheck* check = Find(checks, c.path);
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->ok, c.ok);
    EXPECT_EQ(check->text, c.text);
    // The fix of a passing check is not compared; an empty text takes its place.
    EXPECT_EQ(check->ok ? "" : check->fix, c.fix);
    // A node that is not there is not opened.
    if (c.openError >= 0) {
      EXPECT_EQ(opened,
                c.path == device ? std::vector<std::string>{device} : std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace q63::linux_backend::testing
