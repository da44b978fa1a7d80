// A dorv without the NATS client hands what needs a broker to dorv-sites
// beside it. Where there is none (or it cannot run) every such command says
// what is missing and does nothing; what stays on this site needs no
// dorv-sites; and with no broker configured an id with "@" is a local id.
#include <gtest/gtest.h>

#include <optional>

#include "cli_support.h"
#include "common/spool.h"
#include "platform/process.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

class CliSites : public CliTest {
 protected:
  // A copy of dorv alone in a folder, with `sites` (when given) as the
  // content of the dorv-sites beside it.
  fs::path lone_dorv(const std::string& folder, const std::optional<std::string>& sites) {
    const fs::path dir = work_dir().parent_path() / folder;
    fs::create_directories(dir);
    const std::string suffix = platform::executable_suffix();
    fs::path exe = dir / ("dorv" + suffix);
    fs::copy_file(sibling_executable("dorv"), exe, fs::copy_options::overwrite_existing);
    if (sites) write_file(dir / ("dorv-sites" + suffix), *sites);
    return exe;
  }

  size_t spooled(const std::string& agent) {
    auto rows = peek_messages(agent, dorvery_home());
    return rows ? rows->size() : 0;
  }

  ScopedEnv env_;
};

TEST_F(CliSites, WithoutARunnableDorvSitesEveryBrokerCommandSaysSoAndDoesNothing) {
  env_.set("KIV_NATS_URL", "nats://127.0.0.1:1");
  env_.set("KIV_SITE", "here");
  const std::vector<std::vector<std::string>> commands = {
      {"send", "bob@far", "--from", "alice", "hi"},
      {"send", "ann,bob@far", "--from", "alice", "hi"},
      {"send", "--all-sites", "--from", "alice", "hi"},
      {"alarm", "bob@far", "--in", "5m", "wake"},
      {"agents", "--sites"},
      {"bridge"},
      {"bridge", "--status"},
      {"bridge", "--detach"},
  };
  struct Case {
    const char* name;
    std::optional<std::string> sites;
  };
  std::vector<Case> cases = {{"absent", std::nullopt}, {"not-a-program", "not a program\n"}};
  // As a dorv-sites refused by the loader (no libnats) ends, where a script
  // can stand for a program.
  const bool scripts_run = std::string(platform::executable_suffix()).empty();
  if (scripts_run) cases.push_back({"refused-by-the-loader", "#!/bin/sh\nexit 127\n"});
  for (const Case& c : cases) {
    const fs::path exe = lone_dorv(c.name, c.sites);
    if (scripts_run && c.sites)
      fs::permissions(exe.parent_path() / "dorv-sites", fs::perms::owner_all);
    for (const auto& args : commands) {
      auto run = dorv(args, exe);
      std::string command = c.name;
      for (const auto& arg : args) command += " " + arg;
      SCOPED_TRACE(command);
      EXPECT_EQ(run.code, 69) << run.err;
      EXPECT_NE(run.err.find("needs dorv-sites"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("libnats3.4"), std::string::npos) << run.err;
      for (const char* claim : {"stored", "queued", "sent to", "started"})
        EXPECT_EQ(run.err.find(claim), std::string::npos) << run.err;
    }
  }
  // The mixed list was handed over whole: its local part was not sent either.
  EXPECT_EQ(spooled("ann"), 0u);
  EXPECT_FALSE(fs::exists(home() / "bridge"));

  // This site's own agents need no dorv-sites.
  auto own = dorv({"send", "bob@here", "--from", "alice", "at home"}, lone_dorv("absent", {}));
  EXPECT_EQ(own.code, 0) << own.err;
  EXPECT_EQ(spooled("bob"), 1u);
}

TEST_F(CliSites, WithNoBrokerConfiguredAnIdWithAnAtIsALocalId) {
  env_.unset("KIV_NATS_URL");
  env_.unset("KIV_SITE");
  const fs::path exe = lone_dorv("absent", std::nullopt);
  auto sent = dorv({"send", "bob@far", "--from", "alice", "hi"}, exe);
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(lines_of(sent.err),
            std::vector<std::string>{"queued for bob@far, which has never listened here"});
  EXPECT_EQ(spooled("bob@far"), 1u);
  auto alarm = dorv({"alarm", "bob@far", "--in", "1h", "wake"}, exe);
  EXPECT_EQ(alarm.code, 0) << alarm.err;
  auto alarms = dorv({"alarms", "bob@far", "--json"}, exe);
  EXPECT_NE(alarms.out.find("wake"), std::string::npos) << alarms.out << alarms.err;
  // What needs a broker still says that none is configured.
  auto bridge = dorv({"bridge", "--status"}, exe);
  EXPECT_EQ(bridge.code, 64);
  EXPECT_NE(bridge.err.find("no broker is configured"), std::string::npos) << bridge.err;
}

}  // namespace
}  // namespace kiv::testing
