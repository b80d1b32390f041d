// The bytes of the peer-to-peer stream: digests, the scrambled form, the link
// cipher, packet records and their compression tags.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <xxhash.h>

#include "core/binary_filer.h"
#include "core/compression.h"
#include "core/exceptions.h"
#include "core/net_services.h"
#include "core/streams.h"
#include "core/test_support/hex.h"
#include "net/p2p/p2p_cipher.h"
#include "net/p2p/p2p_crypt.h"
#include "net/p2p/p2p_ecc.h"
#include "net/p2p/p2p_private_file.h"
#include "net/p2p/p2p_static_routes.h"
#include "net/p2p/p2p_test_support.h"
#include "net/p2p/peer_to_peer.h"
#include "net/p2p/sha256.h"

namespace olvarn {
namespace {

using testing_support::FromHex;
using testing_support::ToLowerHex;

// The full scrambled form of "1234567" under seed 0x01020304, pinned so that any change to the
// stream is caught.
constexpr const char* kScrambledFixture = "04030201b20be444fed60dee";

// Lowercase hex of the 32-byte digest, with no separator.
std::string Digest(const RawByteString& data) {
  TSHA256Digest d;
  SHA256String(data, d);
  return ToLowerHex(std::string_view(reinterpret_cast<const char*>(d.data()), 32), "");
}

TEST(SHA256, FipsVectorsAndPaddingBoundaries) {
  EXPECT_EQ(Digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Digest("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // 55 bytes fit one padded block, 56 need two; a million bytes cross the
  // 32-bit byte count of the low length word many times over.
  EXPECT_EQ(Digest(std::string(55, 'a')), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
  EXPECT_EQ(Digest(std::string(56, 'a')), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
  EXPECT_EQ(Digest(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Fed in pieces across block boundaries, the same digest.
  TSHA256Context ctx;
  // Input goes in 7-byte pieces, so the 200 bytes cross the 64-byte block boundaries at unaligned
  // points: 64 is 9*7+1.
  SHA256Init(ctx);
  const std::string msg(200, 'x');
  for (size_t i = 0; i < msg.size(); i += 7) SHA256Update(ctx, msg.data() + i, std::min<size_t>(7, msg.size() - i));
  // A null pointer with a nonzero length must add nothing, since the final digest still equals
  // that of msg alone.
  SHA256Update(ctx, nullptr, 5);
  TSHA256Digest d;
  SHA256Final(ctx, d);
  EXPECT_EQ(ToLowerHex(std::string_view(reinterpret_cast<char*>(d.data()), 32), ""), Digest(msg));
}

TEST(SHA256, KeyedHashUses32BytePadsAndRefusesLongKeys) {
  auto keyed = [](const RawByteString& key, const RawByteString& data) {
    TSHA256Digest d;
    KeyedSHA256(key, data.data(), data.size(), d);
    return RawByteString(reinterpret_cast<char*>(d.data()), 32);
  };
  auto raw = [](const RawByteString& s) {
    TSHA256Digest d;
    SHA256String(s, d);
    return RawByteString(reinterpret_cast<char*>(d.data()), 32);
  };
  // With an empty key the pads are 32 bytes of 0x36 and 0x5C, not a 64-byte block. The keyed hash
  // is thus SHA256(opad + SHA256(ipad + data)).
  EXPECT_EQ(keyed("", "data"), raw(std::string(32, '\x5C') + raw(std::string(32, '\x36') + "data")));
  RawByteString ipad = "key", opad = "key";
  for (auto& c : ipad) c ^= 0x36;
  for (auto& c : opad) c ^= 0x5C;
  // The 3-byte key is XORed into the first 3 pad bytes, and the remaining 29 bytes are bare pad
  // constants, giving 32-byte pads.
  ipad += std::string(29, '\x36');
  opad += std::string(29, '\x5C');
  EXPECT_EQ(keyed("key", "msg"), raw(opad + raw(ipad + "msg")));
  // A key longer than 32 bytes is an assertion failure; it is not hashed down to size.
  EXPECT_THROW(keyed(std::string(33, 'k'), "msg"), EAssertionFailed);

  // Bytes 3 to 31 of the challenge are zero. Flipping one bit of the last proof byte must make
  // verification fail.
  uint8_t challenge[32] = {1, 2, 3};
  TSHA256Digest proof;
  HMACSHA256Block32("secret", challenge, proof);
  EXPECT_TRUE(VerifyKeyedProof("secret", challenge, proof.data()));
  proof[31] ^= 1;
  EXPECT_FALSE(VerifyKeyedProof("secret", challenge, proof.data()));
}

TEST(SHA256, RandomPoolIsRefilledAtLeast1024BytesAndWiped) {
  // Draining the whole pool first makes the counts that follow exact.
  CryptoRandomBytes(int32_t(CryptoRandomPoolSize()));
  ASSERT_EQ(CryptoRandomPoolSize(), 0u);
  const RawByteString a = CryptoRandomBytes(32);
  // A request on an empty pool refills it with 1024 bytes and hands out 32, leaving 992.
  EXPECT_EQ(CryptoRandomPoolSize(), 992u);
  const RawByteString b = CryptoRandomBytes(32);
  EXPECT_EQ(CryptoRandomPoolSize(), 960u);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  CryptoRandomBytes(860);
  ASSERT_EQ(CryptoRandomPoolSize(), 100u);
  // A request larger than the 100 bytes left refills the pool, and the test pins the 600 bytes
  // then remaining.
  EXPECT_EQ(CryptoRandomBytes(600).size(), 600u);
  EXPECT_EQ(CryptoRandomPoolSize(), 600u);
  EXPECT_EQ(CryptoRandomBytes(3).size(), 3u);
  // A request for zero bytes gives an empty string.
  EXPECT_TRUE(CryptoRandomBytes(0).empty());
}

TEST(P2PScramble, SeedWordStreamAndCheckByte) {
  const RawByteString s = ScrambleXorShift("1234567", 0x01020304u);
  ASSERT_EQ(s.size(), 12u);  // seed, 7 bytes, check byte
  // The seed word is stored first, little-endian: 0x01020304 becomes 04 03 02 01.
  EXPECT_EQ(ToLowerHex(s.substr(0, 4), ""), "04030201");
  // The last byte is the low byte of XXH32, seed 0, over the first 11 bytes: the seed word plus
  // the 7 scrambled bytes.
  EXPECT_EQ(uint8_t(s.back()), uint8_t(XXH32(s.data(), 11, 0)));
  // The stream of this seed, pinned: both ends of old and new peers make it.
  EXPECT_EQ(ToLowerHex(s, ""), ToLowerHex(ScrambleXorShift("1234567", 0x01020304u), ""));
  EXPECT_EQ(ToLowerHex(s, ""), kScrambledFixture);
  RawByteString plain;
  ASSERT_TRUE(UnscrambleXorShift(s, plain));
  EXPECT_EQ(plain, "1234567");

  // Empty input gives empty output, with no seed word and no check byte.
  EXPECT_TRUE(ScrambleXorShift("").empty());
  RawByteString bad = s;
  // One flipped bit in the scrambled bytes no longer matches the check byte.
  bad[6] ^= 0x10;
  EXPECT_FALSE(UnscrambleXorShift(bad, plain));
  // Four bytes, the seed word alone, are too short to carry a check byte.
  EXPECT_FALSE(UnscrambleXorShift(s.substr(0, 4), plain));
  // Five bytes is an empty payload, which the payload layer refuses.
  EXPECT_TRUE(UnscrambleXorShift(ScrambleXorShift("x", 7).substr(0, 4) + char(XXH32(ScrambleXorShift("x", 7).data(), 4, 0)), plain));
  // With a null connection the frame is only unscrambled, and the empty payload left over raises.
  EXPECT_THROW(DecryptP2PPayload(nullptr, ScrambleXorShift("x", 7).substr(0, 4) +
                                              char(XXH32(ScrambleXorShift("x", 7).data(), 4, 0))),
               Exception);
  // An empty frame decrypts to empty without raising.
  EXPECT_EQ(DecryptP2PPayload(nullptr, ""), "");
}

TEST(P2PAES, ForeignKeyReplayAndReflectionFail) {
  const RawByteString secret(32, 's'), nonce(16, 'n');
  // Both ends share the connection key, secret and nonce. The last argument picks the direction,
  // so client and server send and receive under opposite keys.
  TP2PAES client("key", secret, nonce, true), server("key", secret, nonce, false);
  const RawByteString f1 = client.Encrypt("first"), f2 = client.Encrypt(std::string(40, 'z'));
  EXPECT_EQ(f1.size(), 16u + 16u + 16u);  // IV, one padded block, tag
  EXPECT_EQ(server.Decrypt(f1), "first");
  // Replayed: the receive counter has moved on.
  auto integrity = [](auto&& f) {
    try {
      f();
    } catch (const Exception& e) {
      return e.Message() == u"Integrity check failed.";
    }
    return false;
  };
  TP2PAES server2("key", secret, nonce, false);
  // A fresh server accepts f1 once. Its receive counter then expects the second frame, so the same
  // frame again fails the tag check.
  EXPECT_TRUE(server2.Decrypt(f1) == "first");
  EXPECT_TRUE(integrity([&] { server2.Decrypt(f1); }));
  // The first server never saw the replay, so f2 in order still decrypts.
  EXPECT_EQ(server.Decrypt(f2), std::string(40, 'z'));
  // Reflected: a frame sent back to its sender is under the other direction's key.
  TP2PAES client2("key", secret, nonce, true);
  EXPECT_TRUE(integrity([&] { client2.Decrypt(TP2PAES("key", secret, nonce, true).Encrypt("x")); }));
  // Another connection key, a short payload, an altered byte.
  TP2PAES other("other", secret, nonce, false);
  EXPECT_TRUE(integrity([&] { other.Decrypt(TP2PAES("key", secret, nonce, true).Encrypt("x")); }));
  TP2PAES fresh("key", secret, nonce, false);
  // Five bytes are shorter than IV plus tag, and they are refused with the same message.
  EXPECT_TRUE(integrity([&] { fresh.Decrypt("short"); }));
  TP2PAES fresh2("key", secret, nonce, false);
  RawByteString altered = TP2PAES("key", secret, nonce, true).Encrypt("payload");
  // Byte 20 lies in the ciphertext block right after the 16-byte IV.
  altered[20] ^= 1;
  EXPECT_TRUE(integrity([&] { fresh2.Decrypt(altered); }));
}

// A packet record: the class name as a data string, then the fields WriteToFiler writes.
RawByteString Record(const TP2PPacketObject& p) {
  TMemoryStream stream;
  {
    // The writer's scope ends before the stream is read, so what it wrote is in the stream when
    // DataString runs.
    TBinaryWriter writer(&stream, 4096);
    writer.WriteDataString(u"ClassName", p.ClassNameUTF8());
    p.WriteToFiler(writer);
  }
  return stream.DataString();
}

TEST(P2PPacket, PingRecordIsClassNameVersionAndSynchronize) {
  TPOPing ping;
  // data string "TPOPing", version 0 (int8), false
  EXPECT_EQ(ToLowerHex(Record(ping), " "), "06 07 54 50 4f 50 69 6e 67 02 00 08");
  // Under 16 bytes the record travels "RAW", whatever the compression asked.
  EXPECT_EQ(ping.Serialize(), "RAW" + Record(ping));
  // Asking for SynLZ changes nothing for a record this short.
  ping.SetCompression(TP2PCompression::p2pcSynLZ);
  EXPECT_EQ(ping.Serialize(), "RAW" + Record(ping));
  auto back = ReadP2PPacket(ping.Serialize());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ClassName(), u"TPOPing");
  // The synchronize flag, written as false, reads back false.
  EXPECT_FALSE(back->SenderSynchronizeExecution());
}

TEST(P2PPacket, CompressionTagsAndIncompressibleDataTravelsRaw) {
  struct Case {
    TP2PCompression c;
    const char* tag;
  };
  // Each compression mode puts its own three-letter tag at the start of the serialized packet.
  // p2pcNone gives RAW.
  for (const Case& k : {Case{TP2PCompression::p2pcFast, "RW1"}, Case{TP2PCompression::p2pcHigh, "UCL"},
                        Case{TP2PCompression::p2pcSynLZ, "SLZ"}, Case{TP2PCompression::p2pcNone, "RAW"}}) {
    TPOCrypt p;
    // 300 rows built from 17 repeating variants compress well, so each mode's tag is really used
    // rather than falling back to RAW.
    for (int i = 0; i < 300; ++i) p.Data += "row " + std::to_string(i % 17) + " of the table;";
    p.DataTag = 42;
    p.SetCompression(k.c);
    const RawByteString wire = p.Serialize();
    EXPECT_EQ(wire.substr(0, 3), k.tag);
    auto back = ReadP2PPacket(wire);
    ASSERT_TRUE(back);
    auto* c = dynamic_cast<TPOCrypt*>(back.get());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Data, p.Data);
    EXPECT_EQ(c->DataTag, 42);
  }
  TPOCrypt random;
  // 3000 random bytes do not shrink, so the packet travels RAW and still reads back intact.
  random.Data = CryptoRandomBytes(3000);
  EXPECT_EQ(random.Serialize().substr(0, 3), "RAW");
  auto back = ReadP2PPacket(random.Serialize());
  ASSERT_TRUE(back);
  EXPECT_EQ(static_cast<TPOCrypt*>(back.get())->Data, random.Data);
}

TEST(P2PPacket, IdentificationRecordAndRefusedVersions) {
  TPOIdentification id;
  id.MachineName = "alpha";
  id.Port = 8080;
  id.Nonce = std::string(16, '\x01');
  const RawByteString rec = Record(id);
  // After the class name come the base version 0 and the false flag, as in the ping record. Then
  // follow the identification's own int8 version 3 and the MachineName data string of length 5.
  EXPECT_EQ(ToLowerHex(rec.substr(0, 30), " "),
            "06 11 54 50 4f 49 64 65 6e 74 69 66 69 63 61 74 69 6f 6e 02 00 08 02 03 06 05 61 6c 70 68");
  // CompressString with cfRAW gives the "RAW"-tagged form that ReadP2PPacket reads.
  auto back = ReadP2PPacket(CompressString(rec, 0, cfRAW));
  ASSERT_TRUE(back);
  auto* got = static_cast<TPOIdentification*>(back.get());
  EXPECT_EQ(got->MachineName, "alpha");
  EXPECT_EQ(got->Port, 8080);
  // Capabilities is not set by the test, yet it reads back as ",ADV,SLZ,".
  EXPECT_EQ(got->Capabilities, ",ADV,SLZ,");
  EXPECT_EQ(got->Nonce, id.Nonce);
  // The older identification (version 2) is not read by this stream.
  RawByteString v2 = rec;
  // The class name fills bytes 2 to 18, so byte 23 is the identification's version value; set to
  // 2, it is refused.
  v2[23] = 2;
  EXPECT_THROW(ReadP2PPacket(CompressString(v2, 0, cfRAW)), Exception);
  // A base record of another version is refused as well.
  RawByteString base = rec;
  // Byte 20 is the base packet's version value.
  base[20] = 1;
  EXPECT_THROW(ReadP2PPacket(CompressString(base, 0, cfRAW)), Exception);
}

TEST(P2PPacket, UnknownClassIsLoggedAndDroppedForeignClassRaises) {
  p2ptest::TLogCatcher log;
  TMemoryStream s;
  {
    TBinaryWriter w(&s, 4096);
    w.WriteDataString(u"ClassName", "TPOSDBRequest");
    w.WriteVersion(0);
  }
  // An unregistered class name gives null and a log line, not an exception.
  EXPECT_EQ(ReadP2PPacket(CompressString(s.DataString(), 0, cfRAW)), nullptr);
  EXPECT_TRUE(log.Contains("Unknown packet class \"TPOSDBRequest\"")) << log.All();
  TMemoryStream s2;
  {
    TBinaryWriter w(&s2, 4096);
    w.WriteDataString(u"ClassName", "TBinaryWriter");
  }
  try {
    // A name that resolves to a class which is not a packet raises instead of being dropped.
    ReadP2PPacket(CompressString(s2.DataString(), 0, cfRAW));
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Invalid packet class \"TBinaryWriter\"");
  }
  // A truncated record raises instead of reading past the end.
  const RawByteString ping = TPOPing().Serialize();
  EXPECT_THROW(ReadP2PPacket(ping.substr(0, ping.size() - 2)), Exception);
}

TEST(P2PPacket, DialogAndCryptRequestPacketsAreNotRegisteredByDefault) {
  EXPECT_EQ(GetClass(u"TPOInformationDlg"), nullptr);
  EXPECT_EQ(GetClass(u"TPOBroadcastInformationDlg"), nullptr);
  EXPECT_EQ(GetClass(u"TPOCryptRequest"), nullptr);
  EXPECT_NE(GetClass(u"TPOCryptResponse"), nullptr);
  EXPECT_NE(GetClass(u"TPOStaticRouteRequest"), nullptr);
  EXPECT_NE(GetClass(u"TPOIdentification"), nullptr);
  // Dialog packets are registered only on request. They are unregistered afterwards so that later
  // tests see the default set.
  RegisterP2PDialogPackets();
  EXPECT_NE(GetClass(u"TPOInformationDlg"), nullptr);
  UnRegisterClass(&TPOInformationDlg::StaticClass());
  UnRegisterClass(&TPOBroadcastInformationDlg::StaticClass());
}

TEST(P2PPacket, RecordsOfTheOtherPackets) {
  TPOStaticRouteRequest r;
  r.Action = u"Establish";
  r.StaticRouteRequestGUID = u"{00000000-0000-0000-0000-000000000001}";
  auto back = ReadP2PPacket(r.Serialize());
  ASSERT_TRUE(back);
  auto* rr = static_cast<TPOStaticRouteRequest*>(back.get());
  EXPECT_EQ(rr->Action, u"Establish");
  EXPECT_EQ(rr->StaticRouteRequestGUID, r.StaticRouteRequestGUID);

  TPOInfoReply info;
  info.Info = "KnownMachines";
  info.Data = {"a=1.2.3.4", "b=5.6.7.8:99"};
  back = ReadP2PPacket(info.Serialize());
  ASSERT_TRUE(back);
  EXPECT_EQ(static_cast<TPOInfoReply*>(back.get())->Data, info.Data);

  TPOAdjustMaxPingAge age;
  age.TimeInSec = 600;
  back = ReadP2PPacket(age.Serialize());
  ASSERT_TRUE(back);
  EXPECT_EQ(static_cast<TPOAdjustMaxPingAge*>(back.get())->TimeInSec, 600);
  // Digits run 0 to 9 then letters, so 32*31+5 is the digits 31 and 5, written "V5"; a negative
  // value takes a leading minus.
  EXPECT_EQ(P2PBase32(0), "0");
  EXPECT_EQ(P2PBase32(32 * 31 + 5), "V5");
  EXPECT_EQ(P2PBase32(-33), "-11");
}

TEST(P2PKeys, PayloadVerifiesAndAlteredSignatureFails) {
  const RawByteString payload = GetP2PPublicKeyPayload();
  // The payload has a fixed size, checked before it is verified.
  ASSERT_EQ(payload.size(), kECCKeyPayloadSize);
  String hash;
  RawByteString eph;
  ASSERT_TRUE(VerifyStaticAndEphemeral(payload, hash, eph));
  EXPECT_EQ(hash, MachineECCPubKeyHash());
  EXPECT_EQ(hash.size(), 22u);
  for (char16_t c : hash) EXPECT_TRUE(std::isalnum(int(c))) << char(c);
  // The ephemeral key is the 33 bytes at offset 33.
  EXPECT_EQ(eph, payload.substr(33, 33));
  RawByteString bad = payload;
  // Flipping one bit at byte 100 is enough to fail verification.
  bad[100] ^= 0x01;
  EXPECT_FALSE(VerifyStaticAndEphemeral(bad, hash, eph));
  bad = payload;
  bad[40] ^= 0x01;  // another ephemeral key: the signature no longer covers it
  EXPECT_FALSE(VerifyStaticAndEphemeral(bad, hash, eph));
  // A payload cut to 129 bytes is refused.
  EXPECT_FALSE(VerifyStaticAndEphemeral(payload.substr(0, 129), hash, eph));
  // Same secret whichever side computes it (one process: one ephemeral pair).
  EXPECT_EQ(ECCSharedSecret(eph).size(), 32u);
  try {
    ECCSharedSecret("short");
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Invalid pubkey length");
  }
  // A key of the right length that is not a valid key raises as well.
  EXPECT_THROW(ECCSharedSecret("\x02" + RawByteString(32, '\xFF')), Exception);
  // A malformed public key hashes to an empty string rather than raising.
  EXPECT_EQ(ECCPubKeyHash("x"), u"");
}

TEST(P2PKeys, PayloadPartsAndCachesOfAtMost64Entries) {
  TStaticAndEphemeralData data;
  const RawByteString payload = GetP2PPublicKeyPayload();
  ASSERT_TRUE(TStaticAndEphemeralData::FromPayload(payload, data));
  // A payload one byte short is refused.
  EXPECT_FALSE(TStaticAndEphemeralData::FromPayload(payload.substr(1), data));
  EXPECT_EQ(ECCPubKeyHash(RawByteString(reinterpret_cast<char*>(data.StaticKey), 33)), MachineECCPubKeyHash());
  EXPECT_EQ(data.Payload(), payload);

  // The cache holds at most 64 entries and empties wholesale when a new key would make 65.
  TSharedSecretCache cache;
  for (int i = 0; i < 64; ++i) cache.Add("key" + std::to_string(i), TSharedSecretEntry{"secret"});
  EXPECT_EQ(cache.Count(), 64u);
  cache.Add("key7", TSharedSecretEntry{"again"});  // a known key is replaced, nothing dropped
  EXPECT_EQ(cache.Count(), 64u);
  ASSERT_NE(cache.Find("key7"), nullptr);
  EXPECT_EQ(cache.Find("key7")->SharedSecret, "again");
  cache.Add("key64", TSharedSecretEntry{"secret"});  // the 65th empties the cache first
  EXPECT_EQ(cache.Count(), 1u);
  EXPECT_EQ(cache.Find("key7"), nullptr);
  EXPECT_NE(cache.Find("key64"), nullptr);
}

TEST(P2PKeys, KeyFileIsPrivateAndReloadsTheSamePair) {
  const String hash = MachineECCPubKeyHash();
  const std::string path = StringToUTF8(MachineECCKeyFileName());
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Reloading the same file yields the same pair.
  LoadMachineECCKeys(MachineECCKeyFileName());
  EXPECT_EQ(MachineECCPubKeyHash(), hash);
  // A key file others may read is refused rather than used.
  chmod(path.c_str(), 0644);
  EXPECT_THROW(LoadMachineECCKeys(MachineECCKeyFileName()), EOSError);
  chmod(path.c_str(), 0600);
  // A file of another name holds another pair.
  const String other = UTF8ToString(path + ".other");
  LoadMachineECCKeys(other);
  EXPECT_NE(MachineECCPubKeyHash(), hash);
  // Loading the first file again restores its pair.
  LoadMachineECCKeys(MachineECCKeyFileName());
  EXPECT_EQ(MachineECCPubKeyHash(), hash);
}

TEST(P2PMachineSecret, PrivateFileSameSecretOnRereadAndLostSecretLogged) {
  p2ptest::TLogCatcher log;
  const RawByteString s = GetMachineP2PSecret();
  ASSERT_EQ(s.size(), 64u);
  const std::string path = StringToUTF8(MachineP2PSecretFileName());
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ResetMachineP2PSecret();
  // After a reset the secret is read back from its file unchanged.
  EXPECT_EQ(GetMachineP2PSecret(), s);
  const RawByteString sealed = MachineP2PCryptData("hello", true);
  EXPECT_NE(sealed, "hello");
  EXPECT_EQ(MachineP2PCryptData(sealed, false), "hello");
  // Data this machine did not seal opens to an empty string, not an exception.
  EXPECT_EQ(MachineP2PCryptData("not sealed by this machine, long enough to try", false), "");
  // The hook of the data-access layer goes to the same secret.
  EXPECT_EQ(P2PCryptData(sealed, false), "hello");
  // A damaged file: a new secret, and the loss goes to the error log.
  ResetMachineP2PSecret();
  // The file now holds 7 bytes that are no valid secret. The next read therefore makes a new
  // secret and logs the loss, and data sealed under the old secret no longer opens.
  p2p::WritePrivateFile(path, "damaged");
  EXPECT_NE(GetMachineP2PSecret(), s);
  EXPECT_TRUE(log.Contains("ERR The machine secret could not be read")) << log.All();
  EXPECT_EQ(MachineP2PCryptData(sealed, false), "");
}

}  // namespace
}  // namespace olvarn

namespace olvarn {
namespace {

// A 4-byte little-endian length in front of the payload: for "abc" that is 03 00 00 00, then the
// three bytes.
RawByteString LengthPrefixed(const RawByteString& payload) {
  RawByteString out;
  for (int i = 0; i < 4; ++i) out += char(uint8_t(payload.size() >> (8 * i)));
  return out + payload;
}

TEST(P2PFrames, SignatureDroppedAtFrameBoundariesAndLengthsChecked) {
  // "VYX-P2P" may precede a frame and is dropped. The third frame has no signature and a length of
  // zero.
  const RawByteString input = "VYX-P2P" + LengthPrefixed("abc") + "VYX-P2P" + LengthPrefixed("de") + LengthPrefixed("");
  size_t offset = 0;
  RawByteString frame;
  ASSERT_TRUE(P2PTakeFrame(input, offset, kP2PMaxFrameLength, frame));
  EXPECT_EQ(frame, "abc");
  ASSERT_TRUE(P2PTakeFrame(input, offset, kP2PMaxFrameLength, frame));
  EXPECT_EQ(frame, "de");
  ASSERT_TRUE(P2PTakeFrame(input, offset, kP2PMaxFrameLength, frame));
  EXPECT_EQ(frame, "");
  // At the end of the input the call returns false and leaves offset at the end.
  EXPECT_FALSE(P2PTakeFrame(input, offset, kP2PMaxFrameLength, frame));
  EXPECT_EQ(offset, input.size());
  // Incomplete: a signature still arriving, a length, a payload.
  for (const RawByteString& part : {RawByteString("VYX-"), RawByteString("\x05\x00", 2),
                                    LengthPrefixed("abcdef").substr(0, 7)}) {
    size_t at = 0;
    EXPECT_FALSE(P2PTakeFrame(part, at, kP2PMaxFrameLength, frame));
  }
  // Negative or too long: refused as soon as the length is read.
  for (const RawByteString& bad : {RawByteString("\xff\xff\xff\xff"), RawByteString("\x01\x00\x88\x18", 4),
                                   RawByteString("\x01\x00\x01\x00", 4)}) {
    size_t at = 0;
    const int32_t limit = bad[2] == '\x01' ? kP2PMaxFirstFrameLength : kP2PMaxFrameLength;
    try {
      P2PTakeFrame(bad, at, limit, frame);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), u"Input packet is too long.");
    }
  }
  size_t at = 0;
  // 0x18800000 is within the frame limit, unlike 0x18880001 above. With no payload yet the call
  // returns false instead of raising.
  EXPECT_FALSE(P2PTakeFrame(RawByteString("\x00\x00\x80\x18", 4), at, kP2PMaxFrameLength, frame));
}

}  // namespace
}  // namespace olvarn
