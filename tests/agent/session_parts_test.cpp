// The session's parts that run without a console or a network: its texts, the monitor list's
// cut, the payload dispatcher, the injector switch with the dry injector, and the -synthetic size.
#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/dispatch.h"
#include "agent/file_dialog.h"
#include "agent/inject_switch.h"
#include "agent/monitor_list.h"
#include "agent/open_capturer.h"
#include "agent/session_text.h"
#include "agent/ua_state.h"
#include "core/utf8.h"
#include "input/keys.h"

namespace qd::agent {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

TEST(SessionText, CodeBoxAttendedUnattendedAndSameCode) {
  const auto now = std::chrono::system_clock::now();
  // Nine digits are shown in groups of three, so "123456789" becomes "123 456 789". No expiresAt
  // is given here, which selects the "No caduca" line. The whole text is compared, so a change in
  // spacing, box drawing or trailing blank lines fails the test.
  EXPECT_EQ(codeBox({.code = "123456789", .now = now}),
            "\n"
            "  ┌──────────────────────────────────────────┐\n"
            "  │  Código de asistencia:   123 456 789     │\n"
            "  └──────────────────────────────────────────┘\n"
            "  Díctelo SOLO al técnico que le está atendiendo.\n"
            "  No caduca: vale mientras esta ventana esté abierta.\n\n");
  // Another length is shown as it is; the box then does not line up.
  EXPECT_NE(codeBox({.code = "ABC", .same = true, .now = now})
                .find("  │  Código de asistencia:   ABC     │\n  └"),
            std::string::npos);
  // With same set, the notice must come directly after the "atendiendo." line, before whatever is
  // said about expiry.
  EXPECT_NE(codeBox({.code = "ABC", .same = true, .now = now})
                .find("atendiendo.\n  (Es el mismo código de antes.)\n"),
            std::string::npos);
  // Unattended mode drops both the advice to dictate the code and the expiry line, and puts the
  // standing-access warning with its removal path in their place. The same-code notice is still
  // shown, right below the box.
  EXPECT_EQ(codeBox({.code = "987654321", .same = true, .unattended = true, .now = now}),
            "\n"
            "  ┌──────────────────────────────────────────┐\n"
            "  │  Código de asistencia:   987 654 321     │\n"
            "  └──────────────────────────────────────────┘\n"
            "  (Es el mismo código de antes.)\n"
            "\n"
            "  *** ACCESO DESATENDIDO ACTIVO ***\n"
            "  El técnico de Norvik System puede conectarse a este equipo sin preguntar.\n"
            "  Para quitarlo: «Desinstalar acceso desatendido» (menú Inicio › Asistel Norvik › "
            "Desinstalar acceso desatendido).\n");
}

TEST(SessionText, ExpiryLineRules) {
  // The same instant goes to codeBox as now, so the limits below are measured from a fixed time
  // and not from a clock that moves during the test.
  const auto now = std::chrono::system_clock::now();
  const std::string never = "  No caduca: vale mientras esta ventana esté abierta.\n\n";
  const auto soon = now + 10min;
  // The expected hour is formatted in local time, the one the person reads on their own clock; a
  // UTC text would match only in some time zones.
  const std::string at =
      fmt::format("  Caduca a las {:%H:%M} si nadie lo usa (después se genera otro).\n\n",
                  fmt::localtime(std::chrono::system_clock::to_time_t(soon)));
  // A deadline is printed only when it is real and at most about a day ahead, because the text
  // gives hours and minutes without a date: now + 24h + 1min would read like a time today. An
  // unset or pre-epoch value counts as no deadline.
  struct {
    std::chrono::system_clock::time_point expires;
    std::string want;
  } cases[] = {
      {{}, never},                                            // none given
      {std::chrono::system_clock::time_point{} - 1s, never},  // before the epoch
      {now + 24h + 1min, never},                              // more than a day ahead
      {soon, at},
  };
  for (const auto& c : cases) {
    std::string box = codeBox({.code = "123456789", .expiresAt = c.expires, .now = now});
    // Starting the match at "atendiendo." also proves that nothing stands between that line and
    // the expiry text, and that the expiry text ends the box.
    EXPECT_TRUE(box.ends_with("atendiendo.\n" + c.want)) << box;
  }
}

TEST(SessionText, BannerStatusBlockAndHelp) {
  // The three states go from least to most intrusive: view has nothing set, control has Allowed,
  // and locked needs Allowed and Locked together.
  input::ControlState view, control{.Allowed = true}, locked{.Allowed = true, .Locked = true};
  EXPECT_EQ(controlBanner(view, "Ana"), "● COMPARTIENDO SU PANTALLA con «Ana» (solo ver)");
  EXPECT_EQ(controlBanner(control, "Ana"), "● «Ana» VE Y CONTROLA SU EQUIPO");
  EXPECT_EQ(controlBanner(locked, "Ana"),
            "● «Ana» CONTROLA SU EQUIPO · su teclado y ratón están BLOQUEADOS");

  // The rule is as long as the banner in characters: "●", "«", "»" count one each.
  const std::string banner = controlBanner(control, "Ana");
  // The banner has 31 characters but 35 bytes in UTF-8, since "●" takes three bytes and "«" and
  // "»" two each. A rule made from banner.size() would be four signs too long.
  const std::string rule(31, '=');
  EXPECT_EQ(charCount(banner), 31u);
  EXPECT_EQ(statusBlock({.banner = banner}), "\n" + rule + "\n" + banner + "\n" + rule + "\n");
  // The substr skips the framed banner checked above: two rules of 31 bytes, the banner's 35 bytes
  // and four newlines, 101 bytes in all. Here size() in bytes is right, because substr also counts
  // bytes.
  EXPECT_EQ(
      statusBlock(
          {.banner = banner, .grantOperator = "Ana", .controlAllowed = true, .clipboardOn = true})
          .substr(2 * rule.size() + banner.size() + 4),
      "Reconexión sin preguntar PERMITIDA para «Ana» mientras esta ventana esté abierta (r = "
      "retirar).\n"
      "Portapapeles compartido ACTIVO: lo que copie a partir de ahora lo recibe el técnico, y "
      "lo que él copie llega a su portapapeles (p = desactivar).\n");
  // The clipboard line depends on controlAllowed: it appears here with the clipboard off, while
  // the block above without control ends at the second rule.
  EXPECT_TRUE(statusBlock({.banner = banner, .controlAllowed = true})
                  .ends_with("Portapapeles compartido desactivado (p = activar).\n"));

  const std::string base =
      "Órdenes (escriba la letra y pulse Enter):\n"
      "  v = retirar el control (solo ver)   c = permitir el control\n"
      "  p = activar/desactivar el portapapeles compartido (texto copiado entre usted y el "
      "técnico)\n";
  const std::string quit = "  q = terminar la sesión (también Ctrl+C o cerrar esta ventana)\n";
  EXPECT_EQ(helpText(false, false), base + quit);
  // The optional orders go between the common ones and the quit line, so quitting stays last
  // whichever flags are set.
  EXPECT_EQ(helpText(true, true), base + "  b = bloquear su teclado y ratón     d = desbloquear\n" +
                                      "  r = retirar la reconexión sin preguntar\n" + quit);
}

TEST(SessionText, ConnectionLineNamesEveryMode) {
  // The first element names the pair type and the other braces convert to it. Only "relay-tls" is
  // reworded; the other modes are printed as they come.
  for (auto [mode, shown] :
       {std::pair{"p2p", "p2p"}, {"relay", "relay"}, {"relay-tls", "relay (TLS)"}}) {
    EXPECT_EQ(connectionLine(mode, "GDI", "SendInput"),
              fmt::format("Conexión: {} · captura: GDI · control: SendInput\n", shown));
  }
}

TEST(SessionText, StatusLine) {
  video::SenderStats st;
  st.Width = 1920;
  st.Height = 1080;
  // Both figures are rounded to the nearest whole number, not cut: 24.6 gives 25 and 3999.4 gives
  // 3999.
  st.FPS = 24.6;
  st.Kbps = 3999.4;
  st.Quality = 70;
  st.Scale = 1;
  EXPECT_EQ(statusLine("B", st), "B · 1920x1080 · 25 FPS · 3999 kbit/s · calidad 70\n");
  st.Scale = 2;
  EXPECT_EQ(statusLine("B", st),
            "B · 1920x1080 · 25 FPS · 3999 kbit/s · calidad 70 · modo ahorro\n");
  // An unavailable screen replaces size, rate and quality altogether, although st still holds the
  // earlier figures.
  st.ScreenUnavailable = true;
  EXPECT_EQ(statusLine("B", st),
            "B · la pantalla no se puede capturar ahora (¿bloqueada o aviso de administrador?): se "
            "reintenta y el técnico la verá en cuanto vuelva\n");
}

TEST(MonitorList, CutAtAMonitorBoundaryWithinThePayload) {
  std::vector<capture::MonitorInfo> two = {{0, "Monitor 1", 0, 0, 1920, 1080, true},
                                           {1, "Monitor 2", 1920, 0, 1280, 1024, false}};
  auto mons = toInputMonitors(two);
  ASSERT_EQ(mons.size(), 2u);
  EXPECT_EQ(mons[1].X, 1920);
  EXPECT_EQ(mons[1].Name, "Monitor 2");
  EXPECT_FALSE(mons[1].Primary);
  // When everything fits, the payload must equal the plain marshalled list byte for byte, so the
  // limit changes nothing for ordinary setups.
  EXPECT_EQ(monitorPayload(mons, -1, 1200), input::MarshalMonitors(mons, -1));

  // Many monitors with long names: whole entries only, and the count says how many.
  std::vector<input::Monitor> many;
  // Entry i takes 11 fixed bytes plus a name of 100 + i, so 111 + i bytes. The growing sizes make
  // each limit below cut at a place that can be worked out by hand.
  for (int i = 0; i < 40; ++i) many.push_back({i, std::string(100 + i, 'n'), i, 0, 10, 10, i == 0});
  // After a 3-byte header, 1200 holds ten entries (1158 bytes) and 500 holds four (453). 114 is
  // exactly the header plus the first entry, 113 is one byte short of it and leaves a count of
  // zero, and 3 has room for the header alone.
  for (size_t limit : {1200u, 500u, 114u, 113u, 3u}) {
    Bytes p = monitorPayload(many, 3, limit);
    ASSERT_LE(p.size(), limit);
    // The header is read by index below, so a shorter payload has to stop the test here.
    ASSERT_GE(p.size(), 3u);
    EXPECT_EQ(p[0], '8');
    EXPECT_EQ(p[1], 3);
    size_t pos = 3, n = 0;
    while (pos < p.size()) {
      // The name length is the last of the 11 fixed bytes, so all of them must be present before
      // p[pos + 10] is read.
      ASSERT_LE(pos + 11, p.size());
      EXPECT_EQ(p[pos], n);
      pos += 11 + p[pos + 10];
      ++n;
    }
    // A name cut in the middle would push pos past the end, so equality shows that the last entry
    // is whole.
    EXPECT_EQ(pos, p.size()) << limit;
    EXPECT_EQ(p[2], n) << limit;
    // The next entry would not have fitted.
    if (n < many.size()) {
      // This checks that the cut is not too early: adding entry n would exceed the limit. Without
      // it, an empty list would pass for any limit.
      EXPECT_GT(p.size() + 11 + many[n].Name.size(), limit);
    }
  }
}

TEST(FileDialog, SizesAndQuestionsAsThePersonReadsThem) {
  // Units are powers of 1000 with a decimal comma. 999,960 bytes is the edge case: as KB it would
  // round to "1000,0 KB", so it has to move up to "1,0 MB".
  const struct {
    uint64_t bytes;
    std::string want;
  } sizes[] = {{0, "0 bytes"},
               {999, "999 bytes"},
               {1000, "1,0 KB"},
               {2'345'678, "2,3 MB"},
               {999'960, "1,0 MB"},
               {2'147'483'648, "2,1 GB"},
               {5'000'000'000'000, "5,0 TB"}};
  for (const auto& s : sizes) EXPECT_EQ(humanSize(s.bytes), s.want) << s.bytes;

  transfer::Event e;
  e.Type = transfer::Event::kOffered;
  e.Name = "informe.pdf";
  e.Total = 2'300'000;
  EXPECT_EQ(fileEventText(e),
            "El técnico quiere enviarle «informe.pdf» (2,3 MB). ¿Aceptar? [s/N]\n");
  e.Type = transfer::Event::kRequested;
  e.Name = "C:\\Users\\ana\\log.txt";
  EXPECT_EQ(fileEventText(e),
            "El técnico pide el archivo «C:\\Users\\ana\\log.txt». ¿Enviarlo? [s/N]\n");
  e.Type = transfer::Event::kProgress;
  e.Name = "informe.pdf";
  // Total is still 2,300,000 from the offer above, as the same event is reused; 1,150,000 of it
  // gives the 50 %.
  e.Bytes = 1'150'000;
  EXPECT_EQ(fileEventText(e), "Recibiendo «informe.pdf»: 50 % (1,1 MB de 2,3 MB)\n");
  e.Type = transfer::Event::kCancelled;
  e.ByPeer = true;
  EXPECT_EQ(fileEventText(e), "El técnico canceló la transferencia.\n");
}

TEST(Dispatch, RoutesEachKindInOrderAndAnswersPing) {
  std::vector<std::string> got;
  // Builds a callback that records its name and the payload's length. The name is captured by copy
  // because the parameter is gone when the callback runs; got is shared by reference so that order
  // is kept across targets.
  auto note = [&](std::string what) {
    return [&got, what](std::span<const uint8_t> p) {
      got.push_back(what + ":" + std::to_string(p.size()));
    };
  };
  dispatchTargets t;
  t.video = note("video");
  t.clip = note("clip");
  t.input = note("input");
  t.send = note("send");
  t.caps = note("caps");
  t.files = note("files");
  t.pong = note("pong");
  t.pointer = note("pointer");
  t.select = [&](int i) { got.push_back("select:" + std::to_string(i)); };
  // A selection must be exactly two bytes, and its second byte is read as signed: 0xFF gives -1.
  // "ping" and "pong" need all four letters, so "pin" and "pon" are ignored, and bytes after the
  // word are kept: ping with three extra bytes sends seven.
  struct {
    Bytes in;
    std::string want;  // "" when ignored
  } cases[] = {
      {{0x10}, "video:1"},
      {{0x20, 1}, "video:2"},
      {{0x21}, "video:1"},
      {{0x22, 0, 1}, "video:3"},
      {{'4', 1}, "clip:2"},
      {{'5'}, "clip:1"},
      {{'0', 1, 2}, "input:3"},
      {{'3'}, "input:1"},
      {{'9', 0xFF}, "select:-1"},
      {{'9', 1}, "select:1"},
      {{'9'}, ""},
      {{'9', 1, 2}, ""},
      {{'C', 1, 0, 0, 0, 0, 0}, "caps:7"},
      {{'C'}, "caps:1"},
      {{'F', 0, 0, 0, 1}, "files:5"},
      {{'G'}, "files:1"},
      {{'H', 1}, "files:2"},
      {{'I'}, "files:1"},
      {{'J'}, ""},
      {{'Q', 0, 0, 0, 1, 0, 0}, "pointer:7"},
      {{'P', 0}, ""},  // chunks go the other way
      {{'p', 'i', 'n', 'g'}, "send:4"},
      {{'p', 'i', 'n', 'g', 7, 8, 9}, "send:7"},
      {{'p', 'i', 'n'}, ""},
      {{'p', 'o', 'n', 'g', 1, 2, 3, 4, 5, 6, 7, 8}, "pong:12"},
      {{'p', 'o', 'n'}, ""},
      {{}, ""},
      {{'6'}, ""},
      {{0x23}, ""},
      {{0xFF, 'p'}, ""},
  };
  for (const auto& c : cases) {
    got.clear();
    dispatchPayload(c.in, t);
    if (c.want.empty()) {
      // The message is evaluated only if the check fails, and then got has a first element to
      // show.
      EXPECT_TRUE(got.empty()) << got.front();
    } else {
      ASSERT_EQ(got.size(), 1u) << c.want;
      EXPECT_EQ(got[0], c.want);
    }
  }

  // The answer to "ping" is "pong" with the same bytes after it.
  Bytes pong;
  // The span does not own its bytes, so they are copied out to be compared after the call. The
  // earlier cases saw only the length of the answer.
  t.send = [&](std::span<const uint8_t> p) { pong.assign(p.begin(), p.end()); };
  dispatchPayload(Bytes{'p', 'i', 'n', 'g', 0, 0xFF}, t);
  EXPECT_EQ(pong, (Bytes{'p', 'o', 'n', 'g', 0, 0xFF}));

  // Without monitor choice a selection is ignored.
  t.select = nullptr;
  got.clear();
  dispatchPayload(Bytes{'9', 1}, t);
  EXPECT_TRUE(got.empty());

  // The loop routes until its source fails.
  int left = 3;
  got.clear();
  t.video = note("video");
  dispatchLoop(
      [&]() -> core::Result<Bytes> {
        // Calls with left at 3, 2 and 1 return a payload and the fourth fails, which must end the
        // loop without routing anything more.
        if (left-- == 0) return core::Fail(core::Error("fin"));
        return Bytes{0x21};
      },
      t);
  EXPECT_EQ(got.size(), 3u);
}

TEST(InjectSwitch, NothingOpenRefusesAndDryInjectorLogs) {
  // Counts the attempts to open the desktop injector, to tell a reused injector from a newly
  // opened one.
  int desktopOpens = 0;
  switchInjector sw([&]() -> core::Result<std::shared_ptr<input::Injector>> {
    ++desktopOpens;
    return core::Fail(input::ErrUnsupported);
  });
  const input::Key* keyA = input::KeyByHID(0x04);
  ASSERT_NE(keyA, nullptr);
  EXPECT_EQ(sw.Name(), "no permitido");
  EXPECT_FALSE(sw.CursorPos().Visible);
  // Unblocking succeeds with nothing open, since there is no block to lift, while asking for a
  // block is refused below.
  EXPECT_TRUE(sw.BlockLocal(false));
  for (core::Status st : {sw.BlockLocal(true), sw.Key(*keyA, true), sw.MouseMove(1, 2),
                          sw.MouseButton(input::ButtonLeft, true), sw.Scroll(0, 1), sw.Text("x")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), input::ErrUnsupported);
  }
  EXPECT_TRUE(sw.Close());

  // The desktop injector cannot be opened here: the error comes back and nothing is open.
  auto opened = sw.open(false, nullptr);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(core::Is(opened.error(), input::ErrUnsupported));
  EXPECT_EQ(sw.Name(), "no permitido");
  EXPECT_EQ(desktopOpens, 1);

  // A synthetic picture opens the dry injector, once.
  std::vector<std::string> log;
  ASSERT_TRUE(sw.open(true, [&](std::string_view l) { log.emplace_back(l); }));
  // A dry injector is already open, so this call neither swaps it nor tries the desktop one, even
  // though it asks for a real picture; desktopOpens stays at 1.
  ASSERT_TRUE(sw.open(false, nullptr));  // kept: "c" after "v" reuses it
  EXPECT_EQ(desktopOpens, 1);
  EXPECT_EQ(sw.Name(), "simulado");
  EXPECT_TRUE(sw.MouseMove(30, 40));
  // The dry injector remembers the last move and reports it as the cursor position. Moves are not
  // logged, as the list below shows.
  auto pos = sw.CursorPos();
  EXPECT_TRUE(pos.Visible);
  EXPECT_EQ(pos.X, 30);
  EXPECT_EQ(pos.Y, 40);
  EXPECT_TRUE(sw.Key(*keyA, true));
  EXPECT_TRUE(sw.Key(*keyA, false));
  EXPECT_TRUE(sw.MouseButton(input::ButtonRight, true));
  EXPECT_TRUE(sw.Scroll(-1, 3));
  EXPECT_TRUE(sw.Text("di \"hola\"\n"));
  // Simulated input cannot block the real keyboard and mouse, so it has to report failure rather
  // than success; the refusal leaves no log line.
  EXPECT_FALSE(sw.BlockLocal(true));
  // Quotes and the newline in typed text are escaped, which keeps each action on a single log
  // line.
  EXPECT_EQ(log, (std::vector<std::string>{"tecla KeyA pulsada=true", "tecla KeyA pulsada=false",
                                           "botón 3 pulsado=true", "rueda -1,3",
                                           "texto \"di \\\"hola\\\"\\n\""}));
  EXPECT_TRUE(sw.Close());
  // Closing returns the switch to its refusing state.
  EXPECT_EQ(sw.Name(), "no permitido");
}

TEST(SyntheticSize, ParsedOrRefusedWithTheQuotedText) {
  // Each side must be 1 to 65535, written in digits only with a lowercase "x" between them. Signs,
  // spaces, a third number or a trailing newline refuse the whole text, and 99999999999 covers a
  // number too big for an int.
  struct {
    std::string in;
    int w, h;  // 0: refused
  } cases[] = {
      {"1920x1080", 1920, 1080},
      {"1x1", 1, 1},
      {"65535x65535", 65535, 65535},
      {"65536x10", 0, 0},
      {"10x65536", 0, 0},
      {"99999999999x1", 0, 0},
      {"0x10", 0, 0},
      {"10x0", 0, 0},
      {"-5x10", 0, 0},
      {"+5x10", 0, 0},
      {"10X10", 0, 0},
      {"10x", 0, 0},
      {"x10", 0, 0},
      {"10x10x10", 0, 0},
      {" 10x10", 0, 0},
      {"ab", 0, 0},
      {"10x10\n", 0, 0},
  };
  for (const auto& c : cases) {
    auto got = parseSyntheticSize(c.in);
    if (c.w == 0) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), "-synthetic inválido: " + core::Quote(c.in));
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, std::pair(c.w, c.h));
    }
  }
  // A bad size fails before any opener is needed, so nullptr can be passed; it must not fall back
  // to the real screen.
  auto err = openCapturer("10x10\n", nullptr);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "-synthetic inválido: \"10x10\\n\"");

  // An empty size asks the platform for its screen.
  int asked = 0;
  auto screen = openCapturer("", [&]() -> core::Result<std::unique_ptr<capture::Capturer>> {
    ++asked;
    return core::Fail(core::Error("capture: sin pantalla"));
  });
  EXPECT_FALSE(screen);
  EXPECT_EQ(asked, 1);
  // With a size given, the picture is synthetic and the platform opener is again not needed.
  auto syn = openCapturer("64x32", nullptr);
  ASSERT_TRUE(syn);
  EXPECT_EQ((*syn)->Name(), "synthetic");
  auto pic = (*syn)->Capture();
  ASSERT_TRUE(pic);
  EXPECT_EQ((*pic)->W(), 64);
  EXPECT_EQ((*pic)->H(), 32);
}

// A registration's new code is kept in memory only once the file holds it: after a failed write
// the next registration writes again; a removed installation is not written back.
TEST(UnattendedState, NewCodeIsKeptOnlyOnceSaved) {
  namespace fs = std::filesystem;
  // The clock reading in the name keeps separate runs from sharing a folder.
  const fs::path root =
      fs::temp_directory_path() /
      fmt::format("qd-ua-remember-{}", std::chrono::steady_clock::now().time_since_epoch().count());
  fs::remove_all(root);
  fs::create_directories(root);
  std::ofstream(root / "file") << "x";  // a folder below a plain file cannot exist

  uaState ua;
  ua.cfg.TechKey = ua.techKey = std::string(64, 'a');
  ua.cfg.Server = "wss://ejemplo:8443/ws";
  ua.cfg.Code = "111222333";
  ua.dir = (root / "file" / "conf").string();
  // The save fails because the folder's parent is a plain file, so remember must report false and
  // leave the old code in memory.
  EXPECT_FALSE(ua.remember("444555666", "r1"));
  EXPECT_EQ(ua.cfg.Code, "111222333") << "a code that was not saved is not remembered";

  // The installation's folder, as the installer left it.
  ua.dir = root.string();
  // Puts the old code on disk first: remember updates an existing file and does not create one, as
  // the last step shows.
  ASSERT_TRUE(unattended::saveUAConfig(ua.dir, ua.cfg));
  EXPECT_TRUE(ua.remember("444555666", "r1")) << "the same code is written at the next chance";
  auto saved = unattended::readUAConfig(ua.dir);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->Code, "444555666");
  EXPECT_EQ(saved->Reclaim, "r1");
  // Comparing the whole configuration also shows that the server and key survived the change of
  // code.
  EXPECT_EQ(ua.cfg, *saved);

  // After a removal that could not stop the agent, nothing brings the file back.
  fs::remove(fs::path(unattended::uaConfigPath(ua.dir)));
  // The folder still exists and can be written, so the refusal here comes from the missing file
  // alone.
  EXPECT_FALSE(ua.remember("777888999", "r2"));
  EXPECT_FALSE(fs::exists(unattended::uaConfigPath(ua.dir)));
  fs::remove_all(root);
}

}  // namespace
}  // namespace qd::agent
