// QuickEdit turned off and the console's mode restored, against a console that behaves as the
// console documentation says: QuickEdit (and the insert mode) change only when the new mode
// carries ENABLE_EXTENDED_FLAGS, and a pipe has no console mode at all.
#include "agent/win/console_mode_win.h"

#include <gtest/gtest.h>

namespace qd::agent {
namespace {

constexpr DWORD kExtendedOnly = ENABLE_QUICK_EDIT_MODE | ENABLE_INSERT_MODE;

struct fakeConsole {
  bool isConsole = true;
  bool refuse = false;
  DWORD mode = 0;
  int sets = 0;

  consoleModeCalls calls() {
    return {[this](DWORD* m) {
              if (!isConsole) return FALSE;
              *m = mode;
              return TRUE;
            },
            [this](DWORD m) {
              ++sets;
              if (!isConsole || refuse) return FALSE;
              if (!(m & ENABLE_EXTENDED_FLAGS)) m = (m & ~kExtendedOnly) | (mode & kExtendedOnly);
              mode = m;
              return TRUE;
            }};
  }
};

TEST(QuickEdit, OffWhileRunningAndRestoredAtTheEnd) {
  struct tc {
    const char* what;
    DWORD start;
  };
  // 0x1F7 is a new console's usual mode: processed, line and echo input, mouse, insert,
  // QuickEdit, extended flags, auto position; 0x7 an older console's mode with no extended flags.
  for (tc c :
       {tc{"default console", 0x1F7}, tc{"without extended flags", 0x7 | ENABLE_QUICK_EDIT_MODE}}) {
    fakeConsole con;
    con.mode = c.start;
    auto saved = QuickEditOff(con.calls());
    ASSERT_TRUE(saved.has_value()) << c.what;
    EXPECT_EQ(*saved, c.start) << c.what;
    EXPECT_EQ(con.mode & ENABLE_QUICK_EDIT_MODE, 0u) << c.what;
    // Everything else is as it was: Ctrl+C stays a signal, lines are still edited and echoed.
    EXPECT_EQ(con.mode & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE | ENABLE_EXTENDED_FLAGS),
              c.start & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE | ENABLE_EXTENDED_FLAGS))
        << c.what;
    RestoreConsoleMode(con.calls(), *saved);
    EXPECT_NE(con.mode & ENABLE_QUICK_EDIT_MODE, 0u) << c.what;
    EXPECT_EQ(con.mode & ~static_cast<DWORD>(ENABLE_EXTENDED_FLAGS),
              c.start & ~static_cast<DWORD>(ENABLE_EXTENDED_FLAGS))
        << c.what;
  }
}

TEST(QuickEdit, NothingToRestoreWithoutAChange) {
  fakeConsole pipe;
  pipe.isConsole = false;
  EXPECT_EQ(QuickEditOff(pipe.calls()), std::nullopt);
  EXPECT_EQ(pipe.sets, 0);

  fakeConsole off;  // QuickEdit already off
  off.mode = 0x1F7 & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE);
  EXPECT_EQ(QuickEditOff(off.calls()), std::nullopt);
  EXPECT_EQ(off.sets, 0);

  fakeConsole refusing;
  refusing.mode = 0x1F7;
  refusing.refuse = true;
  EXPECT_EQ(QuickEditOff(refusing.calls()), std::nullopt);
  EXPECT_EQ(refusing.mode, 0x1F7u);
}

}  // namespace
}  // namespace qd::agent
