// The agent's console on a real Windows console, not a pipe: the process gets a console of its
// own, the text written through standard output and error is read back from the screen buffer,
// and keys put into the console's input are read as UTF-8 lines. A program of its own, because
// it gives up the console the process was started with.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "agent/console_lines.h"
#include "agent/install.h"
#include "agent/platform.h"
#include "core/console.h"

namespace qd::agent {
namespace {

// A console of the process's own, made once (giving it up again under Wine also cuts off the
// output the test runner writes to its original handles); each test gets a fresh screen buffer
// and an empty input buffer, with standard input, output and error pointing at them, and the
// original handles come back at the end.
class RealConsole : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    saved_[0] = GetStdHandle(STD_INPUT_HANDLE);
    saved_[1] = GetStdHandle(STD_OUTPUT_HANDLE);
    saved_[2] = GetStdHandle(STD_ERROR_HANDLE);
    FreeConsole();
    allocated_ = AllocConsole();
    if (!allocated_) allocError_ = GetLastError();
    SetStdHandle(STD_INPUT_HANDLE, saved_[0]);
    SetStdHandle(STD_OUTPUT_HANDLE, saved_[1]);
    SetStdHandle(STD_ERROR_HANDLE, saved_[2]);
  }

  void SetUp() override {
    ASSERT_TRUE(allocated_) << "AllocConsole: error " << allocError_;
    in_ = open(L"CONIN$");
    ASSERT_NE(in_, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(FlushConsoleInputBuffer(in_));
    out_ =
        CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
    ASSERT_NE(out_, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    SetStdHandle(STD_INPUT_HANDLE, in_);
    SetStdHandle(STD_OUTPUT_HANDLE, out_);
    SetStdHandle(STD_ERROR_HANDLE, out_);
  }
  void TearDown() override {
    SetStdHandle(STD_INPUT_HANDLE, saved_[0]);
    SetStdHandle(STD_OUTPUT_HANDLE, saved_[1]);
    SetStdHandle(STD_ERROR_HANDLE, saved_[2]);
    for (HANDLE h : {in_, out_}) {
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
  }

  static HANDLE open(const wchar_t* name) {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
  }

  // The characters of the screen buffer's row y, up to the first column left blank.
  std::wstring row(SHORT y) const {
    std::wstring cells(80, L'\0');
    DWORD got = 0;
    if (!ReadConsoleOutputCharacterW(out_, cells.data(), 80, COORD{0, y}, &got)) return L"?";
    cells.resize(got);
    return cells.substr(0, cells.find_last_not_of(L' ') + 1);
  }

  // Puts the keys of text into the console's input, as if typed ("\r" is Enter).
  void type(std::wstring_view text) {
    std::vector<INPUT_RECORD> keys;
    for (wchar_t c : text) {
      for (BOOL down : {TRUE, FALSE}) {
        INPUT_RECORD r{};
        r.EventType = KEY_EVENT;
        r.Event.KeyEvent.bKeyDown = down;
        r.Event.KeyEvent.wRepeatCount = 1;
        r.Event.KeyEvent.uChar.UnicodeChar = c;
        if (c == L'\r') r.Event.KeyEvent.wVirtualKeyCode = VK_RETURN;
        keys.push_back(r);
      }
    }
    DWORD written = 0;
    ASSERT_TRUE(WriteConsoleInputW(in_, keys.data(), static_cast<DWORD>(keys.size()), &written));
    ASSERT_EQ(written, keys.size());
  }

  static inline HANDLE saved_[3] = {};
  static inline bool allocated_ = false;
  static inline DWORD allocError_ = 0;
  HANDLE in_ = INVALID_HANDLE_VALUE;
  HANDLE out_ = INVALID_HANDLE_VALUE;
};

TEST_F(RealConsole, OutputShowsAccentsGuillemetsBulletsAndBoxDrawing) {
  // In the console's code page these bytes would show as other letters, one per byte.
  core::WriteStdout("José «●» ┌─┐\n");
  core::WriteStderr("Código: 123 456 — ñandú\n");
  core::WriteStdout("└─┘ sí");
  EXPECT_EQ(row(0), L"Jos\u00e9 \u00ab\u25cf\u00bb \u250c\u2500\u2510");
  EXPECT_EQ(row(1), L"C\u00f3digo: 123 456 \u2014 \u00f1and\u00fa");
  EXPECT_EQ(row(2), L"\u2514\u2500\u2518 s\u00ed");
}

TEST_F(RealConsole, TypedLinesArriveAsUTF8) {
  // Lines as the dialogue gets them (trimmed, lower case), an empty line, a character beyond
  // the 16-bit range, then Ctrl+Z at the start of a line: the end of input.
  type(L"  S\u00cd \r\u00abJOS\u00c9\u00bb \u25cf\r\r\U0001F600a\r\x1a\r");
  core::Chan<std::string> lines(0);
  std::jthread reader([&] { readLines(readStdin, lines); });
  std::vector<std::string> got;
  while (auto l = lines.Recv()) got.push_back(*l);
  reader.join();
  EXPECT_EQ(got, (std::vector<std::string>{"sí", "«josé» ●", "",
                                           "\xF0\x9F\x98\x80"
                                           "a"}));
}

TEST_F(RealConsole, SmallReadsJoinASplitSurrogatePair) {
  // Six bytes of room are two UTF-16 units a read: "a" and the first half of the pair come
  // first; the half is kept and joined with the second half on the next read.
  type(L"a\U0001F600\r");
  std::string all;
  char buf[6];
  for (int i = 0; i < 8 && all.find('\n') == std::string::npos; ++i) {
    auto n = readStdin(std::span<char>(buf, sizeof buf));
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_GT(*n, 0u);
    all.append(buf, *n);
  }
  EXPECT_EQ(all, "a\xF0\x9F\x98\x80\r\n");
}

TEST_F(RealConsole, OneByteReadsTakeWholeCharacters) {
  // A reader with room for one byte gets the line byte by byte, accents whole.
  type(L"S\u00ed\u25cf\r");
  std::string all;
  char c = 0;
  while (all.find('\n') == std::string::npos && all.size() < 16) {
    auto n = readStdin(std::span<char>(&c, 1));
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_EQ(*n, 1u);
    all += c;
  }
  EXPECT_EQ(all, "S\xC3\xAD\xE2\x97\x8F\r\n");
}

TEST_F(RealConsole, ConsentIsTypedIntoTheConsole) {
  // The installation's question reads the program's console line reader: the typed answer, then
  // Ctrl+Z (the end of input) for any further question.
  type(L" S\u00cd \r\x1a\r");
  installDeps d = systemInstallDeps(core::Context::Background());
  EXPECT_EQ(d.readLine(), std::string("s\u00ed"));
  auto end = d.readLine();
  ASSERT_FALSE(end);
  EXPECT_TRUE(core::Is(end.error(), core::ErrChanClosed));
}

TEST_F(RealConsole, NoSelectionWhileTheProgramRuns) {
  DWORD before = 0;
  ASSERT_TRUE(GetConsoleMode(in_, &before));
  ASSERT_TRUE(SetConsoleMode(in_, before | ENABLE_QUICK_EDIT_MODE | ENABLE_EXTENDED_FLAGS));
  DWORD mode = 0;
  {
    consoleSelectionOff off;
    ASSERT_TRUE(GetConsoleMode(in_, &mode));
    EXPECT_EQ(mode & ENABLE_QUICK_EDIT_MODE, 0u);
    EXPECT_NE(mode & ENABLE_LINE_INPUT, 0u);
    EXPECT_NE(mode & ENABLE_PROCESSED_INPUT, 0u) << "Ctrl+C must stay a signal";
  }
  ASSERT_TRUE(GetConsoleMode(in_, &mode));
  EXPECT_NE(mode & ENABLE_QUICK_EDIT_MODE, 0u) << "the mode comes back";
  SetConsoleMode(in_, before | ENABLE_EXTENDED_FLAGS);
}

TEST_F(RealConsole, TitleIsSetAndTheWindowMinimised) {
  setConsoleTitle("Asistel Norvik System - ACCESO DESATENDIDO ACTIVO ●");
  wchar_t title[256] = {};
  GetConsoleTitleW(title, 256);
  EXPECT_EQ(std::wstring(title), L"Asistel Norvik System - ACCESO DESATENDIDO ACTIVO \u25cf");
  // Without a console window (Wine's console without a terminal) there is nothing to minimise,
  // and the call must do no harm.
  minimizeOwnConsole();
  if (HWND w = GetConsoleWindow()) {
    EXPECT_TRUE(IsIconic(w));
  }
}

}  // namespace
}  // namespace qd::agent
