// Hand-off to an installed dorv, with real processes: the listener under test
// is the dorv of the build folder; Claude Code's plug-in list in a temporary
// profile names an installation folder holding either a probe that records
// how it was started, or a copy of dorv itself.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/dorvery.h"
#include "common/registry.h"
#include "listener_fixture.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/system_kind.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kDorvName = std::string("dorv") + platform::executable_suffix();

std::string text_of(const fs::path& path) { return platform::path_to_utf8_lossy(path); }

struct ProbeRun {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;

  // The values of every entry whose name equals `name` ignoring ASCII case.
  std::vector<std::string> values_of(const std::string& wanted) const {
    auto lower = [](std::string s) {
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    std::vector<std::string> values;
    for (const auto& [entry_name, value] : env)
      if (lower(entry_name) == lower(wanted)) values.push_back(value);
    return values;
  }
};

class Handoff : public ListenerProcessTest {
 protected:
  Handoff() { env_.set("USERPROFILE", text_of(profile_.path())); }

  fs::path list_path() const {
    return profile_.path() / ".claude" / "plugins" / "installed_plugins.json";
  }
  std::string list_naming(const fs::path& install_dir) const {
    return json{
        {"plugins", {{"kiv@brovik", json::array({{{"installPath", text_of(install_dir)}}})}}}}
        .dump();
  }
  void install_list(const fs::path& install_dir) {
    fs::create_directories(list_path().parent_path());
    write_file(list_path(), list_naming(install_dir));
  }

  // An installation whose dorv is the probe; `config` is merged into its
  // probe.json (name and record are filled in).
  fs::path install_probe(const std::string& name, int exit_code, json config = json::object()) {
    fs::path dir = installs_.path() / name;
    fs::create_directories(dir);
    fs::copy_file(sibling_executable("kiv_handoff_probe"), dir / kDorvName);
    config["name"] = name;
    config["record"] = text_of(record_);
    config["exit"] = exit_code;
    write_file(dir / "probe.json", config.dump());
    return dir;
  }
  fs::path install_copy_of_dorv(const std::string& name) {
    fs::path dir = installs_.path() / name;
    fs::create_directories(dir);
    fs::copy_file(sibling_executable("dorv"), dir / kDorvName);
    return dir;
  }

  std::vector<ProbeRun> probe_runs() const {
    std::vector<ProbeRun> runs;
    std::istringstream in(read_file(record_));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("run:", 0) == 0) runs.push_back({line.substr(4), {}, {}});
      if (runs.empty()) continue;
      if (line.rfind("arg:", 0) == 0) runs.back().args.push_back(line.substr(4));
      if (line.rfind("env:", 0) == 0) {
        auto eq = line.find('=', 5);  // a Windows name may begin with "="
        runs.back().env.emplace_back(line.substr(4, eq - 4), line.substr(eq + 1));
      }
    }
    return runs;
  }

  static std::string notice(const std::string& text) {
    return "\x1b[36m\u2713 " + text + "\x1b[0m";
  }
  static std::string warning(const std::string& text) {
    return "\x1b[31m\u26A0 " + text + "\x1b[0m";
  }

  TempDir profile_;
  TempDir installs_;
  fs::path record_ = installs_.path() / "record.txt";
};

TEST_F(Handoff, RunningDorvInstalledUnderAnotherPathTextIsKept) {
  fs::path bin = sibling_executable("dorv").parent_path();
  std::string roundabout = text_of(bin / ".." / bin.filename());
  // Windows names ignore letter case; the stored case differs from this one.
  if (platform::kWindows)
    for (char& c : roundabout) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  install_list(platform::path_from_utf8(roundabout));
  auto alice = start_listener("a-1", {"--poll-interval", "50"});
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(run_dorv({"send", "a-1", "--from", "b-2", "still here"}), 0);
  EXPECT_EQ(alice.read_stdout_line(kPatience),
            "<EVENT type=\"msg\" from=\"b-2\">still here</EVENT>");
  EXPECT_EQ(alice.stderr_so_far().find("HANDOFF"), std::string::npos) << alice.stderr_so_far();
  EXPECT_EQ(alice.wait(0ms), std::nullopt);
}

TEST_F(Handoff, ChildGetsTheAgentAndBothMarkersOnceAndItsCodeEndsTheParent) {
  // The markers in another letter case; on Windows names ignore case, so an
  // inherited dorv_handoff_child would make the listener a hand-off child.
  env_.set("Kiv_Trampoline_Guard", "mixed");
  if (!platform::kWindows) {
    env_.set("dorv_handoff_child", "lower");
    env_.set("KIV_TRAMPOLINE_GUARD", "old");
  }
  auto alice = start_listener("a-1", {"--live", "--poll-interval", "50", "--mode", "x"});
  auto dir = install_probe("first", 7);
  install_list(dir);  // found by the next turn's check

  EXPECT_EQ(stderr_line_with(alice, "HANDOFF:"),
            notice("HANDOFF:a-1 target=" + text_of(dir / kDorvName)));
  EXPECT_EQ(alice.wait(kPatience), 7);
  auto runs = probe_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"poll", "a-1", "listen", "--live"}));
  EXPECT_EQ(runs[0].values_of("DORV_HANDOFF_CHILD"), std::vector<std::string>{"1"});
  EXPECT_EQ(runs[0].values_of("KIV_TRAMPOLINE_GUARD"), std::vector<std::string>{"1"});
  EXPECT_EQ(runs[0].values_of("KIV_HOME"), std::vector<std::string>{text_of(home())})
      << "the rest of the environment is passed on";
  // The perch was left to the child.
  EXPECT_FALSE(fs::exists(perch("a-1") / "ready"));
  EXPECT_EQ(lookup_address("a-1", dorvery_home()), std::nullopt);
}

TEST_F(Handoff, BubblingChildIsFollowedByTheNewlyInstalledDorv) {
  auto second = install_probe("second", 5);
  auto first = install_probe("first", 42,
                             {{"list", text_of(list_path())}, {"list_text", list_naming(second)}});
  install_list(first);
  auto alice = start({"poll", "a-1", "listen", "--psyche"});
  EXPECT_EQ(stderr_line_with(alice, "HANDOFF"),
            notice("HANDOFF:a-1 target=" + text_of(first / kDorvName)));
  EXPECT_EQ(stderr_line_with(alice, "HANDOFF"),
            notice("HANDOFF_RESPAWN:a-1 next=" + text_of(second / kDorvName)));
  EXPECT_EQ(stderr_line_with(alice, "HANDOFF"),
            notice("HANDOFF:a-1 target=" + text_of(second / kDorvName)));
  EXPECT_EQ(alice.wait(kPatience), 5);
  auto runs = probe_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].name, "first");
  EXPECT_EQ(runs[1].name, "second");
  EXPECT_EQ(runs[1].args, (std::vector<std::string>{"poll", "a-1", "listen", "--psyche"}));
}

TEST_F(Handoff, BubbleWithNothingInstalledAnyMoreEndsWith42) {
  auto first = install_probe("first", 42, {{"list", text_of(list_path())}, {"list_text", nullptr}});
  install_list(first);
  auto alice = start({"poll", "a-1", "listen"});
  EXPECT_EQ(stderr_line_with(alice, "HANDOFF_RESPAWN_RACE:"),
            warning("HANDOFF_RESPAWN_RACE:a-1 handoff_available=None after bubble"));
  EXPECT_EQ(alice.wait(kPatience), 42);
  EXPECT_EQ(probe_runs().size(), 1u);
}

TEST_F(Handoff, ChildThatCannotBeStartedFailsTheHandoff) {
  fs::path dir = installs_.path() / "broken";
  fs::create_directories(dir);
  write_file(dir / kDorvName, "this is no program\n");
  auto alice = start_listener("a-1");
  install_list(dir);
  auto line = stderr_line_with(alice, "HANDOFF_FAILED:");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind("\x1b[31m\u26A0 HANDOFF_FAILED:a-1 ", 0), 0u) << *line;
  EXPECT_EQ(alice.wait(kPatience), 1);
  EXPECT_FALSE(fs::exists(perch("a-1") / "ready"));
  EXPECT_EQ(lookup_address("a-1", dorvery_home()), std::nullopt);
}

TEST_F(Handoff, ListenerUnderAWrapperDefersAndKeepsItsPerch) {
  env_.set("DORV_UNDER_WRAPPER", "");
  install_list(install_probe("first", 0));
  auto alice = start({"poll", "a-1", "listen"});
  EXPECT_EQ(stderr_line_with(alice, "HANDOFF"), "HANDOFF_DEFER:a-1");
  EXPECT_EQ(alice.wait(kPatience), 2);
  EXPECT_TRUE(fs::exists(perch("a-1") / "ready"));
  EXPECT_TRUE(probe_runs().empty());
}

TEST_F(Handoff, HandoffChildBubblesAndGivesUpItsPerch) {
  env_.set("DORV_HANDOFF_CHILD", "1");
  auto alice = start_listener("a-1");
  install_list(install_probe("first", 0));
  EXPECT_EQ(stderr_line_with(alice, "HANDOFF"), "HANDOFF_BUBBLE:a-1");
  EXPECT_EQ(alice.wait(kPatience), 42);
  EXPECT_FALSE(fs::exists(perch("a-1") / "ready"));
  EXPECT_EQ(lookup_address("a-1", dorvery_home()), std::nullopt);
  EXPECT_TRUE(probe_runs().empty());
}

TEST_F(Handoff, InstalledDorvServesTheAgentOnTheSameStreams) {
  auto parent = start_listener("a-1", {"--poll-interval", "50"});
  auto dir = install_copy_of_dorv("installed");
  install_list(dir);
  ASSERT_EQ(stderr_line_with(parent, "HANDOFF:"),
            notice("HANDOFF:a-1 target=" + text_of(dir / kDorvName)));
  // The child claims the perch anew: its own READY notice and registry row.
  EXPECT_EQ(stderr_line_with(parent, "READY:"), notice("READY:a-1 (kiv v" KIV_VERSION ")"));
  ASSERT_TRUE(wait_until([&] {
    auto pid = lookup_pid("a-1", dorvery_home());
    return pid && *pid != parent.pid() && fs::exists(perch("a-1") / ".idle-ready");
  }));
  ASSERT_EQ(run_dorv({"send", "a-1", "--from", "b-2", "served by the child"}), 0);
  EXPECT_EQ(parent.read_stdout_line(kPatience),
            "<EVENT type=\"msg\" from=\"b-2\">served by the child</EVENT>");
  ASSERT_EQ(run_dorv({"stop", "a-1"}), 0);
  EXPECT_TRUE(stderr_line_with(parent, "TERMINATED:a-1"));
  EXPECT_EQ(parent.wait(kPatience), 0);
}

// A sender whose frame the parent had begun to read when it handed off must
// learn that the frame was not taken: the parent resets the connection before
// the child starts, instead of holding it unread for the child's whole life,
// so that the sender spools the message for the child.
TEST_F(Handoff, FrameHalfReadAtTheHandoffIsResetForItsSender) {
  if (under_wine()) GTEST_SKIP() << "wine closes a socket in order even with SO_LINGER 0";
  auto parent = start_listener("a-1", {"--poll-interval", "50"});
  auto address = platform::parse_socket_address(lookup_address("a-1", dorvery_home()).value());
  ASSERT_TRUE(address);
  auto stream = platform::connect_to(*address, 2s);
  ASSERT_TRUE(stream) << stream.error().message;
  const std::byte half_a_length[2] = {};
  ASSERT_TRUE(platform::write_all(*stream, half_a_length));
  std::this_thread::sleep_for(300ms);  // the parent accepts it and reads the two bytes
  install_list(install_copy_of_dorv("installed"));
  ASSERT_TRUE(stderr_line_with(parent, "HANDOFF:"));
  ASSERT_TRUE(platform::wait_readable(*stream, static_cast<int32_t>(kPatience.count())))
      << "the connection is held open unread";
  std::byte probe[1];
  auto got = platform::read_some(*stream, probe);
  EXPECT_FALSE(got.has_value()) << "closed without a reset: a sender would take it as read";
  // The child serves the agent.
  EXPECT_TRUE(stderr_line_with(parent, "READY:"));
  ASSERT_TRUE(wait_until([&] {
    auto pid = lookup_pid("a-1", dorvery_home());
    return pid && *pid != parent.pid() && fs::exists(perch("a-1") / ".idle-ready");
  }));
  ASSERT_EQ(run_dorv({"stop", "a-1"}), 0);
  EXPECT_TRUE(stderr_line_with(parent, "TERMINATED:a-1"));
  EXPECT_EQ(parent.wait(kPatience), 0);
}

}  // namespace
}  // namespace kiv::testing
