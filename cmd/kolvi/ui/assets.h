#pragma once
// The page's files, built into the program (web/, made into a source file by
// embed_assets.cmake), so that `kolvi ui` needs nothing beside it.

#include <string_view>

namespace kolvi_cli::ui {

struct Asset {
  std::string_view path;  // "/app.js"
  std::string_view contentType;
  std::string_view body;
};

// The file served at `path` ("/" is the page), or null.
const Asset* FindAsset(std::string_view path);

}  // namespace kolvi_cli::ui
