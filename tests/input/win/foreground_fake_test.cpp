// Whether the window in front belongs to a process of higher integrity, on a table of what the
// system answers (the foreground window, its process, whether that process and its token can be
// opened, and the token's mandatory label), and for real on the desktop (under Wine in CI).
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "input/win/foreground_win.h"
#include "input/win/win_injector.h"

namespace qd::input::win {
namespace {

constexpr DWORD kSelf = 100;
constexpr uint32_t kLow = 0x1000, kMedium = 0x2000, kHigh = 0x3000, kSystem = 0x4000;

// How a process answers: OpenProcess, OpenProcessToken, and the label GetTokenInformation gives.
enum class Label { Level, SidOutside, NoSubAuthority, Refused };
struct FakeProcess {
  bool openable = true;
  bool token = true;
  Label label = Label::Level;
  uint32_t level = kMedium;
};

struct Fake {
  HWND front = nullptr;
  std::map<HWND, DWORD> owner;  // window → process id (absent: 0, the window is gone)
  std::map<DWORD, FakeProcess> procs;
  int opens = 0;
  int handles = 0;  // opened and not yet closed
  DWORD access = 0;
};
Fake* fk = nullptr;

HANDLE processHandle(DWORD pid) { return reinterpret_cast<HANDLE>(uintptr_t(0x10000 + pid)); }
DWORD pidOf(HANDLE h) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(h) & 0xFFFF); }

HWND WINAPI fFront() { return fk->front; }
DWORD WINAPI fOwner(HWND w, LPDWORD pid) {
  auto it = fk->owner.find(w);
  *pid = it == fk->owner.end() ? 0 : it->second;
  return *pid != 0 ? 1 : 0;
}
DWORD WINAPI fSelfId() { return kSelf; }
HANDLE WINAPI fSelf() { return processHandle(kSelf); }
HANDLE WINAPI fOpen(DWORD access, BOOL, DWORD pid) {
  ++fk->opens;
  fk->access = access;
  auto it = fk->procs.find(pid);
  if (it == fk->procs.end() || !it->second.openable) return nullptr;
  ++fk->handles;
  return processHandle(pid);
}
BOOL WINAPI fOpenToken(HANDLE p, DWORD access, PHANDLE token) {
  EXPECT_EQ(access, DWORD(TOKEN_QUERY));
  const FakeProcess& fp = fk->procs.at(pidOf(p));
  if (!fp.token) return FALSE;
  ++fk->handles;
  *token = reinterpret_cast<HANDLE>(uintptr_t(0x20000 + pidOf(p)));
  return TRUE;
}
BOOL WINAPI fTokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID buf, DWORD size,
                       PDWORD used) {
  EXPECT_EQ(cls, TokenIntegrityLevel);
  const FakeProcess& fp = fk->procs.at(pidOf(token));
  if (fp.label == Label::Refused) return FALSE;
  // The label, then the SID S-1-16-<level> right after it, as the system lays them out.
  auto* label = static_cast<TOKEN_MANDATORY_LABEL*>(buf);
  auto* sid = reinterpret_cast<SID*>(static_cast<std::byte*>(buf) + sizeof(TOKEN_MANDATORY_LABEL));
  const DWORD need = sizeof(TOKEN_MANDATORY_LABEL) + offsetof(SID, SubAuthority) + sizeof(DWORD);
  if (size < need) return FALSE;
  sid->Revision = 1;
  sid->SubAuthorityCount = fp.label == Label::NoSubAuthority ? 0 : 1;
  sid->IdentifierAuthority = SECURITY_MANDATORY_LABEL_AUTHORITY;
  sid->SubAuthority[0] = fp.level;
  label->Label.Sid =
      fp.label == Label::SidOutside ? PSID(static_cast<std::byte*>(buf) + 4096) : PSID(sid);
  label->Label.Attributes = SE_GROUP_INTEGRITY;
  *used = need;
  return TRUE;
}
BOOL WINAPI fClose(HANDLE) { return --fk->handles, TRUE; }

const ForegroundApi kFake{fFront, fOwner, fSelfId, fSelf, fOpen, fOpenToken, fTokenInfo, fClose};

HWND window(int n) { return reinterpret_cast<HWND>(uintptr_t(0x500 + n)); }

class ForegroundFake : public ::testing::Test {
 protected:
  void SetUp() override { fk = &f; }
  void TearDown() override {
    EXPECT_EQ(f.handles, 0) << "a process or token handle left open";
    fk = nullptr;
  }
  Fake f;
};

TEST_F(ForegroundFake, HigherIntegrityOrAProcessThatCannotBeReadIsElevated) {
  struct Case {
    const char* name;
    uint32_t own;       // this process's level (0: its token cannot be read)
    DWORD pid;          // the front window's process (0: the window is gone)
    FakeProcess front;  // how that process answers
    bool elevated;
  } cases[] = {
      {"this process's own window", kMedium, kSelf, {}, false},
      {"another medium process", kMedium, 7, {.level = kMedium}, false},
      {"a low one", kMedium, 7, {.level = kLow}, false},
      {"an administrator's window", kMedium, 7, {.level = kHigh}, true},
      {"a system process", kMedium, 7, {.level = kSystem}, true},
      {"cannot be opened even for limited queries", kMedium, 7, {.openable = false}, true},
      {"its token cannot be opened", kMedium, 7, {.token = false}, true},
      {"its label is refused", kMedium, 7, {.label = Label::Refused}, true},
      {"a label whose SID lies outside the answer", kMedium, 7, {.label = Label::SidOutside}, true},
      {"a label SID without sub-authority", kMedium, 7, {.label = Label::NoSubAuthority}, true},
      {"the window is gone", kMedium, 0, {.level = kHigh}, false},
      {"own level unknown", 0, 7, {.level = kHigh}, false},
      {"run as administrator: another administrator's", kHigh, 7, {.level = kHigh}, false},
      {"run as administrator: a system process", kHigh, 7, {.level = kSystem}, true},
      {"run as administrator: cannot be opened", kHigh, 7, {.openable = false}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.procs.clear();
    f.owner.clear();
    if (c.own != 0) {
      f.procs[kSelf] = {.level = c.own};
    } else {
      f.procs[kSelf] = {.token = false};
    }
    if (c.pid != kSelf && c.pid != 0) f.procs[c.pid] = c.front;
    f.front = window(1);
    if (c.pid != 0) f.owner[window(1)] = c.pid;
    ForegroundCheck check(kFake);
    Foreground got = check.Check();
    EXPECT_EQ(got.Elevated, c.elevated);
    EXPECT_EQ(got.Window, c.pid != 0 ? 0x501u : 0u);
    if (f.opens > 0) {
      EXPECT_EQ(f.access, DWORD(PROCESS_QUERY_LIMITED_INFORMATION));
    }
  }
  // No window in front (a desktop switch): nothing is claimed.
  f.front = nullptr;
  ForegroundCheck check(kFake);
  Foreground none = check.Check();
  EXPECT_EQ(none.Window, 0u);
  EXPECT_FALSE(none.Elevated);
}

TEST_F(ForegroundFake, AProcessIsExaminedAgainOnlyWhenTheWindowOrItsProcessChanges) {
  f.procs = {{kSelf, {.level = kMedium}}, {7, {.level = kHigh}}, {8, {.level = kMedium}}};
  f.owner = {{window(1), 7}, {window(2), 8}};
  f.front = window(1);
  ForegroundCheck check(kFake);
  EXPECT_TRUE(check.Check().Elevated);
  EXPECT_TRUE(check.Check().Elevated);
  EXPECT_EQ(f.opens, 1);
  f.front = window(2);
  EXPECT_FALSE(check.Check().Elevated);
  EXPECT_EQ(f.opens, 2);
  // The same window handle, now of another process (the first one ended and the handle was
  // given again).
  f.owner[window(2)] = 7;
  EXPECT_TRUE(check.Check().Elevated);
  EXPECT_EQ(f.opens, 3);
}

TEST_F(ForegroundFake, TheInjectorAsksOnItsThreadUntilClosed) {
  f.procs = {{kSelf, {.level = kMedium}}, {7, {.level = kHigh}}};
  f.owner = {{window(1), 7}};
  f.front = window(1);
  auto inj = WinInjector::Open(SystemUser32(), kFake);
  ASSERT_TRUE(inj);
  Foreground got = (*inj)->ForegroundWindow();
  EXPECT_EQ(got.Window, 0x501u);
  EXPECT_TRUE(got.Elevated);
  ASSERT_TRUE((*inj)->Close());
  got = (*inj)->ForegroundWindow();
  EXPECT_EQ(got.Window, 0u);
  EXPECT_FALSE(got.Elevated);
}

// The system's calls: a window of this process brought to the front is in front, and not
// elevated.
TEST(Foreground, OwnWindowInFrontOnTheDesktop) {
  ASSERT_TRUE(ProcessIntegrity(SystemForeground(), GetCurrentProcess()).has_value());
  HWND w = CreateWindowExW(WS_EX_TOPMOST, L"STATIC", L"qd", WS_POPUP | WS_VISIBLE, 10, 10, 50, 50,
                           nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(w, nullptr);
  SetForegroundWindow(w);
  ForegroundCheck check(SystemForeground());
  Foreground got = check.Check();
  EXPECT_EQ(got.Window, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(w)));
  EXPECT_FALSE(got.Elevated);
  DestroyWindow(w);
}

}  // namespace
}  // namespace qd::input::win
