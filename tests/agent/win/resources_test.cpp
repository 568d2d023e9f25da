// What Windows reads from qd-agent.exe's resources: the version numbers and texts of the file's
// properties (the texts with their accents intact), and the manifest asking for the person's own
// rights, UTF-8, per-monitor DPI awareness with its fallbacks and the version 6 common controls.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

std::wstring wide(const char* s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
  return w;
}

TEST(AgentResources, VersionInformation) {
  const std::wstring exe = wide(QD_AGENT_EXE);
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version information, error " << GetLastError();
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  const unsigned v[4] = {QD_VERSION_NUMBERS};
  EXPECT_EQ(fixed->dwFileVersionMS, (v[0] << 16) | v[1]);
  EXPECT_EQ(fixed->dwFileVersionLS, (v[2] << 16) | v[3]);
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  const std::pair<const wchar_t*, std::wstring> texts[] = {
      {L"FileVersion", wide(QD_VERSION_TEXT)},
      {L"ProductVersion", wide(QD_VERSION_TEXT)},
      {L"ProductName", L"Asistel Norvik System"},
      {L"CompanyName", L"Quillon"},
      {L"FileDescription", L"Asistel \u00b7 Norvik System \u2014 agente de asistencia remota"},
      {L"OriginalFilename", L"qd-agent.exe"},
  };
  for (const auto& [name, want] : texts) {
    std::wstring key = std::wstring(L"\\StringFileInfo\\0c0a04b0\\") + name;
    wchar_t* value = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &len))
        << "missing " << std::string(key.begin(), key.end());
    EXPECT_TRUE(std::wstring(value) == want) << std::string(key.begin(), key.end());
  }
}

TEST(AgentResources, Manifest) {
  HMODULE m = LoadLibraryExW(wide(QD_AGENT_EXE).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(m, nullptr) << GetLastError();
  HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(r, nullptr) << "no manifest";
  const char* data = static_cast<const char*>(LockResource(LoadResource(m, r)));
  std::string manifest(data, SizeofResource(m, r));
  FreeLibrary(m);
  EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\""), std::string::npos);
  EXPECT_NE(manifest.find(">UTF-8</activeCodePage>"), std::string::npos);
  EXPECT_NE(manifest.find(">true/pm</dpiAware>"), std::string::npos);
  EXPECT_NE(manifest.find(">PerMonitorV2, PerMonitor</dpiAwareness>"), std::string::npos);
  EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""),
            std::string::npos);
  EXPECT_EQ(manifest.find("requireAdministrator"), std::string::npos);
}

TEST(AgentResources, ManifestIsWhatTheLoaderReads) {
  // The loader's own reading of the manifest: an activation context made from it (a malformed
  // manifest, or a dependency the system cannot find, stops the program before it starts), and the
  // settings as the system gives them to user32.
  const std::wstring exe = wide(QD_AGENT_EXE);
  ACTCTXW ctx{};
  ctx.cbSize = sizeof ctx;
  ctx.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  ctx.lpSource = exe.c_str();
  ctx.lpResourceName = MAKEINTRESOURCEW(1);
  HANDLE act = CreateActCtxW(&ctx);
  ASSERT_NE(act, INVALID_HANDLE_VALUE) << "error " << GetLastError();
  auto setting = [&](const wchar_t* ns, const wchar_t* name) {
    wchar_t buf[128] = {};
    SIZE_T got = 0;
    if (!QueryActCtxSettingsW(0, act, ns, name, buf, std::size(buf), &got)) return std::wstring();
    return std::wstring(buf);
  };
  EXPECT_EQ(setting(L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness"),
            L"PerMonitorV2, PerMonitor");
  EXPECT_EQ(setting(L"http://schemas.microsoft.com/SMI/2005/WindowsSettings", L"dpiAware"),
            L"true/pm");
  ReleaseActCtx(act);
}

}  // namespace
