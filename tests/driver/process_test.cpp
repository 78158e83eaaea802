// krel as a process among others: two runs on one library, a run stopped
// and signalled at a point the test chooses (the KREL_TEST_STOP hook makes
// it stop itself there), and runs whose writes fail for want of room.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#endif

#include "common.h"
#include "linklib.h"
#include "libfixture.h"
#include "mkobj/mkobj.h"
#include "modules.h"
#include "platform/files.h"

namespace {

using namespace krtest;

#ifndef _WIN32
// a krel process in dir; its stdout and stderr go to pipes, which no file
// size limit touches
struct child {
  pid_t pid = -1;
  int out = -1, err = -1;
  int status = 0;

  child(const tempdir& dir, std::vector<std::string> args, const std::string& stop = "",
        rlim_t fsize = RLIM_INFINITY) {
    int po[2], pe[2];
    EXPECT_EQ(::pipe(po), 0);
    EXPECT_EQ(::pipe(pe), 0);
    args.insert(args.begin(), KREL_BIN);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(po[1], 1);
      ::dup2(pe[1], 2);
      if (::chdir(dir.path.c_str()) != 0) ::_exit(126);
      if (!stop.empty()) ::setenv("KREL_TEST_STOP", stop.c_str(), 1);
      rlimit lim{fsize, fsize};
      if (fsize != RLIM_INFINITY && ::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(126);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(po[1]);
    ::close(pe[1]);
    out = po[0];
    err = pe[0];
  }
  child(const child&) = delete;
  child& operator=(const child&) = delete;
  ~child() {
    if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ::close(out);
    ::close(err);
  }

  // true once the process has stopped itself at its hook
  bool stopped() {
    int st = 0;
    return ::waitpid(pid, &st, WUNTRACED) == pid && WIFSTOPPED(st);
  }
  void signal(int sig) { ::kill(pid, sig); }
  // waits for the end; the status as waitpid gives it
  int finish() {
    ::kill(pid, SIGCONT);
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  static std::string drain(int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, size_t(n));
    return s;
  }
  std::string stdout_() { return drain(out); }
  std::string stderr_() { return drain(err); }
};

int exitcode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

#else
// Windows stops no process where it chooses, has no signal to end one with
// and no file size limit: the tests of a run stopped, signalled or limited
// skip there
constexpr const char* nosignals = "needs POSIX signals to stop, continue and end a run";
#endif

// a library and a module that link: --commit installs only what --verify passes
struct Process : testing::Test {
  tempdir d;
  bytes old = linklib();
  void SetUp() override {
    writefile(d / "lib.krl", old);
    writefile(d / "lib.krp", "prog.obj\r\n");
    mkobj::write(linkprogdesc, d / "prog.obj");
  }
  bool has(const char* f) { return fs::exists(fs::symlink_status(d.path / f)); }
};

TEST_F(Process, ASecondRunOnALibraryInUseFailsAtOnceAndWritesNothing) {
#ifdef _WIN32
  GTEST_SKIP() << nosignals;
#else
  child first(d, {"--commit", "lib"}, "locked");
  ASSERT_TRUE(first.stopped());
  ASSERT_TRUE(has("lib.lck"));
  const std::string busy = "krel: lib.krl is in use: another run holds lib.lck\n";
  result2 plain = runkrel2(d, "lib");
  EXPECT_EQ(plain.rc, 1);
  EXPECT_EQ(plain.err, busy);
  result2 commit = runkrel2(d, "--commit lib");
  EXPECT_EQ(commit.rc, 2);
  EXPECT_EQ(commit.err, busy + "krel: lib.krl left as it was: the run failed\n");
  for (const char* f : {"lib.tmp", "lib.nam", "lib.lst", "lib.bak"}) EXPECT_FALSE(has(f)) << f;
  // the first run goes on and installs its library; the lock goes with it
  EXPECT_EQ(exitcode(first.finish()), 0) << first.stderr_();
  EXPECT_EQ(readfile(d / "lib.bak"), old);
  EXPECT_NE(readtext(d / "lib.nam").find("obj prog prog "), std::string::npos);
  EXPECT_FALSE(has("lib.lck"));
  EXPECT_EQ(runkrel2(d, "lib").rc, 0);
#endif
}

TEST_F(Process, ALockLeftByAKilledRunHoldsNothing) {
#ifdef _WIN32
  GTEST_SKIP() << nosignals;
#else
  {
    child first(d, {"lib"}, "locked");
    ASSERT_TRUE(first.stopped());
    first.signal(SIGKILL);
    EXPECT_FALSE(WIFEXITED(first.finish()));
  }
  ASSERT_TRUE(has("lib.lck"));  // the file stays, the lock is gone
  result2 r = runkrel2(d, "lib");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_FALSE(has("lib.lck"));
#endif
}

TEST_F(Process, AnInterruptedCommitRemovesTheFilesItMadeAndOnlyThose) {
#ifdef _WIN32
  GTEST_SKIP() << nosignals;
#else
  for (int sig : {SIGINT, SIGTERM}) {
    for (const char* f : {"lib.tmp", "lib.nam", "lib.lst", "lib.lck"}) fs::remove(d.path / f);
    writefile(d / "lib.lst", "a report from before");
    child run(d, {"--commit", "lib"}, "passes");
    ASSERT_TRUE(run.stopped());
    ASSERT_TRUE(has("lib.tmp"));  // the passes have written the new library's data
    run.signal(sig);
    int st = run.finish();
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << sig << " " << st;
    EXPECT_EQ(run.stderr_(), "\nkrel: lib.krl left as it was: the run was interrupted\n");
    EXPECT_EQ(readfile(d / "lib.krl"), old);
    for (const char* f : {"lib.tmp", "lib.nam", "lib.lck", "lib.bak"}) EXPECT_FALSE(has(f)) << f << " " << sig;
    EXPECT_TRUE(has("lib.lst")) << "it was there before the run";
  }
  // a plain run keeps what it wrote
  fs::remove(d.path / "lib.lst");
  child plain(d, {"lib"}, "passes");
  ASSERT_TRUE(plain.stopped());
  plain.signal(SIGTERM);
  int st = plain.finish();
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
  for (const char* f : {"lib.tmp", "lib.nam", "lib.lst"}) EXPECT_TRUE(has(f)) << f;
#endif
}

// The folder was read for lib.sca (missing) when the run began; a file
// made in it afterwards, in another case, is found all the same
TEST_F(Process, AFileMadeDuringTheRunInAnotherCaseIsFound) {
#ifdef _WIN32
  GTEST_SKIP() << nosignals;
#else
  child run(d, {"lib"}, "passes");
  ASSERT_TRUE(run.stopped());
  writefile(d / "LIB.APP", "made while the run was stopped\r\n");
  EXPECT_EQ(exitcode(run.finish()), 0) << run.stderr_();
  bytes tmp = readfile(d / "lib.tmp");
  std::string tail(tmp.end() - 32, tmp.end());
  EXPECT_EQ(tail, "made while the run was stopped\r\n");
#endif
}

// The checks of the file and its modules read the library again by its
// name: one removed while --verify runs is a problem of the check, and the
// procedures still link from the library as it was registered.
TEST_F(Process, ALibraryRemovedWhileItIsVerifiedIsAProblemNotACrash) {
#ifdef _WIN32
  GTEST_SKIP() << nosignals;
#else
  child run(d, {"--verify", "lib"}, "registered");
  ASSERT_TRUE(run.stopped());
  fs::remove(d / "lib.krl");
  EXPECT_EQ(exitcode(run.finish()), 2) << run.stderr_();
  std::string out = run.stdout_();
  EXPECT_NE(out.find("\nBADHEAD [verify]:  P1='size' P2='0 bytes, shorter than a header'"), std::string::npos) << out;
  EXPECT_EQ(out.find("NOLINK"), std::string::npos) << out;
  EXPECT_NE(out.find("lib.krl: 0 entries, 0 modules, 0 checksums checked, 1 problem, 0 warnings"), std::string::npos)
      << out;
#endif
}

// NAME.bak changes only with a library that went in: a rename that fails
// leaves it byte for byte
TEST_F(Process, ACommitWhoseRenameFailsKeepsTheBackup) {
  writefile(d / "lib.bak", "an older backup");
#ifdef _WIN32
  // Windows replaces no read-only file
  const fs::path krl = d.path / "lib.krl";
  fs::permissions(krl, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  result2 r = runkrel2(d, "--commit lib");
  fs::permissions(krl, fs::perms::owner_write, fs::perm_options::add);
  int rc = r.rc;
  std::string err = r.err;
#else
  // once the old library has its second name, NAME.krl becomes a folder,
  // which no file is renamed over
  child run(d, {"--commit", "lib"}, "backup");
  ASSERT_TRUE(run.stopped());
  fs::rename(d.path / "lib.krl", d.path / "moved.krl");
  fs::create_directories(d.path / "lib.krl" / "in");
  int rc = exitcode(run.finish());
  std::string err = run.stderr_();
#endif
  EXPECT_EQ(rc, 2) << err;
  const std::string end = "krel: lib.krl left as it was: the new library cannot be renamed\n";
  ASSERT_GE(err.size(), end.size()) << err;
  EXPECT_EQ(err.substr(err.size() - end.size()), end);
  EXPECT_EQ(readtext(d / "lib.bak"), "an older backup");
  for (const char* f : {"lib.bk~", "lib.tmp", "lib.lck"}) EXPECT_FALSE(has(f)) << f;
}

TEST_F(Process, AFailedCommitRemovesTheFilesItMade) {
  writefile(d / "lib.krp", "tax.obj\r\n");  // tax.obj is missing: a module is lost
  result2 r = runkrel2(d, "--commit lib");
  EXPECT_EQ(r.rc, 2);
  EXPECT_EQ(readfile(d / "lib.krl"), old);
  for (const char* f : {"lib.tmp", "lib.nam", "lib.lst", "lib.lck", "lib.bak"}) EXPECT_FALSE(has(f)) << f;
}

#ifndef _WIN32
// the run with stdout and stderr; exit code -1 when it did not exit
struct ran {
  int rc;
  std::string out, err;
};
ran runlimited(const tempdir& d, std::vector<std::string> args, rlim_t fsize) {
  child c(d, std::move(args), "", fsize);
  int st = c.finish();
  return {exitcode(st), c.stdout_(), c.stderr_()};
}
#endif

TEST_F(Process, AWriteBeyondTheFileSizeLimitIsReportedNotFatal) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no file size limit";
#else
  ran plain = runlimited(d, {"lib"}, 200);
  EXPECT_EQ(plain.rc, 1) << plain.out << plain.err;
  EXPECT_NE(plain.out.find("\nfile lib.tmp could not be closed"), std::string::npos) << plain.out;
  EXPECT_NE(plain.err.find("krel: lib.tmp: File too large\n"), std::string::npos) << plain.err;
  EXPECT_EQ(plain.out.find("KREL complete"), std::string::npos);
  for (const char* f : {"lib.tmp", "lib.nam", "lib.lst"}) fs::remove(d.path / f);
  ran commit = runlimited(d, {"--commit", "lib"}, 200);
  EXPECT_EQ(commit.rc, 2);
  EXPECT_NE(commit.err.find("krel: lib.tmp: File too large\n"), std::string::npos) << commit.err;
  EXPECT_EQ(readfile(d / "lib.krl"), old);
  for (const char* f : {"lib.tmp", "lib.nam", "lib.lst", "lib.lck"}) EXPECT_FALSE(has(f)) << f;
#endif
}

// A library in table order of 26 modules, each a code entry of about 30 KB
// between a short module entry and its statics: larger than a few output
// blocks
bytes bigtablelib() {
  std::vector<libentry> table;
  for (int m = 0; m < 26; m++) {
    std::string name = std::string("big") + char('a' + m);
    uint8_t seed = uint8_t(m * 16);
    table.push_back({"obj", name, name, pattern(100 + size_t(m), seed), 0, 0});
    table.push_back({"cod", name, name, pattern(30000 + 211 * size_t(m), uint8_t(seed + 1)), 0, 1});
    table.push_back({"sta", name, name, pattern(25, uint8_t(seed + 2)), 0, 2});
  }
  return buildlib(table);
}

// A library in table order, larger than a few output blocks, rewritten in
// folder d under file size limits: each fails its write as any write, said
// when the library is closed, with every byte before the limit written.
// Where the file system clones, the entries are copied by the system in
// runs, and the limit falls inside a run.
void limitsinacopiedrun(const tempdir& d) {
#ifndef _WIN32
  const bytes lib = bigtablelib();
  ASSERT_GT(lib.size(), 3u * 262144);
  writefile(d / "lib.krl", lib);
  writefile(d / "lib.krp", "");
  for (rlim_t limit : {rlim_t(300001), rlim_t(2 * 262144), rlim_t(lib.size() - 5000)}) {
    SCOPED_TRACE(limit);
    for (const char* f : {"lib.tmp", "lib.nam", "lib.lst"}) fs::remove(d.path / f);
    ran r = runlimited(d, {"lib"}, limit);
    EXPECT_EQ(r.rc, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("\nfile lib.tmp could not be closed"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "krel: lib.tmp: File too large\n");
    EXPECT_EQ(r.out.find("KREL complete"), std::string::npos);
    bytes tmp = readfile(d / "lib.tmp");
    ASSERT_EQ(tmp.size(), size_t(limit));
    // past the header, which the end of the run writes, what a run without
    // a limit writes: the library as it was
    EXPECT_TRUE(std::equal(tmp.begin() + 26, tmp.end(), lib.begin() + 26)) << "the bytes before the limit differ";
  }
  result2 whole = runkrel2(d, "lib");
  EXPECT_EQ(whole.rc, 0) << whole.err;
  EXPECT_TRUE(readfile(d / "lib.tmp") == lib);
#else
  (void)d;
#endif
}

TEST(Process2, AWriteBeyondTheFileSizeLimitOfALargeRewriteIsReportedAndKeepsWhatCameBefore) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no file size limit";
#else
  tempdir d;
  limitsinacopiedrun(d);
#endif
}

TEST(Process2, AWriteBeyondTheFileSizeLimitInsideAClonedRunIsReportedAndKeepsWhatCameBefore) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no file size limit";
#else
  xfsdir x;
  if (!x.mounted) GTEST_SKIP() << noxfs;
  limitsinacopiedrun(x.d);
#endif
}

// The limit met by a write of the retention pass: what follows goes to the
// stream, whose writes fail too until term writes the header again at the
// start, which succeeds. The reason said at the close is the first one.
// (The limit is one where the stream is left with nothing to write then.)
TEST_F(Process, AWriteThatFailsEarlyKeepsItsReasonToTheClose) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no file size limit";
#else
  std::string krp;
  for (int k = 0; k < 10; k++) {
    std::string m = "big" + std::to_string(k);
    mkobj::write("module " + m + "\nseg BIG 10*30000\nsym MODULE 1\nsym BIG 1 seg 1\n", d / (m + ".obj"));
    krp += m + ".obj ";
  }
  writefile(d / "lib.krp", krp + "\r\n");
  fs::remove(d.path / "lib.krl");
  ASSERT_EQ(runkrel2(d, "lib").rc, 0);
  fs::rename(d.path / "lib.tmp", d.path / "lib.krl");
  writefile(d / "lib.krp", "big3.obj\r\n");
  ran r = runlimited(d, {"lib"}, 38 * 1024);
  EXPECT_EQ(r.rc, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("\nfile lib.tmp could not be closed"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "krel: lib.tmp: File too large\n");
#endif
}

// The stream's part of it, where it happens every time: a write that fails
// empties the buffer, so the seek back succeeds and so does the write there.
// its calls run in a session of the test's
struct WriteFailure : fresh {};

TEST_F(WriteFailure, AStreamsCloseSaysWhyItsFirstWriteFailed) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no file size limit";
#else
  tempdir d;
  const std::string path = d / "x.tmp";
  pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(10);
    std::FILE* f = krel::dos::dfopen(path.c_str(), "wb");
    if (!f) ::_exit(11);
    std::string block(3 * 8192, 'x');
    std::fwrite(block.data(), 1, block.size(), f);
    std::fflush(f);
    if (std::fseek(f, 0, SEEK_SET) != 0) ::_exit(12);
    std::fwrite(block.data(), 1, 26, f);
    if (krel::dos::dfclose(f) == 0) ::_exit(13);
    ::_exit(std::strcmp(krel::dos::reason(), std::strerror(EFBIG)) == 0 ? 0 : 14);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_EQ(exitcode(st), 0) << "10 no limit, 11 no file, 12 no seek, 13 no failure, 14 another reason";
#endif
}

// a small tmpfs of its own, where the system lets the test mount one
struct FullDisk : testing::Test {
  tempdir d;
  bool mounted = false;
  tempdir logs;
  void SetUp() override {
#ifndef _WIN32
    mounted = ::geteuid() == 0 &&
              runin(logs.path, {"mount", "-t", "tmpfs", "-o", "size=64k", "krel-full", d.path.string()}, logs / "out",
                    logs / "out") == 0;
#endif
  }
  void TearDown() override {
    if (mounted) runin(logs.path, {"umount", d.path.string()}, logs / "out", logs / "out");
  }
};

TEST_F(FullDisk, AFullDiskIsNamedAndACommitLeavesNothing) {
  if (!mounted) GTEST_SKIP() << "no tmpfs can be mounted here (needs root, mount rights and a POSIX system)";
  // a module of some 20 KB, then a filler that leaves less than that
  mkobj::write("module big\nseg BIG 10*20000\nsym MODULE 1\nsym BIG 1 seg 1\n", d / "big.obj");
  writefile(d / "lib.krp", "big.obj\r\n");
  {
    std::FILE* f = std::fopen((d / "filler").c_str(), "wb");
    ASSERT_TRUE(f);
    std::string block(1024, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
    fs::resize_file(d.path / "filler", fs::file_size(d.path / "filler") - 8192);
  }
  for (const char* args : {"lib", "--commit lib"}) {
    result2 r = runkrel2(d, args);
    EXPECT_EQ(r.rc, args[0] == '-' ? 2 : 1) << args << r.out << r.err;
    EXPECT_NE(r.out.find("\nfile lib.tmp could not be closed"), std::string::npos) << args << r.out;
    EXPECT_NE(r.err.find("krel: lib.tmp: No space left on device\n"), std::string::npos) << args << r.err;
    if (args[0] == '-') {
      EXPECT_FALSE(fs::exists(d.path / "lib.tmp"));
    }
    fs::remove(d.path / "lib.tmp");
    fs::remove(d.path / "lib.nam");
    fs::remove(d.path / "lib.lst");
  }
}

// ext4 without a journal, so that what is free is what the test leaves
struct ext4dir : loopdir {
  ext4dir() : loopdir({"mkfs.ext4", "-q", "-F", "-O", "^has_journal"}, 16) {}
};

// A library in table order on ext4, which copies its retained runs inside
// the system: a disk that fills inside such a run fails the run's write
// as any write, said when the library is closed, with the first block the
// library's (the stream, given the rest, may still write its directory
// behind it); a --commit leaves the library as it was.
TEST(Process2, AFullDiskInsideARunTheSystemCopiesIsNamedAndKeepsWhatCameBefore) {
  ext4dir x;
  if (!x.mounted) GTEST_SKIP() << "no ext4 can be mounted here (needs root, mkfs.ext4 of e2fsprogs and loop devices)";
  const tempdir& d = x.d;
  const bytes lib = bigtablelib();
  ASSERT_GT(lib.size(), 3u * 262144);
  writefile(d / "lib.krl", lib);
  writefile(d / "lib.krp", "");
  {
    // a filler that leaves room for less than half the new library
    std::FILE* f = std::fopen((d / "filler").c_str(), "wb");
    ASSERT_TRUE(f);
    std::string block(65536, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
    fs::resize_file(d.path / "filler", fs::file_size(d.path / "filler") - 300 * 1024);
  }
  for (const char* args : {"lib", "--commit lib"}) {
    SCOPED_TRACE(args);
    result2 r = runkrel2(d, args);
    EXPECT_EQ(r.rc, args[0] == '-' ? 2 : 1) << r.out << r.err;
    EXPECT_NE(r.out.find("\nfile lib.tmp could not be closed"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("krel: lib.tmp: No space left on device\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("KREL complete"), std::string::npos);
    EXPECT_TRUE(readfile(d / "lib.krl") == lib) << "the library changed";
    if (args[0] == '-') {
      EXPECT_FALSE(fs::exists(d.path / "lib.tmp"));
    } else {
      // what was copied before the disk filled is the library's
      bytes tmp = readfile(d / "lib.tmp");
      ASSERT_GT(tmp.size(), 262144u);
      ASSERT_LT(tmp.size(), lib.size());
      EXPECT_TRUE(std::equal(tmp.begin() + 26, tmp.begin() + 262144, lib.begin() + 26)) << "the bytes before the full disk differ";
    }
    for (const char* f : {"lib.tmp", "lib.nam", "lib.lst"}) fs::remove(d.path / f);
  }
}

}  // namespace
