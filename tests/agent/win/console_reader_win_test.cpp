// The console reader against the answers ReadConsoleW gives on Windows and under Wine, replayed
// call by call: typed lines, Ctrl+C in both of its forms, Ctrl+Z, failures, and buffers smaller
// than one character.
#include "agent/win/console_reader_win.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <thread>

#include "agent/console_lines.h"

namespace qd::agent {
namespace {

// One documented answer of ReadConsoleW: the call's result, the characters it stores (at most
// the room asked for) and the last error after it.
struct answer {
  BOOL ok;
  std::wstring text;
  DWORD lastError;
};

answer kTyped(std::wstring text) { return {TRUE, std::move(text), ERROR_SUCCESS}; }
// Ctrl+C in a cooked-mode read: Windows ends the read with success, no characters and this error;
// Wine fails the call with it.
const answer kCtrlCWindows{TRUE, L"", ERROR_OPERATION_ABORTED};
const answer kCtrlCWine{FALSE, L"", ERROR_OPERATION_ABORTED};

// Replays the answers in order, then fails as a closed console does.
consoleReadCall replay(std::vector<answer> answers, std::shared_ptr<int> calls = nullptr) {
  auto q = std::make_shared<std::deque<answer>>(answers.begin(), answers.end());
  return [q, calls](std::span<wchar_t> into) {
    if (calls) ++*calls;
    if (q->empty()) return consoleReadResult{FALSE, 0, ERROR_INVALID_HANDLE};
    answer a = q->front();
    q->pop_front();
    EXPECT_LE(a.text.size(), into.size());
    std::copy(a.text.begin(), a.text.end(), into.begin());
    return consoleReadResult{a.ok, static_cast<DWORD>(a.text.size()), a.lastError};
  };
}

std::vector<std::string> lines(std::vector<answer> answers) {
  consoleReader r(replay(std::move(answers)));
  core::Chan<std::string> out(0);
  std::jthread reader([&] { readLines([&](std::span<char> b) { return r.Read(b); }, out); });
  std::vector<std::string> got;
  while (auto l = out.Recv()) got.push_back(*l);
  return got;
}

TEST(ConsoleReader, AnswersOfTheConsoleBecomeLines) {
  struct tc {
    const char* what;
    std::vector<answer> answers;
    std::vector<std::string> want;
  };
  const tc cases[] = {
      {"typed lines, then Ctrl+Z",
       {kTyped(L"S\u00cd\r\n"), kTyped(L"no\r\n"), kTyped(L"\x1a\r\n")},
       {"sí", "no"}},
      {"Ctrl+C on Windows is read again, not the end of input",
       {kCtrlCWindows, kTyped(L"s\r\n"), kTyped(L"\x1a\r\n")},
       {"s"}},
      {"Ctrl+C under Wine is read again", {kCtrlCWine, kCtrlCWine, kTyped(L"s\r\n")}, {"s"}},
      {"a read with no characters and no error is the end of input",
       {kTyped(L"s\r\n"), {TRUE, L"", ERROR_SUCCESS}, kTyped(L"never\r\n")},
       {"s"}},
      {"a failed read ends input with the line so far",
       {kTyped(L"s"), {FALSE, L"", ERROR_INVALID_HANDLE}},
       {"s"}},
      {"a pair split between two reads is joined",
       {kTyped(L"a\xD83D"), kTyped(L"\xDE00\r\n"), kTyped(L"\x1a")},
       {"a\xF0\x9F\x98\x80"}},
      {"Ctrl+Z inside a line is a character", {kTyped(L"a\x1a\r\n"), kTyped(L"\x1a")}, {"a\x1a"}},
  };
  for (const tc& c : cases) EXPECT_EQ(lines(c.answers), c.want) << c.what;
}

TEST(ConsoleReader, OneByteBuffersReadWholeCharacters) {
  // The room of the caller's buffer never limits a read: what does not fit waits for the next.
  auto calls = std::make_shared<int>(0);
  consoleReader r(replay({kTyped(L"s\u00ed\u25cf\r\n"), kTyped(L"\x1a\r\n")}, calls));
  std::string all;
  char c = 0;
  for (;;) {
    auto n = r.Read(std::span<char>(&c, 1));
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    ASSERT_EQ(*n, 1u);
    all += c;
  }
  EXPECT_EQ(all, "s\xC3\xAD\xE2\x97\x8F\r\n");
  EXPECT_EQ(*calls, 2) << "one console read for the line, one for Ctrl+Z";
}

TEST(ConsoleReader, FailureIsAnErrorWithTheCode) {
  consoleReader r(replay({{FALSE, L"", ERROR_ACCESS_DENIED}}));
  char buf[16];
  auto n = r.Read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "lectura de la consola: error 5");
}

}  // namespace
}  // namespace qd::agent
