// Raw stream throughput of the encrypted peer-to-peer link (AES form, two
// nodes on loopback) side by side with a TLS 1.3 connection over loopback
// (OpenSSL), in the same run. Both move chunks of 64 KiB of random bytes;
// each iteration moves 4 MiB and waits until the receiver has all of it.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/binary_filer.h"
#include "core/error_log.h"
#include "core/str_utils.h"
#include "net/http_server.h"
#include "net/p2p/peer_to_peer.h"
#include "net/p2p/sha256.h"

namespace olvarn {

// A chunk that only counts its bytes on arrival.
class TPOBenchChunk : public TP2PPacketObject {
  // Compression is set to none, matching the TLS benchmark, which sends the same random bytes
  // without compressing them.
  OLVARN_CLASS(TPOBenchChunk)
 public:
  TPOBenchChunk() {
    FSynchronizeExecution = false;
    FCompression = TP2PCompression::p2pcNone;
  }
  void WriteToFiler(TVirtualWriter& w) const override {
    TP2PPacketObject::WriteToFiler(w);
    w.WriteDataString(u"Data", Data);
  }
  void ReadFromFiler(TVirtualReader& r) override {
    TP2PPacketObject::ReadFromFiler(r);
    Data = r.ReadDataString(u"Data");
  }
  // Adds the payload size to the shared total, then takes the mutex before notifying. A waiter
  // that has checked its predicate but not yet blocked therefore cannot miss the wakeup.
  void Execute() override {
    Received += int64_t(Data.size());
    std::lock_guard lock(M);
    C.notify_all();
  }
  RawByteString Data;
  // Static, so every chunk that arrives adds to one running total. It is never reset, so each
  // iteration waits for a target relative to the current value.
  static inline std::atomic<int64_t> Received{0};
  static inline std::mutex M;
  static inline std::condition_variable C;
};
OLVARN_IMPLEMENT_CLASS(TPOBenchChunk, TP2PPacketObject)

namespace {

constexpr size_t kChunk = 64 * 1024;
// With 64 KiB chunks, each iteration makes 4 MiB / 64 KiB = 64 sends.
constexpr size_t kPerIteration = 4 * 1024 * 1024;

// A peer-to-peer node with its own HTTP server on loopback. Port 0 lets the system choose a free
// port, which ActualPort reports afterwards. The node is attached to the server before the server
// is loaded and the node is activated.
struct TNode {
  std::unique_ptr<THTTPServer> Server;
  std::unique_ptr<TPeerToPeer> Node;
  explicit TNode(const String& name) {
    Server = std::make_unique<THTTPServer>();
    Server->SetBindIP(u"127.0.0.1");
    Server->SetPort(0);
    Server->SetMultiThreaded(true);
    Node = std::make_unique<TPeerToPeer>();
    Node->Name = name;
    Node->SetMachineName(name);
    Node->SetServer(Server.get());
    Server->Loaded();
    Node->SetActive(true);
  }
};

void BM_P2PLinkAES(benchmark::State& state) {
  SuspendLogging();
  TNode a(u"bench-a"), b(u"bench-b");
  // Node a connects to b's chosen port in the ECC_AES encryption mode.
  TP2PConnectionThread* c = a.Node->ConnectToMachine(
      u"127.0.0.1:" + UTF8ToString(std::to_string(b.Server->ActualPort())), true, TP2PEncryptionMode::emECC_AES, {});
  // A null thread or a link that is not identified within the 30000 wait skips the benchmark
  // rather than timing nothing.
  if (!c || !c->WaitIdentified(30000)) {
    state.SkipWithError("no link");
    return;
  }
  TPOBenchChunk chunk;
  chunk.Data = CryptoRandomBytes(int32_t(kChunk));
  // Serialized once, outside the timed loop, so iterations measure only sending and receiving.
  const RawByteString wire = chunk.Serialize();
  for (auto _ : state) {
    // If 8 MiB has already been counted, this iteration waits until 12 MiB.
    const int64_t target = TPOBenchChunk::Received + int64_t(kPerIteration);
    for (size_t sent = 0; sent < kPerIteration; sent += kChunk) c->SendSerialized(wire);
    std::unique_lock lock(TPOBenchChunk::M);
    // The predicate is rechecked on every notify, so wakeups for earlier chunks just go back to
    // waiting.
    TPOBenchChunk::C.wait(lock, [&] { return TPOBenchChunk::Received >= target; });
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPerIteration));
}
// Receiving happens on other threads, so wall time is reported instead of the main thread's CPU
// time.
BENCHMARK(BM_P2PLinkAES)->Unit(benchmark::kMillisecond)->UseRealTime();

// A self-signed P-256 certificate for the TLS server.
struct TCert {
  EVP_PKEY* Key = nullptr;
  X509* Cert = nullptr;
  // Makes a P-256 key and a certificate valid from now for 3600 seconds. Setting the issuer to the
  // subject name makes it self-signed; it is signed with SHA-256.
  TCert() {
    Key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    Cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(Cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(Cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(Cert), 3600);
    X509_set_pubkey(Cert, Key);
    X509_NAME* name = X509_get_subject_name(Cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(Cert, name);
    X509_sign(Cert, Key, EVP_sha256());
  }
  ~TCert() {
    X509_free(Cert);
    EVP_PKEY_free(Key);
  }
};

void BM_TLS13Loopback(benchmark::State& state) {
  TCert cert;
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  // Both sides require at least TLS 1.3, so the handshake cannot settle on an older version.
  SSL_CTX_set_min_proto_version(sctx, TLS1_3_VERSION);
  SSL_CTX_set_min_proto_version(cctx, TLS1_3_VERSION);
  SSL_CTX_use_certificate(sctx, cert.Cert);
  SSL_CTX_use_PrivateKey(sctx, cert.Key);

  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // addr is value-initialized, so sin_port is 0 and the kernel picks the port. getsockname then
  // writes it back into addr for the client's connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(lfd, 1);
  socklen_t len = sizeof addr;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);

  std::atomic<int64_t> received{0};
  std::mutex m;
  std::condition_variable cv;
  // Accepts the single connection and reads until SSL_read returns 0 or less, which happens when
  // the client shuts the link down.
  std::thread server([&] {
    const int fd = ::accept(lfd, nullptr, nullptr);
    const int one = 1;
    // Nagle's algorithm is off on both ends so small TLS records are not held back.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(sctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::vector<char> buf(kChunk);
      for (;;) {
        const int n = SSL_read(ssl, buf.data(), int(buf.size()));
        if (n <= 0) break;
        received += n;
        std::lock_guard lock(m);
        cv.notify_all();
      }
    }
    SSL_free(ssl);
    ::close(fd);
  });

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  SSL* ssl = SSL_new(cctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) {
    state.SkipWithError("no TLS link");
  } else {
    const RawByteString data = CryptoRandomBytes(int32_t(kChunk));
    for (auto _ : state) {
      const int64_t target = received + int64_t(kPerIteration);
      // Each SSL_write sends one whole 64 KiB chunk; 64 of them make up the iteration.
      for (size_t sent = 0; sent < kPerIteration; sent += kChunk) SSL_write(ssl, data.data(), int(data.size()));
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return received >= target; });
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPerIteration));
    SSL_shutdown(ssl);
  }
  // Shutting the socket down makes the server's SSL_read return, so the join that follows does not
  // block forever.
  SSL_free(ssl);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  server.join();
  ::close(lfd);
  SSL_CTX_free(sctx);
  SSL_CTX_free(cctx);
}
BENCHMARK(BM_TLS13Loopback)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace olvarn

BENCHMARK_MAIN();
