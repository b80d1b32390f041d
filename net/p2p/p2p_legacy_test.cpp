// The older peer-to-peer stream: frame bytes and reader limits, the
// identification records and their keyed-hash proof, the payload cipher and
// its key change, nodes on loopback; advertisers and time counters.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>

#include "core/binary_filer.h"
#include "core/ciphers.h"
#include "core/exceptions.h"
#include "core/main_thread_queue.h"
#include "core/streams.h"
#include "core/test_support/hex.h"
#include "core/test_support/wait.h"
#include "core/test_support/temp_folder.h"
#include "net/p2p/p2p_legacy_stream.h"
#include "net/p2p/p2p_test_support.h"
#include "net/p2p/peer_to_peer.h"

namespace olvarn {

// Writes the node's connection key field directly, so the tests can give each node a key without
// going through a connection.
struct TP2PConnectionAccess {
  static void SetNodeKey(TPeerToPeer& node, const RawByteString& key) { node.FConnectionKey = key; }
};

namespace {

using p2ptest::TLogCatcher;
using p2ptest::TTestNode;
using testing_support::FromHex;
using testing_support::ToLowerHex;
using testing_support::WaitUntil;

// Lower-case hex bytes separated by spaces, used to compare records byte by byte.
RawByteString Hex(std::string_view bytes) { return ToLowerHex(bytes, " "); }

TEST(P2PLegacyStream, FrameBytesAndIncrementalReading) {
  TPOPing ping;
  TP2PLegacyFrame f{"1", "beta", "alpha", ping.WireClassName(), SerializeP2PLegacyRecord(ping)};
  // No "ClassName" in the record: version 0, Synchronize false, "RAW" tagged.
  EXPECT_EQ(f.Payload, RawByteString("RAW\x02\x00\x08", 6));
  const RawByteString wire = WriteP2PLegacyFrame(f);
  // Signature, length "00000006", CR, the four CR-ended lines, then the 6-byte record.
  static constexpr char kWire[] = "VYX-P2P00000006\r1\rbeta\ralpha\rTPOPing\rRAW\x02\x00\x08";
  EXPECT_EQ(wire, RawByteString(kWire, sizeof kWire - 1));

  // Every cut of two frames in a row reads as the same two frames.
  const RawByteString two = wire + wire;
  // Each cut from 0 to the full length splits the two frames at a different byte; the first drain
  // sees the prefix, the second the whole input.
  for (size_t cut = 0; cut <= two.size(); ++cut) {
    RawByteString input = two.substr(0, cut);
    size_t offset = 0;
    std::vector<TP2PLegacyFrame> got;
    TP2PLegacyFrame g;
    // `offset` persists across both drains, so the second call resumes where the first frame
    // ended.
    auto drain = [&] {
      while (TakeP2PLegacyFrame(input, offset, kP2PMaxFrameLength, g)) got.push_back(g);
    };
    drain();
    input += two.substr(cut);
    drain();
    ASSERT_EQ(got.size(), 2u) << cut;
    for (const auto& x : got) {
      EXPECT_EQ(x.Number, "1");
      EXPECT_EQ(x.Destination, "beta");
      EXPECT_EQ(x.Source, "alpha");
      EXPECT_EQ(x.ClassName, "TPOPing");
      EXPECT_EQ(x.Payload, f.Payload);
    }
    // Both frames consumed means the offset has reached the end of the input exactly.
    EXPECT_EQ(offset, input.size());
  }
  // With no connection and the default limit, the record reads back as a ping.
  auto pkt = ReadP2PLegacyPacket(f.ClassName, f.Payload);
  ASSERT_TRUE(pkt);
  EXPECT_EQ(pkt->ClassName(), u"TPOPing");
}

TEST(P2PLegacyStream, ReaderLimits) {
  struct Case {
    RawByteString input;
    int32_t limit;
    const char16_t* error;
  };
  // In order: a length just above the largest one accepted below; a length one above a 0x10000
  // limit; non-hex digits, which also give the "too long" message; a character other than CR after
  // the length; and text that fails the signature comparison.
  const Case cases[] = {
      {"VYX-P2P18800001\r", kP2PMaxFrameLength, u"Input packet is too long."},
      {"VYX-P2P00010001\r", 0x10000, u"Input packet is too long."},
      {"VYX-P2P0000zz01\r", kP2PMaxFrameLength, u"Input packet is too long."},
      {"VYX-P2P00000001X", kP2PMaxFrameLength, u"Invalid packet header"},
      {"HTTP/1.1 200 OK\r\n", kP2PMaxFrameLength, u"Invalid packet header"},
  };
  for (const auto& c : cases) {
    size_t offset = 0;
    TP2PLegacyFrame f;
    try {
      TakeP2PLegacyFrame(c.input, offset, c.limit, f);
      // Reached only if no exception was raised, which counts as a failure for that input.
      ADD_FAILURE() << c.input;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.error) << c.input;
    }
  }
  // The largest length is accepted (and waited for).
  size_t offset = 0;
  TP2PLegacyFrame f;
  // Length 0x18800000 passes the limit, and the four lines "1", "", "", "X" are complete, but no
  // payload has arrived, so it waits.
  EXPECT_FALSE(TakeP2PLegacyFrame("VYX-P2P18800000\r1\r\r\rX\r", offset, kP2PMaxFrameLength, f));
  // Header lines that never end: refused once more than 512 KiB wait.
  const RawByteString head = "VYX-P2P00000000\r";
  // Exactly kP2PLegacyMaxHeaderBuffer bytes with no CR after the header: still incomplete, because
  // the guard needs more than that count. One more byte raises.
  RawByteString input = head + RawByteString(kP2PLegacyMaxHeaderBuffer - head.size(), 'x');
  offset = 0;
  EXPECT_FALSE(TakeP2PLegacyFrame(input, offset, kP2PMaxFrameLength, f));
  input += 'x';
  EXPECT_THROW(TakeP2PLegacyFrame(input, offset, kP2PMaxFrameLength, f), EP2PBufferOverrun);
}

TEST(P2PLegacyStream, IdentificationRecordsAndKeyedProof) {
  TPOLegacyIdentification id;
  id.MachineName = "alpha";
  id.Port = 8080;
  id.Capabilities.clear();
  // No key and no capabilities select version 0.
  id.Prove({});
  EXPECT_EQ(id.Version, 0);
  // base (version 0, false), version 0, "alpha", 8080 as int16
  EXPECT_EQ(Hex(SerializeP2PLegacyRecord(id).substr(3)), "02 00 08 02 00 06 05 61 6c 70 68 61 03 90 1f");
  id.Capabilities = ",ADV,";
  id.Prove({});
  EXPECT_EQ(id.Version, 1);
  // Version 1 ends with the capabilities string: a length byte of 5 followed by ",ADV,".
  EXPECT_EQ(Hex(SerializeP2PLegacyRecord(id).substr(3)),
            "02 00 08 02 01 06 05 61 6c 70 68 61 03 90 1f 06 05 2c 41 44 56 2c");
  // A peer with no key accepts versions 0 and 1; a node holding a key refuses them.
  EXPECT_TRUE(id.Proves({}));
  EXPECT_FALSE(id.Proves("secret"));

  id.Prove("secret");
  ASSERT_EQ(id.Version, 2);
  const RawByteString record = SerializeP2PLegacyRecord(id);
  // The wire name "TPOIdentification" reads back as the legacy class.
  auto back = ReadP2PLegacyPacket("TPOIdentification", record);
  ASSERT_TRUE(back);
  auto* read = dynamic_cast<TPOLegacyIdentification*>(back.get());
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->MachineName, "alpha");
  EXPECT_EQ(read->Port, 8080);
  EXPECT_EQ(read->Capabilities, ",ADV,");
  EXPECT_EQ(RawByteString(reinterpret_cast<char*>(read->Key1), 32), RawByteString(reinterpret_cast<char*>(id.Key1), 32));
  // The wrong key fails the keyed hash before the challenge cache is reached, so the challenge is
  // not used up and the right key still passes below. With no key, version 2 is refused.
  EXPECT_FALSE(read->Proves("Secret"));
  EXPECT_FALSE(read->Proves({}));
  EXPECT_TRUE(read->Proves("secret"));
  // The same challenge a second time is a replay.
  EXPECT_FALSE(read->Proves("secret"));
  // A fresh challenge is copied in so that the replay cache has not seen it; the refusal then
  // comes only from the changed keyed hash.
  read->Key2[0] ^= 1;
  id.Prove("secret");
  std::memcpy(read->Key1, id.Key1, 32);
  EXPECT_FALSE(read->Proves("secret"));

  // Keys above 32 bytes raise; exactly 32 bytes are accepted and proven.
  EXPECT_THROW(id.Prove(RawByteString(33, 'k')), EAssertionFailed);
  id.Prove(RawByteString(32, 'k'));
  EXPECT_TRUE(id.Proves(RawByteString(32, 'k')));

  // Above version 2 the reader refuses.
  id.Version = 3;
  // ReadFromFiler raises for version 3, and the exception propagates out of ReadP2PLegacyPacket.
  EXPECT_THROW(ReadP2PLegacyPacket("TPOIdentification", SerializeP2PLegacyRecord(id)), Exception);
  // A newer identification's class never reads from the older stream.
  TLogCatcher log;
  // The legacy class is unregistered, so its own name is not found and reads nothing.
  EXPECT_EQ(ReadP2PLegacyPacket("TPOLegacyIdentification", record), nullptr);
  EXPECT_EQ(ReadP2PLegacyPacket("TPONoSuchPacket", record), nullptr);
  EXPECT_TRUE(log.Contains("Unknown packet class \"TPONoSuchPacket\""));
}

// A challenge accepted once stays refused after a restart and in every other
// process of the user, for the last `bound` challenges.
TEST(P2PLegacyStream, AcceptedChallengesOutliveTheProcess) {
  // The file sits in a subfolder of the test folder.
  const std::string file = testing_support::MakeTestFolder("challenges") + "/p2p/accepted";
  uint8_t a[32], b[32], c[32];
  std::memset(a, 'a', 32);
  std::memset(b, 'b', 32);
  std::memset(c, 'c', 32);
  {
    // Bound 2, so the file never holds more than two 64-byte worth of entries, i.e. 64 bytes in
    // all.
    TP2PChallengeCache first(file, 2);
    EXPECT_TRUE(first.Accept(a));
    // The repeat is refused from this instance's memory.
    EXPECT_FALSE(first.Accept(a));
  }
  // Two new instances on one file stand in for a restart and for another process; neither starts
  // with anything in memory.
  TP2PChallengeCache restarted(file, 2), other(file, 2);
  EXPECT_FALSE(restarted.Accept(a));
  EXPECT_TRUE(other.Accept(b));
  // `restarted` has never seen b in memory; the refusal comes from the file that `other` wrote.
  EXPECT_FALSE(restarted.Accept(b));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 64);
  // Bounded: the oldest is forgotten once a third is accepted.
  EXPECT_TRUE(other.Accept(c));
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 64);
  EXPECT_TRUE(TP2PChallengeCache(file, 2).Accept(a));
  // The process's guard keeps its store in the user's configuration folder.
  TPOLegacyIdentification id;
  id.Prove("secret");
  // The challenge is recorded by a separate instance on the same file. The process guard, whose
  // memory lacks it, then refuses it through that file.
  TP2PChallengeCache(P2PLegacyChallengesFileName()).Accept(id.Key1);
  EXPECT_FALSE(id.Proves("secret"));
}

// OpenSSL's own SHA-256, used to check the cipher's key derivation independently.
RawByteString OpenSSLSHA256(const RawByteString& data) {
  unsigned char out[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return RawByteString(reinterpret_cast<char*>(out), n);
}

// Plain OpenSSL CBC decryption with the same fixed IV; on a padding failure it returns empty.
RawByteString OpenSSLDecryptCBC(const RawByteString& key, const RawByteString& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  RawByteString out(in.size() + 16, '\0');
  int len = 0, fin = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), kP2PLegacyIV);
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  const bool ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(ok ? size_t(len + fin) : 0);
  return out;
}

// The number texts "1A", "1B" and "1C" are 42, 43 and 44 in base 32, matching the numbers passed
// to Decrypt.
TEST(P2PLegacyStream, PayloadCipherKeyChangeAndReplay) {
  // Key: SHA-256 of the connection key extended to 256 bytes with its length.
  const RawByteString key = "k3y";
  TP2PLegacyCipher send(key), receive(key);
  const RawByteString record = "RAW some record";
  const RawByteString payload = send.Encrypt("1A", record);
  // 12 random bytes, 4 of CRC and the 15-byte record make 31 bytes, which padding rounds up to one
  // 32-byte payload.
  EXPECT_EQ(payload.size(), 32u);
  // "k3y" has 3 bytes, so it is padded with 253 bytes of 0x03 before hashing.
  const RawByteString plain = OpenSSLDecryptCBC(OpenSSLSHA256(key + RawByteString(253, '\x03')), payload);
  ASSERT_EQ(plain.size(), 16 + record.size());
  const uint32_t crc = CRC32OfString("1A");
  // The CRC sits in plaintext bytes 12 to 15, low byte first.
  EXPECT_EQ(plain.substr(12, 4), RawByteString({char(crc), char(crc >> 8), char(crc >> 16), char(crc >> 24)}));
  EXPECT_EQ(plain.substr(16), record);
  // Twelve random bytes first: the same record never encrypts the same.
  EXPECT_NE(send.Encrypt("1A", record), payload);

  RawByteString out;
  // A CRC mismatch is refused without recording 43, so 42 is still accepted next.
  EXPECT_FALSE(receive.Decrypt("1B", 43, payload, out));  // number text not the one protected
  EXPECT_TRUE(receive.Decrypt("1A", 42, payload, out));
  EXPECT_EQ(out, record);
  // The same number again is not above the last accepted one.
  EXPECT_FALSE(receive.Decrypt("1A", 42, payload, out));  // replay
  EXPECT_TRUE(out.empty());
  // A cipher built from another connection key refuses the payload.
  EXPECT_FALSE(TP2PLegacyCipher("other").Decrypt("1A", 42, payload, out));
  // A payload cut to one block, and an empty one, are refused.
  EXPECT_FALSE(receive.Decrypt("1C", 44, payload.substr(0, 16), out));
  EXPECT_FALSE(receive.Decrypt("1C", 44, {}, out));

  const RawByteString fresh(32, '\x5a');
  send.ChangeKey(fresh);
  const RawByteString after = send.Encrypt("1C", record);
  // The receiver still holds the old key, so the payload under the new key is refused; this does
  // not move its last number.
  EXPECT_FALSE(receive.Decrypt("1C", 44, after, out));
  receive.ChangeKey(fresh);
  EXPECT_TRUE(receive.Decrypt("1C", 44, after, out));
  // After a key change the 32 bytes are the AES key itself, with no SHA-256 applied.
  EXPECT_EQ(OpenSSLDecryptCBC(fresh, after).substr(16), record);
  EXPECT_THROW(send.ChangeKey("short"), Exception);

  int64_t v = 0;
  // Formatting and parsing round-trip; 'W' lies past the last digit 'V', and empty text has no
  // digits.
  ASSERT_TRUE(ParseP2PBase32(P2PBase32(123456789), v));
  EXPECT_EQ(v, 123456789);
  EXPECT_FALSE(ParseP2PBase32("1W", v));
  EXPECT_FALSE(ParseP2PBase32("", v));
}

// ---- nodes ----------------------------------------------------------------------

TP2PConnectionThread* IdentifiedServerSide(TTestNode& n) {
  for (auto* c : n.Node->Connections())
    if (c->ServerSide() && c->IdentificationReceived()) return c;
  return nullptr;
}

// A always speaks the older stream and B does so only when legacyB is set; both keys are written
// straight into the nodes.
struct TLegacyPair {
  TTestNode A{u"alpha"}, B{u"beta"};
  TLegacyPair(const RawByteString& keyA, const RawByteString& keyB, bool legacyB = true) {
    A.Node->SetLegacyStream(true);
    B.Node->SetLegacyStream(legacyB);
    TP2PConnectionAccess::SetNodeKey(*A.Node, keyA);
    TP2PConnectionAccess::SetNodeKey(*B.Node, keyB);
  }
};

TEST(P2PLegacyNode, SameKeyIdentifiesChangesKeyAndCarriesPackets) {
  SetMainThread();
  TLegacyPair p("shared", "shared");
  // Passes true, unlike RefusedPeers, which passes false and calls Start itself after queueing a
  // packet.
  TP2PConnectionThread* c = p.A.Node->ConnectToMachine(p.B.Address(), true, TP2PEncryptionMode::emECC_AES, "shared");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->LegacyStream());
  ASSERT_TRUE(c->WaitIdentified(30000));
  EXPECT_TRUE(c->Encrypted());
  ASSERT_TRUE(WaitUntil([&] { return IdentifiedServerSide(p.B) != nullptr; }));
  TP2PConnectionThread* s = IdentifiedServerSide(p.B);
  EXPECT_TRUE(s->LegacyStream());
  EXPECT_EQ(s->ConnectedToMachineName(), u"alpha");
  // The accepting node learns alpha's address from the identification.
  EXPECT_EQ(p.B.Node->ResolveMachineAddress(u"alpha", false), p.A.Address());
  // After the key change: a request under the new key, its reply under the
  // accepting side's key; a ping and its pong.
  const double crypt = P2PCryptMilliseconds(), serialize = P2PSerializeMilliseconds();
  TPOInfoRequest r;
  r.Info = "LocalTime";
  // The reply fills A's map of machine local times, which shows the answer came back under the
  // other direction's key.
  ASSERT_TRUE(c->Send(r));
  ASSERT_TRUE(WaitUntil([&] { return !p.A.Node->MachineLocalTimes().empty(); }));
  c->Ping();
  ASSERT_TRUE(WaitUntil([&] { return c->LastPingLatency() >= 0; }));
  s->Ping();
  ASSERT_TRUE(WaitUntil([&] { return s->LastPingLatency() >= 0; }));
  EXPECT_GT(P2PCryptMilliseconds(), crypt);
  EXPECT_GT(P2PSerializeMilliseconds(), serialize);
}

// With no key on either side the identification is version 0 or 1 and nothing is encrypted.
TEST(P2PLegacyNode, WithoutKeysThePayloadsTravelClear) {
  SetMainThread();
  TLegacyPair p({}, {});
  TP2PConnectionThread* c = p.A.Node->ConnectToMachine(p.B.Address(), true, TP2PEncryptionMode::emECC_AES, {});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->WaitIdentified(30000));
  EXPECT_FALSE(c->Encrypted());
  c->Ping();
  ASSERT_TRUE(WaitUntil([&] { return c->LastPingLatency() >= 0; }));
}

TEST(P2PLegacyNode, RefusedPeers) {
  SetMainThread();
  struct Case {
    const char* name;
    RawByteString keyA, connectKey, keyB;
    bool legacyB;
  };
  // Mismatched keys, a key on one side only, a node that does not speak the older stream, and a
  // pinned peer key hash that the older stream cannot match.
  const Case cases[] = {
      {"other key", "mine", "mine", "theirs", true},
      {"key against none", "mine", "mine", {}, true},
      {"none against key", {}, {}, "theirs", true},
      {"older peer, newer node only", {}, {}, {}, false},
      {"pinned key", "same", "same", "same", true},
  };
  for (const auto& k : cases) {
    TLegacyPair p(k.keyA, k.keyB, k.legacyB);
    std::atomic<bool> ended{false};
    std::atomic<int64_t> sent{-1};
    // Not started yet, so the large packet below is queued before any handshake.
    TP2PConnectionThread* c = p.A.Node->ConnectToMachine(p.B.Address(), false, TP2PEncryptionMode::emECC_AES, k.connectKey);
    ASSERT_NE(c, nullptr) << k.name;
    // Records the bytes sent at the moment the connection is destroyed, then flags the end.
    c->DestroyNotification(&ended, [&ended, &sent](TP2PConnectionThread& conn) {
      sent = conn.TotalBytesSent();
      ended = true;
    });
    const bool pinned = std::string(k.name) == "pinned key";
    // The expected hash matches no peer key, so the connecting end refuses even though the keys
    // agree.
    if (pinned) c->SetExpectedPeerKeyHash(u"SOMEKEYHASH");
    // Queued before the peer proved anything: it never leaves.
    TPOInfoRequest big;
    // 200000 uncompressed bytes; fewer than 100000 sent in all shows the packet never left.
    big.Info = RawByteString(200000, 'x');
    big.SetCompression(TP2PCompression::p2pcNone);
    ASSERT_TRUE(c->Send(big));
    c->Start();
    // The connection must not identify within 1.5 seconds, and must then end.
    EXPECT_FALSE(c->WaitIdentified(1500)) << k.name;
    ASSERT_TRUE(WaitUntil([&] { return ended.load(); })) << k.name;
    // The pinning end refuses: the other end, which knows the key, may have
    // identified it until the link closes.
    if (!pinned) {
      EXPECT_EQ(IdentifiedServerSide(p.B), nullptr) << k.name;
    }
    EXPECT_GE(sent.load(), 0) << k.name;
    EXPECT_LT(sent.load(), 100000) << k.name;
  }
}

TEST(P2PLegacyNode, AcceptingSideOfAnOlderNodeStillSpeaksTheNewerForm) {
  SetMainThread();
  TTestNode a(u"alpha"), b(u"beta");
  // Only the accepting node is set to the older stream; the connection still uses the newer form
  // and is encrypted.
  b.Node->SetLegacyStream(true);
  TP2PConnectionThread* c = a.Node->ConnectToMachine(b.Address(), true, TP2PEncryptionMode::emECC_AES, {});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->WaitIdentified(30000));
  EXPECT_FALSE(c->LegacyStream());
  EXPECT_TRUE(c->Encrypted());
}

TEST(P2PNodeAdvertisers, EveryAdvertiserSendsToAPeerThatAnnouncesThem) {
  SetMainThread();
  std::atomic<int> called{0};
  int owner = 0;
  // Called once for each end of every connection; only the connecting end gets a request to send.
  RegisterP2PAdvertiser(&owner, [&called](TP2PConnectionThread& c) -> std::unique_ptr<TP2PPacketObject> {
    ++called;
    if (c.ServerSide()) return nullptr;
    auto r = std::make_unique<TPOInfoRequest>();
    r->Info = "LocalTime";
    return r;
  });
  TTestNode a(u"alpha"), b(u"beta");
  TP2PConnectionThread* c = a.Node->ConnectToMachine(b.Address(), true, TP2PEncryptionMode::emECC_AES, {});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->WaitIdentified(30000));
  // Both ends announce ",ADV,"; the connecting end's request is answered.
  ASSERT_TRUE(WaitUntil([&] { return called >= 2 && !a.Node->MachineLocalTimes().empty(); }));
  // Removed before `called` and `owner`, which the callback refers to, go out of scope.
  UnregisterP2PAdvertiser(&owner);
}

}  // namespace
}  // namespace olvarn
