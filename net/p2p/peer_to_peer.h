// The peer-to-peer node: long-lived, encrypted, bidirectional packet streams
// between programs, by machine name. The node shares the HTTP server's port
// (a connection whose first bytes are "VYX-P2P" is handed over to it) and
// opens outgoing connections itself. Every connection runs on a thread of its
// own; every unit of traffic is a TP2PPacketObject that executes on arrival.
//
// Stream, each direction: "VYX-P2P" once, then frames of a little-endian
// int32 length and that many payload bytes. Payload, from the wire inwards:
// protection (scrambled form before the cipher exists, AES + 16-byte tag
// after), tagged compression (RAW/RW1/UCL/SLZ), binary filer record
// ("ClassName" then the packet's fields).
//
// Writing a packet class of one's own: derive from TP2PPacketObject, declare
// OLVARN_CLASS, write the fields after calling the base WriteToFiler/
// ReadFromFiler, override Execute, and register the class (RegisterClass or
// OLVARN_IMPLEMENT_CLASS) in the process that must receive it. The dispatcher
// frees the packet after Execute returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/persistent.h"
#include "core/types.h"
#include "net/http_server.h"

namespace olvarn {

class TPeerToPeer;
class TP2PConnectionThread;
class TP2PAES;
class TP2PLegacyCipher;
class TPOLegacyIdentification;
struct TP2PLegacyFrame;
class TVirtualWriter;
class TVirtualReader;

enum class TP2PEncryptionMode : uint8_t { emECC_AES, emXorShift };
enum class TP2PCompression : uint8_t { p2pcFast, p2pcHigh, p2pcSynLZ, p2pcNone };

// The tagged compression format used for a packet compression.
int P2PCompressionFormat(TP2PCompression c);

constexpr char kP2PSignature[] = "VYX-P2P";
constexpr int32_t kP2PMaxFrameLength = 0x18800000;
// Before the peer is identified a frame may be at most this long: an
// identification is a few hundred bytes.
constexpr int32_t kP2PMaxFirstFrameLength = 0x10000;
// What the record of a frame may decompress to before the peer is identified.
constexpr size_t kP2PMaxFirstRecordLength = 4 * size_t(kP2PMaxFirstFrameLength);

// Takes the next frame of the input at offset: a signature standing at the
// frame boundary is dropped; false (offset past any signature) while the
// frame is incomplete. A length above maxLength, or negative, raises "Input
// packet is too long." as soon as it is read.
bool P2PTakeFrame(const RawByteString& input, size_t& offset, int32_t maxLength, RawByteString& frame);

// A class record that is not put in the class registry: such packets are only
// received by a program that registers them.
#define P2P_CLASS_UNREGISTERED(Type, Parent)                                                   \
  const ::olvarn::TClassInfo& Type::StaticClass() {                                            \
    static const ::olvarn::TClassInfo info{u"" #Type, &Parent::StaticClass(),                  \
                                           ::olvarn::detail::FactoryOf<Type>(), nullptr};      \
    return info;                                                                               \
  }

// Milliseconds this process spent serialising and compressing packets, and
// protecting and unprotecting payloads.
double P2PSerializeMilliseconds();
double P2PCryptMilliseconds();

// ---- packets -----------------------------------------------------------------

class TP2PPacketObject : public TLoadSaveAble {
  OLVARN_CLASS(TP2PPacketObject)
 public:
  TP2PPacketObject() = default;
  ~TP2PPacketObject() override = default;

  // The connection the packet is sent on, or arrived on.
  TP2PConnectionThread* Connection() const { return FConnection; }
  void SetConnection(TP2PConnectionThread* c) { FConnection = c; }
  TP2PCompression Compression() const { return FCompression; }
  void SetCompression(TP2PCompression c) { FCompression = c; }
  // Queue without waking the connection thread.
  bool DelayedSend() const { return FDelayedSend; }
  void SetDelayedSend(bool v) { FDelayedSend = v; }
  // Execute on the main thread (PostToMainThread) instead of the connection's.
  bool SynchronizeExecution() const { return FSynchronizeExecution; }
  void SetSynchronizeExecution(bool v) { FSynchronizeExecution = v; }
  bool SenderSynchronizeExecution() const { return FSenderSynchronizeExecution; }

  // Version 0, "Synchronize".
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;
  // Runs when the packet arrives; the dispatcher frees the packet afterwards.
  virtual void Execute() {}
  // Sends a packet on the connection this one came on; false without one.
  bool SendBack(TP2PPacketObject& packet);

  // The serialised, compressed form of the packet (what Send queues).
  RawByteString Serialize() const;
  // The class name the packet travels under.
  virtual RawByteString WireClassName() const { return ClassNameUTF8(); }

 protected:
  TP2PConnectionThread* FConnection = nullptr;
  TP2PCompression FCompression = TP2PCompression::p2pcFast;
  bool FDelayedSend = false;
  bool FSynchronizeExecution = true;
  bool FSenderSynchronizeExecution = false;
};

// Creates the packet a serialised payload holds and reads it; nullptr (and
// "Unknown packet class" logged) for a class that is not registered. Raises
// for a registered class that is no packet, for a record that does not read,
// and EDecompressionLimit for a record that would decompress to more than
// maxRecordLength bytes. The fuzz target and the connection thread both come
// through here.
std::unique_ptr<TP2PPacketObject> ReadP2PPacket(const RawByteString& payload,
                                                TP2PConnectionThread* connection = nullptr,
                                                size_t maxRecordLength = size_t(kP2PMaxFrameLength));

class TPOIdentification : public TP2PPacketObject {
  OLVARN_CLASS(TPOIdentification)
 public:
  TPOIdentification() { FSynchronizeExecution = false; }
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;
  void Execute() override;
  RawByteString MachineName, Capabilities = ",ADV,SLZ,", PubKey, Nonce;
  int64_t Port = 0;
};

class TPOPing : public TP2PPacketObject {
  OLVARN_CLASS(TPOPing)
 public:
  TPOPing() { FSynchronizeExecution = false; }
  void Execute() override;
};
class TPOPong : public TP2PPacketObject {
  OLVARN_CLASS(TPOPong)
 public:
  TPOPong() { FSynchronizeExecution = false; }
  void Execute() override;
};
class TPOBeep : public TP2PPacketObject {
  OLVARN_CLASS(TPOBeep)
 public:
  TPOBeep() { FSynchronizeExecution = false; }
  void Execute() override;
};
class TPOAdjustMaxPingAge : public TP2PPacketObject {
  OLVARN_CLASS(TPOAdjustMaxPingAge)
 public:
  TPOAdjustMaxPingAge() { FSynchronizeExecution = false; }
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;
  void Execute() override;
  double TimeInSec = 0;
};

// A message shown on the receiving machine. Not registered by default: a
// program that wants to receive it calls RegisterP2PDialogPackets.
class TPOInformationDlg : public TP2PPacketObject {
  OLVARN_CLASS(TPOInformationDlg)
 public:
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;
  void Execute() override;
  RawByteString Text;  // system code page
};
class TPOBroadcastInformationDlg : public TPOInformationDlg {
  OLVARN_CLASS(TPOBroadcastInformationDlg)
 public:
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;
  void Execute() override;
};
void RegisterP2PDialogPackets();

class TPOInfoRequest : public TP2PPacketObject {
  OLVARN_CLASS(TPOInfoRequest)
 public:
  TPOInfoRequest() { FSynchronizeExecution = false; }
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;
  void Execute() override;
  RawByteString Info;  // "KnownMachines" or "LocalTime"
};
class TPOInfoReply : public TPOInfoRequest {
  OLVARN_CLASS(TPOInfoReply)
 public:
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;
  void Execute() override;
  std::vector<RawByteString> Data;  // UTF-8 lines
};

// ---- connection ----------------------------------------------------------------

enum TP2PConnectionStatus : uint8_t {
  csIdentificationSent = 1,
  csIdentificationReceived = 2,
  csServerSide = 4,
  csCloseASAP = 8,
};

using TP2PConnectionNotify = std::function<void(TP2PConnectionThread& connection)>;
// An idle callback: called on the connection thread when fewer than two
// packets wait to be sent; true when it did something.
using TP2PThreadIdleEvent = std::function<bool(TP2PConnectionThread& connection)>;

class TP2PConnectionThread {
 public:
  // Created suspended: Connect (outgoing) or the node's take-over (incoming),
  // then Start. A started connection is never deleted by its user: Terminate
  // it; the node frees it once its thread has ended and every destroy
  // notification has run.
  TP2PConnectionThread();
  virtual ~TP2PConnectionThread();
  TP2PConnectionThread(const TP2PConnectionThread&) = delete;
  TP2PConnectionThread& operator=(const TP2PConnectionThread&) = delete;

  // Opens the outgoing TCP connection (address "ip[:port]") and queues the
  // identification; false when the connection could not be started.
  bool Connect(TPeerToPeer* node, const String& remoteAddress, const RawByteString& connectionKey);
  void Start();
  bool Started() const { return FStarted; }

  // Serialises and compresses on the caller's thread, queues, and wakes the
  // connection thread unless the packet asks DelayedSend. False, nothing
  // queued, when the connection has no node, is terminated or has no socket.
  bool Send(TP2PPacketObject& packet);
  bool Send(std::unique_ptr<TP2PPacketObject> packet);
  // Queues an already serialised packet (Serialize()).
  bool SendSerialized(RawByteString data, bool delayed = false);

  void Terminate();
  bool Terminated() const { return FTerminated; }
  void SignalEvent();
  // Ends the connection as soon as nothing is left to send.
  void CloseASAP();
  // Skips the short idle spins once.
  void Doze() { FDoze = true; }

  String RemoteIP() const;
  String RemoteIPPort() const;
  void Ping();
  double LastPingAge() const;
  int64_t LastPingLatency() const { return FLastPingLatency; }
  float MaxPingAge() const { return FMaxPingAge; }
  // Stores the value and tells the peer, so both ends ping at the same pace.
  void SetMaxPingAge(float seconds);
  bool SilentTimeOut() const { return FSilentTimeOut; }
  void SetSilentTimeOut(bool v) { FSilentTimeOut = v; }

  // Called, last registered first, once the connection has ended (on its
  // thread). The owner pointer identifies the entries to remove.
  void DestroyNotification(const void* owner, TP2PConnectionNotify callback);
  void RemoveDestroyNotification(const void* owner);
  void RegisterIdleEvent(const void* owner, TP2PThreadIdleEvent callback);
  void UnRegisterIdleEvent(const void* owner);
  bool ExecuteIdleEvents();

  bool IdentificationReceived() const { return (FStatus & csIdentificationReceived) != 0; }
  uint8_t Status() const { return FStatus; }
  bool ServerSide() const { return (FStatus & csServerSide) != 0; }
  void UserEnterLock() { FUserLock.lock(); }
  void UserLeaveLock() { FUserLock.unlock(); }
  // Runs the call on the main thread and waits for it (gives up when the
  // connection is terminated meanwhile).
  void DoSynchronize(const std::function<void()>& call);

  // Waits until the peer has identified itself (true) or the connection ended
  // or the time ran out (false).
  bool WaitIdentified(uint32_t timeoutMs);
  // The check of the peer's static key hash at its identification: an empty
  // text accepts the peer, any other refuses it with that reason
  // (RefusalReason), before any queued packet leaves. An older peer has no
  // key: its check is called with an empty hash. Set it before Start.
  using TPeerKeyCheck = std::function<String(const String& keyHash)>;
  void SetPeerKeyCheck(TPeerKeyCheck check) { FPeerKeyCheck = std::move(check); }
  // Key pinning on the connecting side: a peer whose static key hash
  // differs is refused (a check as above). With a key check, nothing but
  // this side's identification leaves before the peer has passed it, in
  // either encryption mode.
  void SetExpectedPeerKeyHash(const String& hash);
  // Refuses the peer: nothing queued leaves, nothing more can be sent, the
  // connection ends, and RefusalReason() tells why.
  void RefusePeer(const String& reason = {});
  // Why the peer was refused; empty otherwise.
  String RefusalReason() const;
  // True once every payload leaves in the AES form (never in emXorShift).
  bool Encrypted() const;

  TPeerToPeer* PeerToPeer() const { return FPeerToPeer; }
  TDateTime AutoPurgeTime() const { return FAutoPurgeTime; }
  void SetAutoPurgeTime(TDateTime t) { FAutoPurgeTime = t; }
  const RawByteString& ConnectionID() const { return FConnectionID; }
  String RemotePubKeyHash() const;
  TP2PEncryptionMode EncryptionMode() const { return FEncryptionMode; }
  void SetEncryptionMode(TP2PEncryptionMode m) { FEncryptionMode = m; }
  String ConnectedToMachineName() const;
  void SetConnectedToMachineName(const String& name);
  String RemoteVersionCapabilities() const;
  bool InitiatedLocally() const { return FInitiatedLocally; }
  TDateTime CreationTimeStamp() const { return FCreationTimeStamp; }
  TDateTime LastOutputTimeStamp() const { return FLastOutputTimeStamp; }
  TDateTime LastInputTimeStamp() const { return FLastInputTimeStamp; }
  int64_t TotalBytesReceived() const { return FTotalBytesReceived; }
  int64_t TotalBytesSent() const { return FTotalBytesSent; }
  int64_t Tag = 0;
  // Not owned: whoever sets it frees it (usually from a destroy notification).
  TObject* TagObject = nullptr;
  const RawByteString& ConnectionKey() const { return FRawKey; }
  void SetConnectionKey(const RawByteString& key) { FRawKey = key; }
  // The older stream (header lines, keyed-hash identification, AES-CBC under
  // the connection key) of peers of the earlier builds. Set before Connect;
  // an accepting connection takes the form its peer speaks when its node
  // allows the older one.
  bool LegacyStream() const { return FLegacyStream; }
  void SetLegacyStream(bool v) { FLegacyStream = v; }

 private:
  friend class TPeerToPeer;
  friend class TPOIdentification;
  friend class TPOPong;
  friend class TPOAdjustMaxPingAge;
  friend class TPOLegacyIdentification;
  friend class TPOKeyChange;
  friend struct TP2PConnectionAccess;

  void Execute();
  void Cleanup();
  bool ProcessInput();
  bool BuildBatch();
  void HandleFrame(const RawByteString& frame);
  // What the record of the next frame may decompress to.
  size_t RecordLimit() const;
  void IdentificationArrived(TPOIdentification& packet);
  // "P2P-" and the peer's name, for debuggers, once its identification is read.
  void NameThreadAfterPeer();
  void PeerIdentified(const String& peerAddress, const RawByteString& machineName, const RawByteString& capabilities);
  bool SendLegacy(TP2PPacketObject& packet);
  bool ProcessLegacyInput();
  void HandleLegacyFrame(const TP2PLegacyFrame& frame);
  void LegacyIdentificationArrived(TPOLegacyIdentification& packet);
  void LegacyKeyChange(const RawByteString& key);
  void StartLegacyCiphers();
  void SendAcceptingIdentification();
  void SetupCipher();
  void WaitOnSocket(int timeoutMs);

  std::atomic<bool> FInitiatedLocally{false}, FDoze{false}, FTerminated{false}, FStarted{false};
  std::atomic<bool> FFinished{false};
  std::mutex FNotificationCS, FEventsCS, FSendCS, FStateCS;
  std::recursive_mutex FUserLock;
  std::condition_variable FStateChanged;
  std::vector<std::pair<const void*, TP2PConnectionNotify>> FComponentsToNotify;
  std::vector<std::pair<const void*, TP2PThreadIdleEvent>> FIdleEvents;
  int64_t FIdleEventsChanges = 0;
  std::atomic<int> FSocket{-1};
  int FWakeFd = -1;
  RawByteString FInputBuffer;
  size_t FInputOffset = 0;
  RawByteString FConnectedToMachineNameUTF8;
  std::atomic<TDateTime> FAutoPurgeTime{0};
  String FRemoteAddr;
  std::atomic<int32_t> FRemotePort{0};
  RawByteString FRemoteVersionCapabilities;
  std::atomic<uint8_t> FStatus{0};
  TPeerToPeer* FPeerToPeer = nullptr;
  std::vector<RawByteString> FPacketsToSend;  // serialised, not yet protected
  RawByteString FBatch;
  size_t FBatchOffset = 0;
  TDateTime FCreationTimeStamp = 0;
  std::atomic<TDateTime> FLastOutputTimeStamp{0};
  TDateTime FLastInputTimeStamp = 0;
  std::atomic<int64_t> FLastPingTimeStamp{0}, FLastPingLatency{0};
  std::atomic<float> FMaxPingAge{15};
  bool FSilentTimeOut = false;
  std::atomic<int64_t> FTotalBytesReceived{0}, FTotalBytesSent{0};
  RawByteString FConnectionID;
  RawByteString FConnectionNonce;
  RawByteString FRawKey;
  RawByteString FRemotePubKey, FSharedSecret;
  String FRemotePubKeyHash, FRefusalReason;
  TPeerKeyCheck FPeerKeyCheck;
  std::atomic<bool> FRefused{false};
  std::unique_ptr<TP2PAES> FCypherAES;
  TP2PEncryptionMode FEncryptionMode = TP2PEncryptionMode::emECC_AES;
  std::atomic<bool> FLegacyStream{false};
  bool FFormPending = false;  // accepting side: the peer's stream form not known yet
  std::unique_ptr<TP2PLegacyCipher> FLegacySendCipher, FLegacyReceiveCipher;
  int64_t FLegacyNumber = 0;
  size_t FLegacyEarlyFrames = 0;  // queued frames that may leave before the peer is identified
  uint64_t FLoopStartTicks = 0, FCreationTicks = 0;
  std::thread FThread;
};

// ---- node ------------------------------------------------------------------------

class TPeerToPeer : public THTTPServerProtocol {
 public:
  TPeerToPeer();
  ~TPeerToPeer() override;
  TPeerToPeer(const TPeerToPeer&) = delete;
  TPeerToPeer& operator=(const TPeerToPeer&) = delete;

  // The component name FindPeerToPeer looks for.
  String Name;

  // Active: settings "ConnectionKey" and "Encryption" of section "P2P" read,
  // purge timer running, connections allowed. Inactive: every connection
  // closed.
  bool Active() const { return FActive; }
  void SetActive(bool value);
  String MachineName() const;
  void SetMachineName(const String& value);
  RawByteString MachineNameA() const;
  // Lines name=address consulted after the known machines.
  void SetMainServers(const std::vector<String>& lines);
  std::vector<String> MainServers() const;
  // Key pinning on the accepting side: when not empty, a peer whose static
  // key hash is not listed is refused. Peers' known-machines replies are
  // merged only from main-server connections.
  void SetAllowedKeyHashes(const std::vector<String>& hashes);
  bool KeyHashAllowed(const String& hash) const;
  void AddMainServerConnection(TP2PConnectionThread* connection);

  std::function<void(TPeerToPeer& sender)> OnConnectionsChanged;  // main thread
  std::function<void(TPeerToPeer& sender, TP2PConnectionThread& connection)> OnConnectionClosed;

  RawByteString ConnectionKey() const;
  TP2PEncryptionMode EncryptionMode() const { return FEncryptionMode; }
  // Whether new connections speak the older stream (outgoing) and may take it
  // from a peer (incoming). Off by default: that form proves a shared key
  // only and has no message tags.
  bool LegacyStream() const { return FLegacyStream; }
  void SetLegacyStream(bool v) { FLegacyStream = v; }
  // The listening port of the attached HTTP server, 0 without one.
  int32_t ServerPort() const;

  // The most bytes the record of an identified peer's frame may decompress
  // to; a frame past it ends the connection. Before the identification the
  // limit is kP2PMaxFirstRecordLength.
  size_t MaxRecordLength = size_t(kP2PMaxFrameLength);
  // The most connections the node serves that the HTTP server handed over
  // (identified or not), in all and from one address; one more is closed at
  // once. 0 or less: no limit.
  int32_t MaxConn = 1000;
  int32_t MaxConnPerIP = 64;

  void CloseAllConnections();
  void ResetKnownMachines();
  String ResolveMachineAddress(const String& name, bool refresh);
  void SetKnownMachine(const String& address, const String& name);
  void MergeKnownMachines(const std::vector<String>& lines);
  std::vector<String> KnownMachines() const;
  std::vector<String> ConnectedMachineNames();
  void RequestKnownMachines();
  void SetMachineLocalTime(const String& name, const String& text);
  std::vector<String> MachineLocalTimes() const;
  std::vector<String> GetInfo(const String& info);

  // Only when Active; nullptr (and logged) otherwise.
  TP2PConnectionThread* CreateNewConnection(TP2PEncryptionMode mode);
  TP2PConnectionThread* ConnectToMachine(const String& name, bool start, TP2PEncryptionMode mode,
                                         const RawByteString& connectionKey);
  TP2PConnectionThread* FindConnectionByMachineName(const String& name);
  TP2PConnectionThread* FindConnectionByAddress(const String& ipPort);
  // Every live connection (the pointers stay valid until the connection ends;
  // use destroy notifications to learn when).
  std::vector<TP2PConnectionThread*> Connections();
  size_t ConnectionCount();
  // Terminates every connection whose AutoPurgeTime has passed (run by the
  // purge timer every 10 s).
  void PurgeConnections();

  void TakeOverConnection(const RawByteString& data, THTTPConnectionThread& connection,
                          const String& remoteAddress) override;

 private:
  friend class TP2PConnectionThread;
  friend class TPOIdentification;
  friend class TPOInfoReply;
  friend struct TP2PConnectionAccess;
  void StartNode();
  void DoConnectionClosed(TP2PConnectionThread& connection);
  void ConnectionFinished(TP2PConnectionThread* connection);
  void ReapFinished();
  void PurgeLoop();
  void AddConnection(TP2PConnectionThread* c);
  bool IsMainServerConnection(TP2PConnectionThread* c);
  String LookupKnown(const String& lower) const;
  // Why a connection the HTTP server hands over is refused (the limits),
  // empty when it is taken.
  String AcceptedConnectionRefusal(const String& remoteAddress);

  std::atomic<bool> FActive{false};
  mutable std::mutex FNameLock, FKnownLock, FInfoLock, FListLock, FKeyLock;
  String FMachineName;
  std::vector<String> FMainServers, FKnownMachines, FMachineLocalTimes, FAllowedKeyHashes;
  std::atomic<TDateTime> FKnownMachinesChanged{0};
  std::vector<TP2PConnectionThread*> FConnections, FMainServerConnections, FFinished;
  int32_t FRunning = 0;  // started threads that have not finished yet
  std::condition_variable FListChanged;
  RawByteString FConnectionKey;
  TP2PEncryptionMode FEncryptionMode = TP2PEncryptionMode::emECC_AES;
  std::atomic<bool> FLegacyStream{false};
  std::thread FPurgeThread;
  std::mutex FPurgeLock;
  std::condition_variable FPurgeWake;
  bool FPurgeStop = false;
};

// The check of a key pinned by the caller (SetExpectedPeerKeyHash): another
// key, or none, is refused with a text that names both.
TP2PConnectionThread::TPeerKeyCheck P2PPinnedKeyCheck(const String& hash);

// The node of that Name, or the first node when the name is empty, or nullptr.
TPeerToPeer* FindPeerToPeer(const String& name = {});

// Advertisers: when a peer announcing ",ADV," is identified, every
// advertiser may create a packet that is sent to it (nullptr: nothing).
using TP2PAdvertiser = std::function<std::unique_ptr<TP2PPacketObject>(TP2PConnectionThread& connection)>;
void RegisterP2PAdvertiser(const void* owner, TP2PAdvertiser advertiser);
void UnregisterP2PAdvertiser(const void* owner);

// Base-32 text of a number (digits then "A"-"V", "-" before a negative one).
RawByteString P2PBase32(int64_t value);

}  // namespace olvarn
