// The fixture of whole sessions on a private X display: a real qd-server, qd-agent sharing the
// display and qd-tech as the technician, each a process of its own.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include "support/png.h"
#include "support/process.h"
#include "support/x11/xvfb.h"

namespace qd::agent {

using qd::testing::Process;
using qd::testing::Xvfb;
using namespace std::chrono_literals;

const std::string kXclip = "/usr/bin/xclip";
constexpr int kW = 640, kH = 480;

using qd::testing::Rect;

class X11SessionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qd-x11-session-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto srv = qd::testing::StartLoopbackServer(QD_SERVER_BIN, dir_ + "/data", 30s);
    ASSERT_FALSE(srv.Url.empty()) << srv.Error;
    server_ = std::move(srv.Proc);
    url_ = srv.Url;
    ca_ = srv.CA;
  }
  void TearDown() override {
    tech_.reset();
    agent_.reset();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Starts the agent on the display (no synthetic picture) and qd-tech with its code; the person
  // answers "c" (view and control) and "n" (no return without asking). Returns when both ends
  // have the link up; *at follows the agent's output.
  void StartSession(const std::string& display, size_t* at) {
    agent_ = std::make_unique<Process>(
        QD_AGENT_BIN, std::vector<std::string>{"-server", url_, "-name", "PC-X11"},
        std::vector<std::string>{"SSL_CERT_FILE=" + ca_, "XDG_CONFIG_HOME=" + dir_ + "/config",
                                 "HOME=" + dir_ + "/home", "DISPLAY=" + display});
    JoinTech(at);
  }

  // qd-tech joins the agent's next code; the person lets it in as StartSession describes.
  void JoinTech(size_t* at) {
    ASSERT_TRUE(agent_->WaitForOutputFrom(at, "Código de asistencia:", 30s))
        << agent_->Stdout() << agent_->Stderr();
    std::smatch m;
    std::string rest = agent_->Stdout().substr(*at);
    ASSERT_TRUE(std::regex_search(rest, m, std::regex("^ +([0-9]+) ([0-9]+) ([0-9]+) ")));
    std::vector<std::string> args{"join", "-server", url_, "-name", "Técnica Ruiz"};
    args.insert(args.end(), techOptions_.begin(), techOptions_.end());
    args.push_back(std::string(m[1]) + std::string(m[2]) + std::string(m[3]));
    tech_ = std::make_unique<Process>(QD_TECH_BIN, args,
                                      std::vector<std::string>{"SSL_CERT_FILE=" + ca_});
    ASSERT_TRUE(agent_->WaitForOutputFrom(at, "[c/v/N]: ", 30s)) << agent_->Stdout();
    agent_->WriteStdin("c\n");
    ASSERT_TRUE(agent_->WaitForOutputFrom(at, "[s/N]: ", 30s)) << agent_->Stdout();
    agent_->WriteStdin("n\n");
    ASSERT_TRUE(tech_->WaitForOutput(" verification=", 60s)) << tech_->Stdout() << tech_->Stderr();
    EXPECT_TRUE(tech_->Stdout().starts_with("session mode=")) << tech_->Stdout();
    // The real backends, not the synthetic picture or the dry injector.
    ASSERT_TRUE(agent_->WaitForOutputFrom(at, "captura: x11-shm · control: x11-xtest\n", 30s))
        << agent_->Stdout() << agent_->Stderr();
  }

  // Ends the session from the person's side: "q", and qd-tech sees the end and leaves with 0.
  void Quit(size_t* at) {
    agent_->WriteStdin("q\n");
    EXPECT_TRUE(agent_->WaitForOutputFrom(at, "Terminando la sesión…\n", 30s))
        << agent_->Stdout() << agent_->Stderr();
    EXPECT_TRUE(tech_->WaitForOutput("ended ", 30s)) << tech_->Stdout();
    auto exit = tech_->Wait(30s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, 0) << tech_->Stderr();
    EXPECT_TRUE(std::regex_search(tech_->Stdout(), std::regex("\nended [a-z_]+\n$")))
        << tech_->Stdout();
    // The agent waits for the next technician, and Ctrl+C then ends it normally.
    EXPECT_TRUE(agent_->WaitForOutputFrom(at, "Código de asistencia:", 30s)) << agent_->Stdout();
    agent_->Signal(SIGINT);
    auto agentExit = agent_->Wait(30s);
    ASSERT_TRUE(agentExit);
    EXPECT_EQ(*agentExit, 0) << agent_->Stderr();
  }

  // A screenshot from qd-tech of a w × h picture, read back; with pointer, the pointer's shape
  // drawn on it.
  std::optional<qd::testing::PNG> Screenshot(int n, int w = kW, int h = kH, bool pointer = false) {
    const std::string path = dir_ + "/shot" + std::to_string(n) + ".png";
    tech_->WriteStdin("screenshot " + path + (pointer ? " pointer" : "") + "\n");
    if (!tech_->WaitForOutput(fmt::format("saved {} {}x{}\n", path, w, h), 30s)) {
      ADD_FAILURE() << tech_->Stdout() << tech_->Stderr();
      return std::nullopt;
    }
    return qd::testing::ReadPNG(path);
  }

  std::string dir_, url_, ca_;
  std::vector<std::string> techOptions_;  // qd-tech join's options besides the server and name
  std::unique_ptr<Process> server_, agent_, tech_;
};

}  // namespace qd::agent
