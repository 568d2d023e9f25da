// Arguments on Windows: the UTF-16 command line split by the platform's rules and converted to
// UTF-8 (argv would carry "José" in the local code page, or as "?" outside it).
#include <windows.h>
// shellapi.h needs the types of windows.h first.
#include <shellapi.h>

#include "agent/args.h"

namespace qd::agent {

std::vector<std::string> commandArgs(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) {
    if (argc <= 1) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) {
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string a(bytes > 0 ? static_cast<size_t>(bytes) : 1, '\0');
    if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, a.data(), bytes, nullptr, nullptr);
    a.resize(a.size() - 1);  // the converted terminating zero
    args.push_back(std::move(a));
  }
  LocalFree(wide);
  return args;
}

}  // namespace qd::agent
