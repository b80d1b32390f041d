// The private files of the peer-to-peer node in states they should never be
// in: a known-peers line cut short, FIFOs, a lock held elsewhere, a store of
// accepted challenges that others may change, a folder others may write or
// that is a link. Each is refused (never waited on for good) or repaired
// before use.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "core/exceptions.h"
#include "core/str_utils.h"
#include "core/test_support/temp_folder.h"
#include "core/test_support/wait.h"
#include "net/p2p/p2p_known_peers.h"
#include "net/p2p/p2p_legacy_stream.h"
#include "net/p2p/p2p_private_file.h"
#include "net/p2p/p2p_test_support.h"

namespace olvarn {
namespace {

using p2ptest::TLogCatcher;
using testing_support::WaitUntil;

// Runs the call on a thread of its own: true when it returned in time. Else
// unblock() lets it end, and the answer is false.
bool ReturnsInTime(const std::function<void()>& call, const std::function<void()>& unblock) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    call();
    done = true;
  });
  const bool inTime = WaitUntil([&] { return done.load(); });
  if (!inTime) unblock();
  t.join();
  return inTime;
}

// Lets a reader blocked on opening the FIFO go on (it then reads its end).
void OpenForWriting(const std::string& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
}

void Write(const std::string& file, const std::string& content, mode_t mode) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  ::chmod(file.c_str(), mode);
}

// An empty folder of this user's alone.
void FreshPrivateFolder(const std::string& folder, mode_t mode = 0700) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), mode);
}

constexpr char kKey[] = "ABCDEFGHIJKLMNOPQRSTUV";  // 22 characters, as a key hash

TEST(P2PKnownPeers, FileStatesThatCannotBeTrustedRefuseTheServer) {
  const std::string file = P2PKnownPeersFileName();
  const std::string folder = file.substr(0, file.rfind('/'));
  const String address = u"127.0.0.1:9";
  struct Case {
    const char* what;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      {"a line cut after the blank", [&] { Write(file, "127.0.0.1:9 \n", 0600); }},
      {"a line cut before the blank", [&] { Write(file, "127.0.0.1:9\n", 0600); }},
      {"a key cut short", [&] { Write(file, std::string("127.0.0.1:9 ") + std::string(kKey).substr(0, 9) + "\n", 0600); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a folder that is a link", [&] {
         const std::string elsewhere = testing_support::MakeTestFolder("p2p-elsewhere");
         std::filesystem::remove_all(folder);
         std::filesystem::create_directory_symlink(elsewhere, folder);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FreshPrivateFolder(folder);
    k.prepare();
    TLogCatcher log;
    String refusal;
    EXPECT_TRUE(ReturnsInTime([&] { refusal = P2PKnownPeerKeyCheck(address)(UTF8ToString(kKey)); },
                              [&] { OpenForWriting(file); }));
    EXPECT_NE(refusal.find(UTF8ToString(file)), String::npos) << StringToUTF8(refusal);
    EXPECT_TRUE(log.Contains(StringToUTF8(refusal))) << log.All();
  }
  // A folder that others may write is made private before it is used.
  FreshPrivateFolder(folder, 0777);
  EXPECT_EQ(P2PKnownPeerKeyCheck(address)(UTF8ToString(kKey)), u"");
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(P2PKnownPeerKey(address), UTF8ToString(kKey));
}

TEST(P2PPrivateFile, LockHeldElsewhereIsGivenUpAfterAWhile) {
  const std::string file = testing_support::MakeTestFolder("lock") + "/p2p/known";
  auto holder = std::make_unique<p2p::TPrivateFileLock>(file);
  bool refused = false;
  EXPECT_TRUE(ReturnsInTime(
      [&] {
        try {
          p2p::TPrivateFileLock second(file);
        } catch (const EOSError&) {
          refused = true;
        }
      },
      [&] { holder.reset(); }));
  EXPECT_TRUE(refused);
  holder.reset();
  p2p::TPrivateFileLock again(file);  // free again
}

// The replay guard refuses the identification where its store cannot be
// trusted: without it a second process would accept a replayed one.
TEST(P2PLegacyStream, ChallengeStoreThatCannotBeTrustedRefuses) {
  const std::string folder = testing_support::MakeTestFolder("guard") + "/p2p";
  const std::string file = folder + "/accepted";
  struct Case {
    const char* what;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      {"readable by others", [&] { Write(file, std::string(32, 'x'), 0644); }},
      {"a link", [&] {
         Write(folder + "/real", std::string(32, 'x'), 0600);
         ASSERT_EQ(::symlink((folder + "/real").c_str(), file.c_str()), 0);
       }},
      {"over 1 MiB", [&] { Write(file, std::string((1 << 20) + 32, 'x'), 0600); }},
      {"its lock a link", [&] {
         Write(folder + "/real.lock", "", 0600);
         ASSERT_EQ(::symlink((folder + "/real.lock").c_str(), (file + ".lock").c_str()), 0);
       }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
  };
  uint8_t challenge[32];
  std::memset(challenge, 'c', 32);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FreshPrivateFolder(folder);
    k.prepare();
    TLogCatcher log;
    TP2PChallengeCache guard(file);
    bool accepted = true;
    EXPECT_TRUE(ReturnsInTime([&] { accepted = guard.Accept(challenge); }, [&] { OpenForWriting(file); }));
    EXPECT_FALSE(accepted);
    EXPECT_TRUE(log.Contains("P2P: the store of accepted challenges cannot be used")) << log.All();
  }
  // A sound store accepts the challenge once.
  std::filesystem::remove_all(folder);
  TP2PChallengeCache guard(file);
  EXPECT_TRUE(guard.Accept(challenge));
  EXPECT_FALSE(TP2PChallengeCache(file).Accept(challenge));
}

}  // namespace
}  // namespace olvarn
