/*
 * Answers from the descriptor behind the stream, so the stream's own read position is not touched.
 */
#include "platform/files.h"

#include <sys/stat.h>

namespace q63::platform {

int64_t PlainFileSize(std::FILE* stream) {
  struct stat status;
  if (fstat(fileno(stream), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) {
    return -1;
  }
  return static_cast<int64_t>(status.st_size);
}

}  // namespace q63::platform
