#pragma once
// Writing the saved JPEG bytes into the shared /tmp safely: the bytes go to a new
// file beside the target, which is then renamed into place, so a symbolic link or
// any other file planted at the path is replaced, never written through.

#include <expected>
#include <string>
#include <string_view>

#include "kolvi/common/error.h"

namespace camprobe {

std::expected<void, kolvi::Error> SaveFile(const std::string& path, std::string_view bytes);

}  // namespace camprobe
