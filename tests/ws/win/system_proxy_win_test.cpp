// The user's proxy settings through the real WinHTTP (Windows, or Wine): the test writes the
// current user's Internet settings record as the system's settings do, reads the choice back and
// dials through the proxy it names; the user's own record is put back after each case.
#include <gtest/gtest.h>
#include <windows.h>

#include <future>

#include "support/script_server.h"
#include "ws/proxy.h"
#include "ws/websocket.h"

namespace qd::ws {
namespace {

using namespace std::chrono_literals;
using testing::ScriptServer;
using testing::ServerConn;

constexpr wchar_t kConnections[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr wchar_t kRecordName[] = L"DefaultConnectionSettings";

// Flags of the record.
constexpr DWORD kDirect = 1, kFixedProxy = 2, kScript = 4, kAutoDetect = 8;

// The record: version, change counter and flags, then the fixed proxy, its exceptions and the
// script's address, each as its length and its bytes; numbers in the machine's (little-endian)
// order, as the registry keeps them.
std::string record(DWORD flags, std::string_view proxy, std::string_view bypass,
                   std::string_view script) {
  std::string b;
  auto dword = [&b](DWORD v) { b.append(reinterpret_cast<const char*>(&v), sizeof v); };
  dword(0x46);
  dword(1);
  dword(flags);
  for (std::string_view s : {proxy, bypass, script}) {
    dword(static_cast<DWORD>(s.size()));
    b += s;
  }
  dword(0);  // no automatic detection results kept
  return b;
}

// Writes the current user's record for the life of the object, then puts the earlier one back
// (or removes it when there was none).
class UserProxySettings {
 public:
  explicit UserProxySettings(const std::string& rec) {
    LSTATUS st = RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0,
                                 KEY_READ | KEY_WRITE, nullptr, &key_, nullptr);
    if (st != ERROR_SUCCESS) throw std::runtime_error("cannot open the Internet settings");
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key_, kRecordName, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      saved_.emplace(size, '\0');
      RegQueryValueExW(key_, kRecordName, nullptr, &type, reinterpret_cast<BYTE*>(saved_->data()),
                       &size);
    }
    set(rec);
  }
  ~UserProxySettings() {
    if (saved_) {
      set(*saved_);
    } else {
      RegDeleteValueW(key_, kRecordName);
    }
    RegCloseKey(key_);
  }

 private:
  void set(const std::string& rec) {
    RegSetValueExW(key_, kRecordName, 0, REG_BINARY, reinterpret_cast<const BYTE*>(rec.data()),
                   static_cast<DWORD>(rec.size()));
  }
  HKEY key_ = nullptr;
  std::optional<std::string> saved_;
};

// The choice with an empty environment: the system's settings alone.
std::string choice(std::string_view scheme, std::string_view host) {
  auto got =
      ProxyFor("", {scheme, host, "443"},
               {.Env = [](const char*) { return std::string(); }, .System = PlatformSystemProxy()});
  if (!got) return "error " + got.error().Message();
  return *got ? (*got)->Host + ":" + (*got)->Port : "direct";
}

TEST(SystemProxyWin, TheUsersFixedProxyWithItsExceptionsCarriesTheDial) {
  std::promise<std::string> request;
  ScriptServer proxy([&](ServerConn& c) {
    request.set_value(c.ReadUntil("\r\n\r\n"));
    c.Write("HTTP/1.1 403 Filtered\r\n\r\n");
  });
  const std::string fixed = fmt::format("http=h.prueba:81;https=127.0.0.1:{}", proxy.Port());
  UserProxySettings user(record(kDirect | kFixedProxy, fixed, "<local>;*.interno.prueba", ""));

  auto settings = PlatformSystemProxy().Settings();
  ASSERT_TRUE(settings);
  EXPECT_FALSE(settings->AutoDetect);
  EXPECT_EQ(settings->ConfigURL, "");
  EXPECT_EQ(settings->Proxy, fixed);
  EXPECT_EQ(settings->Bypass, "<local>;*.interno.prueba");

  EXPECT_EQ(choice("wss", "soporte.prueba"), fmt::format("127.0.0.1:{}", proxy.Port()));
  EXPECT_EQ(choice("ws", "soporte.prueba"), "h.prueba:81");
  EXPECT_EQ(choice("wss", "equipo.interno.prueba"), "direct");
  EXPECT_EQ(choice("wss", "intranet"), "direct");
  EXPECT_EQ(choice("wss", "127.0.0.1"), "direct");

  // A dial with neither -proxy nor the environment asks the system's proxy for its tunnel.
  auto conn = Dial(core::Context::Background().WithTimeout(10s), "wss://soporte.prueba/ws");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "proxy: CONNECT rechazado: 403 Filtered");
  EXPECT_TRUE(request.get_future().get().starts_with("CONNECT soporte.prueba:443 HTTP/1.1\r\n"));
}

TEST(SystemProxyWin, AConfigurationScriptChoosesPerHostAndAMissingOneLeavesTheFixedProxy) {
  const std::string pac =
      "function FindProxyForURL(url, host) {\n"
      "  if (host == \"directo.prueba\") return \"DIRECT\";\n"
      "  return \"PROXY pac.prueba:8080; DIRECT\";\n"
      "}\n";
  std::atomic<int> fetched{0};
  ScriptServer scripts([&](ServerConn& c) {
    if (c.ReadUntil("\r\n\r\n").starts_with("GET /proxy.pac ")) ++fetched;
    c.Write(
        fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                    "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                    pac.size(), pac));
  });
  const std::string url = fmt::format("http://127.0.0.1:{}/proxy.pac", scripts.Port());
  {
    UserProxySettings user(record(kDirect | kScript, "", "", url));
    auto settings = PlatformSystemProxy().Settings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->ConfigURL, url);
    EXPECT_EQ(choice("wss", "soporte.prueba"), "pac.prueba:8080");
    EXPECT_EQ(choice("wss", "directo.prueba"), "direct");
    EXPECT_GE(fetched.load(), 1);
  }
  // A script nobody serves: the fixed proxy of the same settings still applies.
  UserProxySettings user(record(kDirect | kScript | kFixedProxy, "fijo.prueba:3128", "",
                                "http://127.0.0.1:1/proxy.pac"));
  EXPECT_EQ(choice("wss", "soporte.prueba"), "fijo.prueba:3128");
}

TEST(SystemProxyWin, AutomaticDetectionThatFindsNothingConnectsDirectly) {
  UserProxySettings user(record(kDirect | kAutoDetect, "", "", ""));
  auto settings = PlatformSystemProxy().Settings();
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->AutoDetect);
  // No network here publishes a script (DHCP option 252 or a "wpad" name).
  EXPECT_EQ(choice("wss", "soporte.prueba"), "direct");
}

}  // namespace
}  // namespace qd::ws
