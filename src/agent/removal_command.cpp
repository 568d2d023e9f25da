// The delayed removal's command line, checked so that the folder's path stays one quoted argument.
#include "agent/removal_command.h"

#include "core/utf8.h"
#include "unattended/config.h"

namespace qd::agent {

namespace {

// Builds the command as text and runs nothing; a path that could alter it is refused, not escaped.
// The checks go from the path's absolute start through its characters and encoding to its last
// component, and the command is put together only after all have passed.
bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool absolutePath(std::string_view p) {
  const bool drive = p.size() >= 3 &&
                     ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
                     p[1] == ':' && isSeparator(p[2]);
  const bool unc = p.size() >= 3 && isSeparator(p[0]) && isSeparator(p[1]) && !isSeparator(p[2]);
  return drive || unc;
}

}  // namespace

core::Result<std::string> removalCommand(std::string_view dir) {
  auto refuse = [&](std::string_view why) {
    return core::Fail(core::Errorf("no se borra la carpeta {}: {}", core::Quote(dir), why));
  };
  if (!absolutePath(dir)) return refuse("no es una ruta completa");
  for (char c : dir) {
    // Where char is signed, bytes from 0x80 up would be negative and be refused as control
    // characters, and with them any accented letter.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return refuse("lleva caracteres de control");
    if (kRefusedPathChars.find(c) != std::string_view::npos) {
      return refuse("lleva caracteres que el intérprete de órdenes interpretaría");
    }
  }
  if (!core::ValidUTF8(dir)) return refuse("no es texto UTF-8 válido");
  std::string_view last = dir;
  while (!last.empty() && isSeparator(last.back())) last.remove_suffix(1);
  if (size_t cut = last.find_last_of("\\/"); cut != std::string_view::npos) {
    last.remove_prefix(cut + 1);
  }
  if (last != unattended::kFolderName) return refuse("no es la carpeta de configuración");
  std::string cmd = "ping 127.0.0.1 -n 4 >nul & rmdir /s /q \"";
  cmd.append(dir);
  cmd += '"';
  return cmd;
}

}  // namespace qd::agent
