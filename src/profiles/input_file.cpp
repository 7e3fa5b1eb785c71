/*
 * Reads a whole settings file in stages, each of which can refuse with a reason: the kind of file
 * by its path, then the size of the opened file against the limit, then the read itself. The
 * caller's bytes are replaced once all of them have passed.
 */
#include "profiles/input_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/files.h"

namespace q63::profiles {

namespace {

// Rounds up, so that a file one byte over a 16 MB limit is reported as 17 MB and not as 16.
std::string Megabytes(uint64_t size) {
  return std::to_string((size + (uint64_t{1} << 20) - 1) >> 20) + " MB";
}

}  // namespace

bool ReadSettingsFile(const std::string& path, size_t limit, std::string* bytes,
                      std::string* error) {
  auto fail = [&](const std::string& why) {
    *error = path + ": cannot read it (" + why + ")";
    return false;
  };
  // Looked at before it is opened: opening a pipe would wait for a writer.
  std::error_code ec;
  // With an error code this does not throw; a missing file passes the checks below and fopen
  // supplies the reason.
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  namespace fs = std::filesystem;
  if (fs::is_directory(status)) return fail("it is a folder");
  if (fs::is_character_file(status) || fs::is_block_file(status)) return fail("it is a device");
  if (fs::is_fifo(status)) return fail("it is a pipe");
  if (fs::exists(status) && !fs::is_regular_file(status)) return fail("it is not a plain file");
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return fail(std::strerror(errno));
  // Asked of the open file, since the path may have come to name something else after the first
  // look.
  const int64_t size = platform::PlainFileSize(file.get());
  if (size < 0) return fail("it is not a plain file");
  if (static_cast<uint64_t>(size) > limit) {
    return fail("it is " + Megabytes(static_cast<uint64_t>(size)) + "; a settings file is at most " +
                Megabytes(limit));
  }
  std::string data(static_cast<size_t>(size), '\0');
  const size_t got = data.empty() ? 0 : std::fread(data.data(), 1, data.size(), file.get());
  if (std::ferror(file.get())) return fail(std::strerror(errno));
  // One byte more than the size said: the file grew meanwhile.
  char extra = 0;
  if (got != data.size() || std::fread(&extra, 1, 1, file.get()) != 0) {
    return fail("it changed while it was read");
  }
  *bytes = std::move(data);
  return true;
}

}  // namespace q63::profiles
