// The service loop: messages, delays, resets, fatal errors and cancellation, driven by scripted
// sessions and a recorded wait (no real sleeping).
#include "agent/service.h"

#include <gtest/gtest.h>

#include "agent/fatal.h"
#include "signal/signal.h"

namespace qd::agent {
namespace {

using namespace std::chrono_literals;

const std::string kSep = "\n" + std::string(72, '-') + "\n";
const core::Error kDown("websocket: conexión rechazada");

std::string retry(int s) {
  return "\nNo hay conexión con el servidor de asistencia: websocket: conexión rechazada\n"
         "Se reintenta en " +
         std::to_string(s) + " s (cierre esta ventana para salir).\n";
}

// Runs the loop over a script of session results; the last step cancels the context from
// inside the session, or a wait cancels when cancelOnWait matches its number.
struct Harness {
  std::vector<core::Error> script;  // one per session; an Error equal to kStop cancels
  int cancelOnWait = -1;
  std::string out;
  std::vector<int> waits;  // seconds
  std::vector<core::Duration> took;  // how long each session lasts (none: no time at all)
  core::TimePoint clock{};
  int sessions = 0;
  serviceState state;

  core::Error runLoop() {
    core::Context ctx = core::Context::Background().WithCancel();
    serviceDeps deps;
    deps.out = [&](std::string_view s) { out += s; };
    deps.now = [&] { return clock; };
    deps.run = [&](const core::Context& c, serviceState&, agentConfig) -> core::Status {
      EXPECT_FALSE(c.IsDone());
      if (sessions >= static_cast<int>(script.size())) {
        ctx.Cancel();
        return core::Fail(core::Error("interrumpida"));
      }
      if (sessions < static_cast<int>(took.size())) clock += took[sessions];
      core::Error e = script[sessions++];
      if (e) return core::Fail(e);
      return {};
    };
    deps.wait = [&](const core::Context& c, core::Duration d) -> core::Status {
      waits.push_back(
          static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
      if (static_cast<int>(waits.size()) == cancelOnWait) {
        ctx.Cancel();
        return core::Fail(c.Err());
      }
      return {};
    };
    return serveState(ctx, state, agentConfig{}, deps);
  }
};

TEST(Service, DelaysGrowToThirtyAndResetAfterNormalEnd) {
  Harness h;
  h.script = {kDown, kDown, kDown, kDown, kDown, kDown, {}, kDown};
  core::Error err = h.runLoop();
  EXPECT_EQ(err, core::ErrCanceled) << "ends with the context's cancellation";
  EXPECT_EQ(h.waits, (std::vector<int>{2, 4, 8, 16, 30, 30, 2}));
  std::string want = retry(2) + kSep + retry(4) + kSep + retry(8) + kSep + retry(16) + kSep +
                     retry(30) + kSep + retry(30) + kSep +
                     "\nSi necesita otra asistencia, dé al técnico el código de abajo.\n"
                     "Si no la necesita, cierre esta ventana.\n" +
                     kSep + retry(2) + kSep;
  EXPECT_EQ(h.out, want);
}

TEST(Service, ARegistrationRefusedForWantOfRoomWaitsTheLongestPauseAtOnce) {
  auto refused = [](const char* code) {
    return core::Wrap(core::Error::Make<signal::ServerError>(code, "ocupado"), "registro");
  };
  Harness h;
  h.script = {kDown, refused("try_later"), {}, refused("server_full"), {}, refused("bad_request")};
  h.runLoop();
  // Other refusals start from the first delay, as a lost connection does.
  EXPECT_EQ(h.waits, (std::vector<int>{2, 30, 30, 2}));
  EXPECT_NE(h.out.find("Se reintenta en 30 s"), std::string::npos);
}

TEST(Service, ExpiredCodeRegistersAgainAtOnceAndResetsDelay) {
  Harness h;
  h.script = {kDown, core::Wrap(errCodeExpired, "cliente"), kDown};
  h.took = {0s, 10min, 0s};
  h.runLoop();
  EXPECT_EQ(h.waits, (std::vector<int>{2, 2}));
  EXPECT_EQ(h.out, retry(2) + kSep + "\nEl código ha caducado sin usarse. Se genera uno nuevo…\n" +
                       kSep + retry(2) + kSep);
}

// A server that answers "expired" right after each registration gets the growing delays, while
// the person still reads why a new code comes; a code that lived its time resets them.
TEST(Service, CodesExpiringAtOnceBackOff) {
  Harness h;
  const core::Error expired = core::Wrap(errCodeExpired, "cliente");
  h.script = {expired, expired, expired, expired, expired, expired, expired, expired};
  h.took = {0s, 1s, 0s, 0s, 0s, 29s, 30s, 0s};
  h.runLoop();
  EXPECT_EQ(h.waits, (std::vector<int>{2, 4, 8, 16, 30, 30, 2}));
  std::string text = "\nEl código ha caducado sin usarse. Se genera uno nuevo…\n";
  std::string want;
  for (int i = 0; i < 8; ++i) want += text + kSep;
  EXPECT_EQ(h.out, want);
}

// A stopping server sends the agent to another at once (within a second's spread), which resets
// the growing delay; a server that says so right after each registration gets the delays instead.
TEST(Service, StoppingServerIsLeftForAnotherAtOnce) {
  Harness h;
  const core::Error stopping = core::Wrap(errServerStopping, "cliente");
  h.script = {kDown, kDown, stopping, kDown, stopping, stopping};
  h.took = {0s, 0s, 10min, 0s, 0s, 0s};
  h.runLoop();
  EXPECT_EQ(h.waits, (std::vector<int>{2, 4, 0, 2, 4, 8}));
  const std::string text = "\nEl servidor de asistencia se está reiniciando. Se vuelve a conectar…\n";
  EXPECT_EQ(h.out, retry(2) + kSep + retry(4) + kSep + text + kSep + retry(2) + kSep + text + kSep +
                       text + kSep);
}

TEST(Service, FatalErrorEndsLoopWithHeldError) {
  Harness h;
  const core::Error held("tamaño sintético no válido");
  h.script = {kDown, core::Wrap(makeFatal(held), "sesión")};
  core::Error err = h.runLoop();
  EXPECT_EQ(err, held);
  EXPECT_EQ(h.out, retry(2) + kSep);
  EXPECT_EQ(h.sessions, 2);
}

TEST(Service, CancelDuringWaitEndsAtOnce) {
  Harness h;
  h.script = {kDown, kDown, kDown};
  h.cancelOnWait = 2;
  core::Error err = h.runLoop();
  EXPECT_EQ(err, core::ErrCanceled);
  EXPECT_EQ(h.sessions, 2);
  EXPECT_EQ(h.out, retry(2) + kSep + retry(4));
}

TEST(Service, CancelledSessionPrintsNothing) {
  Harness h;  // the only session cancels the context and fails
  core::Error err = h.runLoop();
  EXPECT_EQ(err, core::ErrCanceled);
  EXPECT_EQ(h.out, "");
}

TEST(Service, EndMessageWithGrant) {
  Harness grant;
  grant.state.grant = std::make_shared<reconnectGrant>();
  grant.state.grant->operatorName = "Ana";
  grant.script = {{}};
  grant.runLoop();
  EXPECT_EQ(grant.out,
            "\n«Ana» puede volver a conectarse sin preguntarle (reconexión permitida).\n"
            "Para retirarlo escriba r y pulse Enter, o cierre esta ventana.\n" +
                kSep);
  EXPECT_EQ(grant.waits.size(), 0u);
}

}  // namespace
}  // namespace qd::agent
