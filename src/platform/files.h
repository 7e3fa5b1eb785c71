// What the C library's streams do not say about an open file.
#pragma once

#include <cstdint>
#include <cstdio>

namespace q63::platform {

// The size in bytes of the plain file open in `stream`, from one status call; -1 when
// the stream is not a plain file (a directory, a device, a pipe) or the system does
// not say.
int64_t PlainFileSize(std::FILE* stream);

}  // namespace q63::platform
