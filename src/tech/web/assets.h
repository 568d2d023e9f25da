// The page's files (HTML, style, script), built into the program from src/tech/web/page.
#pragma once

#include <span>
#include <string_view>

namespace qd::tech::web {

struct Asset {
  std::string_view Path;  // "/index.html", "/app.js", …
  std::string_view Type;  // the Content-Type sent with it
  std::string_view Body;
};

// Every file of the page, generated at build time.
std::span<const Asset> Assets();

// The file for a path inside the page ("/" is "/index.html"); null when there is none.
const Asset* FindAsset(std::string_view path);

}  // namespace qd::tech::web
