/*
 * Formats log lines and sends them to the debugger and, when a path is set, to a file that is
 * moved aside at a size limit. Write builds the line with FormatLogLine, passes it to the
 * debugger, then takes the mutex to check the size, open the file, append and close. No file
 * handle is kept between lines, so a failed open costs just that one line. The time is read before
 * the mutex is taken, so lines from two threads can land slightly out of order.
 */
#include "backends/win32/file_log.h"

#include <cstdio>

#include "platform/text.h"
// The system's headers come last (windows_api.h).
#include "backends/win32/handles.h"
#include "backends/win32/windows_api.h"

namespace q63::win32 {

using platform::LogLevel;

namespace {

// Other levels get no word, so the text follows directly after the process id.
const char* LevelWord(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "error: ";
    case LogLevel::Warning:
      return "warning: ";
    default:
      return "";
  }
}

// A missing file counts as 0 bytes, which spares RotateIfFull a separate check. The two halves
// join to 64 bits: high 1 and low 5 give 4294967301.
uint64_t FileSize(const std::u16string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(Wide(path), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace

std::string FormatLogLine(LogLevel level, std::string_view text, int year, int month, int day,
                          int hour, int minute, int second, int millisecond, uint32_t processId) {
  // For a four-digit year the stamp takes at most 37 characters: 24 for date and time, 13 for a
  // ten-digit process id with its brackets and space.
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%u] ", year, month, day,
                hour, minute, second, millisecond, static_cast<unsigned>(processId));
  std::string line = stamp;
  line += LevelWord(level);
  // Each break character becomes its own space, so "a\r\nb" turns into "a", two spaces and "b",
  // and one event stays one line.
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += "\r\n";
  return line;
}

std::u16string DefaultLogPath() {
  wchar_t folder[MAX_PATH];
  const DWORD n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", folder, MAX_PATH);
  // The call returns 0 when the variable is missing and the needed size when the buffer is too
  // small. Both give an empty path, which makes the log go to the debugger only.
  if (n == 0 || n >= MAX_PATH) return {};
  return FromWide(folder) + u"\\Q63\\q63hid.log";
}

FileLog::FileLog(std::u16string path, LogLevel threshold, uint64_t limitBytes)
    : path_(std::move(path)), threshold_(threshold), limitBytes_(limitBytes) {
  if (path_.empty()) return;
  // A bare file name has no folder to create and is used relative to the current directory.
  const size_t slash = path_.find_last_of(u"\\/");
  if (slash != std::u16string::npos) {
    // CreateDirectoryW makes one level; the parents of the log's folder exist.
    ::CreateDirectoryW(Wide(path_.substr(0, slash)), nullptr);
  }
}

void FileLog::RotateIfFull() {
  // The size is checked before the new line is added, so the file can pass the limit by that line;
  // it moves aside at the next write.
  if (FileSize(path_) < limitBytes_) return;
  const std::u16string older = path_ + u".1";
  ::MoveFileExW(Wide(path_), Wide(older), MOVEFILE_REPLACE_EXISTING);
}

void FileLog::Write(LogLevel level, std::string_view text) {
  if (!Enabled(level)) return;
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  const std::string line =
      FormatLogLine(level, text, now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
                    now.wSecond, now.wMilliseconds, ::GetCurrentProcessId());
  const std::u16string wide = u"Q63Hid: " + text::FromUtf8(line);
  ::OutputDebugStringW(Wide(wide));
  if (path_.empty()) return;
  // Keeps the size check, the move and the append together among this process's threads.
  std::lock_guard lock(mutex_);
  RotateIfFull();
  // Opened for each line: another process (a second start that ends at once) may
  // append too, and the file may be moved aside between lines.
  HANDLE file = ::CreateFileW(Wide(path_), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  // The file is open for appending only, so the system puts the line at the current end even if
  // another process has written since the open.
  DWORD written = 0;
  ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  ::CloseHandle(file);
}

}  // namespace q63::win32
