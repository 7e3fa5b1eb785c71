// The process lookups of the Windows backend: one process's entry is the one the whole
// snapshot lists for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "backends/win32/win32_platform.h"
// The system's headers come last (windows_api.h).
#include "backends/win32/windows_api.h"

namespace q63::win32 {
namespace {

TEST(Win32Processes, FindsOneProcessAsTheSnapshotListsIt) {
  Win32Processes processes;
  std::vector<platform::ProcessEntry> snapshot;
  ASSERT_TRUE(processes.SnapshotProcesses(&snapshot));
  ASSERT_FALSE(snapshot.empty());
  uint32_t highest = 0;
  for (const platform::ProcessEntry& listed : snapshot) {
    platform::ProcessEntry found;
    // A process may end between the two snapshots; the others must agree.
    if (!processes.FindProcess(listed.processId, &found)) continue;
    EXPECT_EQ(found.processId, listed.processId);
    EXPECT_EQ(found.exeFile, listed.exeFile) << listed.processId;
    highest = std::max(highest, listed.processId);
  }
  platform::ProcessEntry self;
  ASSERT_TRUE(processes.FindProcess(::GetCurrentProcessId(), &self));
  EXPECT_EQ(self.exeFile, u"q63_tests_wine.exe");
  // Process ids are multiples of four: one above the highest is in no snapshot.
  EXPECT_FALSE(processes.FindProcess(highest + 1, &self));
}

}  // namespace
}  // namespace q63::win32
