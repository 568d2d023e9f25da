// The user's proxy settings on Windows through WinHTTP: the Internet settings of the current user
// and, for automatic detection and configuration scripts, WinHttpGetProxyForUrl.
#include <fmt/format.h>
#include <windows.h>
#include <winhttp.h>

#include "core/defer.h"
#include "core/utf8.h"
#include "ws/proxy.h"

namespace qd::ws {
namespace {

std::wstring wide(std::string_view s) {
  std::u16string u = core::UTF8ToUTF16(s);
  return std::wstring(u.begin(), u.end());
}

// Takes a string WinHTTP allocated, and frees it.
std::string take(LPWSTR w) {
  if (!w) return "";
  std::wstring_view v(w);
  std::string out = core::UTF16ToUTF8(std::u16string(v.begin(), v.end()));
  GlobalFree(w);
  return out;
}

std::optional<SystemProxySettings> readSettings() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG c{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&c)) return std::nullopt;
  SystemProxySettings s;
  s.AutoDetect = c.fAutoDetect != FALSE;
  s.ConfigURL = take(c.lpszAutoConfigUrl);
  s.Proxy = take(c.lpszProxy);
  s.Bypass = take(c.lpszProxyBypass);
  return s;
}

// Detection looks for a script on the network (DHCP, then DNS "wpad"); each step is bounded so
// that a network without one costs a few seconds at most.
constexpr int kScriptTimeoutMillis = 5000;

core::Result<std::string> runScript(std::string_view targetURL, const SystemProxySettings& s) {
  HINTERNET session = WinHttpOpen(L"qd", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) return core::Fail(core::Errorf("proxy: WinHttpOpen: error {}", GetLastError()));
  core::Defer close([&] { WinHttpCloseHandle(session); });
  WinHttpSetTimeouts(session, kScriptTimeoutMillis, kScriptTimeoutMillis, kScriptTimeoutMillis,
                     kScriptTimeoutMillis);
  const std::wstring url = wide(targetURL), script = wide(s.ConfigURL);
  WINHTTP_AUTOPROXY_OPTIONS o{};
  if (s.AutoDetect) {
    o.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    o.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (!s.ConfigURL.empty()) {
    o.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    o.lpszAutoConfigUrl = script.c_str();
  }
  WINHTTP_PROXY_INFO info{};
  BOOL ok = WinHttpGetProxyForUrl(session, url.c_str(), &o, &info);
  if (!ok && GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
    // The script's server asked who we are: asked again with the user's own logon.
    o.fAutoLogonIfChallenged = TRUE;
    ok = WinHttpGetProxyForUrl(session, url.c_str(), &o, &info);
  }
  if (!ok) {
    return core::Fail(core::Errorf("proxy: configuración automática: error {}", GetLastError()));
  }
  std::string list = take(info.lpszProxy);
  take(info.lpszProxyBypass);
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) list.clear();
  return list;
}

}  // namespace

SystemProxy PlatformSystemProxy() { return {.Settings = readSettings, .Script = runScript}; }

}  // namespace qd::ws
