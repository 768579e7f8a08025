// The real binary as a process: command line, log, signals and exit statuses;
// and the event retention purge.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "core/random.h"
#include "db/db.h"
#include "purge.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

// Declared so posix_spawn can hand the test's own environment to each child unchanged.
extern char** environ;

using namespace std::chrono_literals;
using testutil::TempDir;

namespace {

// One spawned run of the real binary: its pid plus the two files that capture its stdout and
// stderr. out() and err() reread those files from disk on every call, so polling sees output as
// the child writes it.
struct Proc {
  pid_t pid = -1;
  std::string outPath, errPath;

  // The file actions open fd 1 and fd 2 (truncated) on stdout.txt and stderr.txt inside dir, and
  // make the child chdir into dir. Relative paths therefore resolve there, which is how runs
  // without -db leave netroster.db in dir. The char* argv points into args' own strings, so args
  // must stay alive until posix_spawn returns.
  static Proc start(const TempDir& dir, std::vector<std::string> args) {
    Proc p;
    p.outPath = dir.file("stdout.txt");
    p.errPath = dir.file("stderr.txt");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, p.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, p.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, dir.path().c_str());
    // The binary path is also argv[0], which the usage text ("Usage of ") is printed with.
    args.insert(args.begin(), NETROSTER_BIN);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value.
    // On failure the returned Proc keeps pid -1.
    EXPECT_EQ(posix_spawn(&p.pid, NETROSTER_BIN, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    return p;
  }

  // Waits for the exit status; -1 on time-out (the process is then killed).
  int wait(std::chrono::milliseconds limit = 20s) {
    // Polls instead of blocking so a hung child cannot stall the test past limit.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      // A normal exit gives its code. Death by a signal gives 128 plus the signal number, as
      // shells do; for example SIGKILL (9) gives 137.
      if (waitpid(pid, &st, WNOHANG) == pid)
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      std::this_thread::sleep_for(10ms);
    }
    // The blocking waitpid reaps the killed child so it does not linger as a zombie.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }

  // Reads the whole file each time. If the file cannot be opened, nothing is inserted and the
  // result is empty.
  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string out() const { return slurp(outPath); }
  std::string err() const { return slurp(errPath); }

  // Waits until standard output holds `text`.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = 20s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Matches only once the child has flushed text to the file. The whole file is reread every
      // 10 ms.
      if (out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// Binding to port 0 lets the kernel pick an unused port. getsockname reads that port back, and the
// socket is closed so the child can bind the same number.
uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

// An unknown flag must exit with status 2, print the error and usage on stderr, and leave stdout
// empty. -h exits 0 with the usage on stderr. An -event-retention-days value the binary rejects
// also exits 2.
TEST(Process, BadCommandLine) {
  TempDir dir;
  auto p = Proc::start(dir, {"-bogus"});
  EXPECT_EQ(p.wait(), 2);
  EXPECT_EQ(p.out(), "");
  EXPECT_NE(p.err().find("flag provided but not defined: -bogus\n"), std::string::npos);
  EXPECT_NE(p.err().find("Usage of "), std::string::npos);
  EXPECT_NE(p.err().find("  -trust-proxy\n"), std::string::npos);

  auto h = Proc::start(dir, {"-h"});
  EXPECT_EQ(h.wait(), 0);
  EXPECT_EQ(h.out(), "");
  EXPECT_NE(h.err().find("-event-retention-days int"), std::string::npos);

  auto big = Proc::start(dir, {"-event-retention-days=106752"});
  EXPECT_EQ(big.wait(), 2);
}

// The database path's parent folder does not exist, so opening it fails. Port 0 keeps the address
// from clashing. The error record is expected on stdout, where the log goes, with exit status 1.
TEST(Process, DatabaseInMissingFolder) {
  TempDir dir;
  auto p = Proc::start(dir, {"-db", dir.file("nope/x.db"), "-addr", "127.0.0.1:0"});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(p.out().find("level=ERROR msg=\"open db\" err=\"unable to open database file\""),
            std::string::npos)
      << p.out();
}

// The test itself holds a listening socket on a kernel-chosen port and asks the binary to serve on
// that same address. The binary must exit 1, and its "listening" record must come before the
// server error (checked by EXPECT_LT).
TEST(Process, TakenPort) {
  TempDir dir;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  listen(fd, 1);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto p = Proc::start(dir, {"-addr", addr});
  EXPECT_EQ(p.wait(), 1);
  const std::string out = p.out();
  const auto listening = out.find("msg=listening addr=" + addr);
  const auto failed = out.find("level=ERROR msg=server err=");
  EXPECT_NE(listening, std::string::npos) << out;
  EXPECT_NE(failed, std::string::npos) << out;
  EXPECT_LT(listening, failed);
  // Closed only after the child has exited, so the port stays taken for the whole run.
  close(fd);
}

// On an empty database the first run logs a WARN carrying a 32-hex-digit setup token and exits 0
// on SIGTERM. Once a users row exists, a run given -setup-token prints nothing containing "setup"
// and exits 0 on SIGINT.
TEST(Process, SetupTokenRecords) {
  TempDir dir;
  const std::string addr = "127.0.0.1:" + std::to_string(freePort());
  auto p = Proc::start(dir, {"-addr", addr});
  // The signal is sent only after the listening record, so it arrives after startup rather than
  // during it.
  ASSERT_TRUE(p.waitFor("msg=listening"));
  kill(p.pid, SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  std::smatch m;
  const std::string out = p.out();
  ASSERT_TRUE(std::regex_search(
      out, m,
      std::regex("level=WARN msg=\"first-run setup required — enter this token in "
                 "/setup\" setup_token=([0-9a-f]{32}) note=\"suppress this message "
                 "by passing -setup-token=<value> next startup\"")))
      << out;

  // With a user present the option is ignored and nothing is said.
  {
    // The enclosing block destroys this Database before the second process opens the same file.
    auto d = netroster::db::Database::Open(dir.file("netroster.db"));
    ASSERT_TRUE(d);
    ASSERT_TRUE(
        (*d)->exec("INSERT INTO users (username, password_hash, created_at) VALUES ('a', 'x', 0)"));
  }
  auto q = Proc::start(dir, {"-addr", addr, "-setup-token", "given"});
  ASSERT_TRUE(q.waitFor("msg=listening"));
  kill(q.pid, SIGINT);
  EXPECT_EQ(q.wait(), 0);
  EXPECT_EQ(q.out().find("setup"), std::string::npos) << q.out();
  EXPECT_NE(q.out().find("msg=\"shutting down\""), std::string::npos);
}

// The loop runs once per signal, each time with a fresh directory. An export of 200000 events is
// started, and the signal is sent after its first bytes arrive. The chunked response must still
// end with its terminating zero-length chunk, and the process must exit 0 and log shutting down.
TEST(Process, SignalLetsARunningRequestFinish) {
  for (int sig : {SIGINT, SIGTERM}) {
    TempDir dir;
    // The cookie carries this raw token, while the sessions row stores sha256Hex(token).
    const std::string token(64, 'a');
    {
      // A signed-in user and enough events that their export takes a while.
      auto d = *netroster::db::Database::Open(dir.file("netroster.db"));
      // One acquired connection runs both the seeding script and the session insert.
      auto l = d->acquire();
      ASSERT_TRUE((*l)->execScript(
          "INSERT INTO users (username, password_hash, created_at) VALUES ('a', 'x', 0);"
          "INSERT INTO subnets (cidr, created_at) VALUES ('10.0.0.0/24', 0);"
          "INSERT INTO hosts (subnet_id, ip) VALUES (1, '10.0.0.1');"
          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000) "
          "INSERT INTO scan_events (host_id, ts, event, details) SELECT 1, x, 'up', 'icmp' FROM "
          "c;"));
      // The far-future expires_at keeps the session valid during the test.
      ASSERT_TRUE(
          (*l)->exec("INSERT INTO sessions (token, user_id, expires_at) VALUES (?, 1, 99999999999)",
                     netroster::core::sha256Hex(token)));
    }
    const uint16_t port = freePort();
    auto p = Proc::start(dir, {"-addr", "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(p.waitFor("msg=listening"));
    int fd = -1;
    // Connection attempts are retried up to 200 times, 10 ms apart, which is about 2 s in total.
    for (int i = 0; i < 200 && fd < 0; ++i) {
      fd = testutil::dial(port);
      if (fd < 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(fd, 0);
    testutil::sendAll(
        fd, "GET /events/export.csv HTTP/1.1\r\nHost: x\r\nCookie: netroster_session=" + token +
                "\r\n\r\n");
    // Read a little so the handler is known to be running, then signal.
    char first[64];
    // A non-empty read proves the handler is already streaming before the signal is sent.
    ASSERT_GT(recv(fd, first, sizeof first, 0), 0);
    kill(p.pid, sig);
    // Gives the process time to react to the signal before the rest of the body is read.
    std::this_thread::sleep_for(300ms);
    std::string rest(first, sizeof first);
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      rest.append(buf, static_cast<std::size_t>(n));
      // "\r\n0\r\n\r\n" ends a chunked body. The loop also stops on EOF or a read error.
      if (rest.ends_with("\r\n0\r\n\r\n")) break;
    }
    close(fd);
    EXPECT_TRUE(rest.ends_with("\r\n0\r\n\r\n")) << "answer cut short: " << rest.size() << " bytes";
    EXPECT_EQ(p.wait(), 0);
    EXPECT_NE(p.out().find("msg=\"shutting down\""), std::string::npos);
  }
}

// Retention is 90 days, which is 7776000 s, so the cutoff is 1800000000 - 7776000 = 1792224000.
// The event at 1792223999 is deleted and the one exactly at the cutoff is kept. The record prints
// retention as 2160h0m0s (90 x 24 h).
TEST(Purge, CutoffAndRecords) {
  TempDir dir;
  auto d = *netroster::db::Database::Open(dir.file("p.db"));
  const int64_t now = 1'800'000'000;
  const int64_t retention = 90 * 86400;
  ASSERT_TRUE(d->exec("INSERT INTO subnets (cidr, created_at) VALUES ('10.0.0.0/24', 0)"));
  ASSERT_TRUE(d->exec("INSERT INTO hosts (subnet_id, ip) VALUES (1, '10.0.0.1')"));
  ASSERT_TRUE(d->exec("INSERT INTO scan_events (host_id, ts, event) VALUES (1, ?, 'up')",
                      now - retention - 1));
  ASSERT_TRUE(
      d->exec("INSERT INTO scan_events (host_id, ts, event) VALUES (1, ?, 'up')", now - retention));
  std::vector<std::string> lines;
  // Each log record reaches this sink as one line and is appended to lines.
  netroster::core::Logger log([&](std::string_view l) { lines.emplace_back(l); });
  netroster::purgeOnce({}, *d, std::chrono::seconds(retention), log, now);
  EXPECT_EQ(**d->queryInt("SELECT COUNT(*) FROM scan_events"), 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=INFO msg=\"scan_events purged\" deleted=1 retention=2160h0m0s"),
            std::string::npos)
      << lines[0];
  // Nothing to delete: no record.
  netroster::purgeOnce({}, *d, std::chrono::seconds(retention), log, now);
  EXPECT_EQ(lines.size(), 1u);
  // Stopped: the statement is abandoned with an ERROR record.
  std::stop_source stop;
  stop.request_stop();
  // now + 10 moves the cutoff 10 s later, making the remaining event eligible. The
  // already-requested stop is therefore what keeps the statement from running.
  netroster::purgeOnce(stop.get_token(), *d, std::chrono::seconds(retention), log, now + 10);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("level=ERROR msg=\"scan_events purge\" err=interrupted"),
            std::string::npos);
}

// The only event (ts 5) is far older than 24 h. It must vanish within about 1 s (200 x 5 ms), long
// before the 1 h interval, so a purge runs at start. join then returns only if the stop ends the
// task's wait.
TEST(Purge, FirstPurgeAtStartAndStopEndsTheTask) {
  TempDir dir;
  auto d = *netroster::db::Database::Open(dir.file("p.db"));
  ASSERT_TRUE(d->exec("INSERT INTO subnets (cidr, created_at) VALUES ('10.0.0.0/24', 0)"));
  ASSERT_TRUE(d->exec("INSERT INTO hosts (subnet_id, ip) VALUES (1, '10.0.0.1')"));
  ASSERT_TRUE(d->exec("INSERT INTO scan_events (host_id, ts, event) VALUES (1, 5, 'up')"));
  auto log = std::make_shared<netroster::core::Logger>([](std::string_view) {});
  std::stop_source stop;
  std::thread t(
      [&] { netroster::purgeEvents(stop.get_token(), d, std::chrono::hours(24), log, 1h); });
  for (int i = 0; i < 200 && **d->queryInt("SELECT COUNT(*) FROM scan_events") != 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(**d->queryInt("SELECT COUNT(*) FROM scan_events"), 0);
  stop.request_stop();
  t.join();
}
