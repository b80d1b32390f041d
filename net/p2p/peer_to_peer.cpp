#include "net/p2p/peer_to_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/app_services.h"
#include "core/app_settings.h"
#include "core/base64.h"
#include "core/binary_filer.h"
#include "core/code_page.h"
#include "core/compression.h"
#include "core/date_time.h"
#include "core/error_log.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/main_thread_queue.h"
#include "core/scope_exit.h"
#include "core/str_utils.h"
#include "core/streams.h"
#include "core/worker_pool.h"
#include "core/x_string_list.h"
#include "net/net_utils.h"
#include "net/p2p/p2p_cipher.h"
#include "net/p2p/p2p_ecc.h"
#include "net/p2p/p2p_legacy_stream.h"
#include "net/p2p/sha256.h"

namespace olvarn {

// Both are called from the node constructor, so these units are set up before any node exists.
void InitP2PCryptUnit();
void InitP2PStaticRoutesUnit();

OLVARN_IMPLEMENT_CLASS(TP2PPacketObject, TLoadSaveAble)
OLVARN_IMPLEMENT_CLASS(TPOIdentification, TP2PPacketObject)
OLVARN_IMPLEMENT_CLASS(TPOPing, TP2PPacketObject)
OLVARN_IMPLEMENT_CLASS(TPOPong, TP2PPacketObject)
OLVARN_IMPLEMENT_CLASS(TPOBeep, TP2PPacketObject)
OLVARN_IMPLEMENT_CLASS(TPOAdjustMaxPingAge, TP2PPacketObject)
OLVARN_IMPLEMENT_CLASS(TPOInfoRequest, TP2PPacketObject)
OLVARN_IMPLEMENT_CLASS(TPOInfoReply, TPOInfoRequest)
P2P_CLASS_UNREGISTERED(TPOInformationDlg, TP2PPacketObject)
P2P_CLASS_UNREGISTERED(TPOBroadcastInformationDlg, TPOInformationDlg)

void RegisterP2PDialogPackets() {
  // ReadP2PPacket accepts a class only if it inherits from TP2PPacketObject and has a Factory; the
  // two dialog packets are made known here rather than by the declarations above.
  RegisterClasses({&TPOInformationDlg::StaticClass(), &TPOBroadcastInformationDlg::StaticClass()});
}

namespace {

// A batch stops taking packets once it has passed this size (131071 bytes), so it can exceed it by
// at most one packet.
constexpr int32_t kBatchLimit = 0x1FFFF;
// Largest number of bytes handed to one send call (512 KiB); an emptied batch buffer whose
// capacity is above this is shrunk when nothing else is queued.
constexpr size_t kSendSlice = 0x80000;
// Size of each recv (128 KiB); consumed input is also only erased from the buffer's front once the
// read offset has passed this.
constexpr size_t kRecvSize = 0x20000;

// The connection whose loop runs on this thread.
thread_local const TP2PConnectionThread* tRunningConnection = nullptr;

// Function-local statics exist on first use, whatever order static initialization takes; NodesLock
// guards every access to Nodes().
std::mutex& NodesLock() {
  static std::mutex m;
  return m;
}
std::vector<TPeerToPeer*>& Nodes() {
  static std::vector<TPeerToPeer*> v;
  return v;
}
// Callbacks queued for the main thread may outlive their node: the node destructor removes itself
// from Nodes() first, so this lookup tells whether the pointer is still valid.
bool NodeAlive(TPeerToPeer* node) {
  std::lock_guard lock(NodesLock());
  return std::find(Nodes().begin(), Nodes().end(), node) != Nodes().end();
}

// Seeded from half the tick count, masked to 16 bits, so connection IDs differ between process
// runs; each connection takes the next value.
std::atomic<uint32_t>& ConnectionCounter() {
  static std::atomic<uint32_t> c{(GetTickCount() >> 1) & 0xFFFF};
  return c;
}

// Little-endian: 0x01020304 appends the bytes 04 03 02 01.
void PutInt32(RawByteString& out, int32_t v) {
  for (int i = 0; i < 4; ++i) out += char(uint8_t(uint32_t(v) >> (8 * i)));
}

// A line without '=' is all name.
String NameOfLine(const String& line) {
  const size_t eq = line.find(u'=');
  return eq == String::npos ? line : line.substr(0, eq);
}

// Sets the line name=value of a list of name=value lines.
void SetLine(std::vector<String>& lines, const String& name, const String& value) {
  for (auto& l : lines)
    if (NameOfLine(l) == name) {
      l = name + u"=" + value;
      return;
    }
  lines.push_back(name + u"=" + value);
}

// Lines without '=' are skipped; an empty result means either no such name or an empty value.
String ValueOf(const std::vector<String>& lines, const String& name) {
  for (auto& l : lines) {
    const size_t eq = l.find(u'=');
    if (eq != String::npos && SameText(StringView(l).substr(0, eq), name)) return l.substr(eq + 1);
  }
  return {};
}

// Running totals in microseconds, reported in milliseconds by P2PSerializeMilliseconds and
// P2PCryptMilliseconds.
std::atomic<int64_t> gSerializeMicros{0}, gCryptMicros{0};

// Adds the time of its life to a counter.
class TTimeSpent {
 public:
  explicit TTimeSpent(std::atomic<int64_t>& counter) : FCounter(counter), FStart(std::chrono::steady_clock::now()) {}
  // steady_clock is used, so changes to the wall clock do not distort the total.
  ~TTimeSpent() {
    FCounter += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - FStart).count();
  }
  // A copy would add the same span twice.
  TTimeSpent(const TTimeSpent&) = delete;
  TTimeSpent& operator=(const TTimeSpent&) = delete;

 private:
  std::atomic<int64_t>& FCounter;
  std::chrono::steady_clock::time_point FStart;
};

std::mutex& AdvertisersLock() {
  static std::mutex m;
  return m;
}
// Keyed by owner pointer so UnregisterP2PAdvertiser can remove every entry of one owner;
// PeerIdentified copies the callbacks out and runs them without the lock.
std::vector<std::pair<const void*, TP2PAdvertiser>>& Advertisers() {
  static std::vector<std::pair<const void*, TP2PAdvertiser>> v;
  return v;
}

// The accepting side learns the peer's stream form from its first bytes: the
// older form has 8 hexadecimal digits and CR after the signature, the newer
// a little-endian length whose high bytes are 0. -1 while unknown.
int LegacyFormOf(const RawByteString& input) {
  // The terminating NUL of kP2PSignature is not part of the signature.
  constexpr size_t sig = sizeof(kP2PSignature) - 1;
  // Needs the signature plus 9 bytes (8 digits and CR) before deciding; with fewer, ProcessInput
  // keeps waiting.
  if (input.size() < sig + 9) return -1;
  // One non-hex byte among the 8 means the newer form: a length byte such as 0x1A is not a
  // hexadecimal digit, while "0000001A" followed by CR gives 1.
  for (size_t i = sig; i < sig + 8; ++i)
    if (!std::isxdigit(uint8_t(input[i]))) return 0;
  return input[sig + 8] == '\r' ? 1 : 0;
}

// Connection threads run at the highest priority an ordinary thread can
// have: nice -20, which needs the right to raise priorities (CAP_SYS_NICE).
// A refused raise is logged once per process and the thread goes on as it is.
constexpr int kConnectionThreadNice = -20;
void RaiseConnectionThreadPriority() {
  // setpriority with PRIO_PROCESS and a thread ID changes that one thread on Linux, so the kernel
  // thread ID is needed, not the process ID.
  const pid_t tid = pid_t(::syscall(SYS_gettid));
  if (::setpriority(PRIO_PROCESS, id_t(tid), kConnectionThreadNice) == 0) return;
  const int code = errno;
  // exchange returns the old value, so only the first failure in the process is logged.
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true))
    LogMessageFmt(u"TP2PConnectionThread: the priority of the connection threads cannot be raised (nice %d, error %d)",
                  {kConnectionThreadNice, code});
}

// The callback runs on the main thread; NodeAlive is checked there because the node may have been
// destroyed between posting and running.
void NotifyConnectionsChanged(TPeerToPeer* node) {
  if (!node->OnConnectionsChanged) return;
  PostToMainThread([node] {
    if (NodeAlive(node) && node->OnConnectionsChanged) node->OnConnectionsChanged(*node);
  });
}

}  // namespace

// Maps the packet's compression choice to the format CompressString takes.
int P2PCompressionFormat(TP2PCompression c) {
  switch (c) {
    case TP2PCompression::p2pcFast: return cfRW1;
    case TP2PCompression::p2pcHigh: return cfUCL3;
    case TP2PCompression::p2pcSynLZ: return cfSynLZ;
    case TP2PCompression::p2pcNone: return cfRAW;
  }
  // Reached only for a value outside the enumerators.
  return cfRAW;
}

double P2PSerializeMilliseconds() { return double(gSerializeMicros.load()) / 1000.0; }
double P2PCryptMilliseconds() { return double(gCryptMicros.load()) / 1000.0; }

void RegisterP2PAdvertiser(const void* owner, TP2PAdvertiser advertiser) {
  std::lock_guard lock(AdvertisersLock());
  Advertisers().emplace_back(owner, std::move(advertiser));
}

void UnregisterP2PAdvertiser(const void* owner) {
  std::lock_guard lock(AdvertisersLock());
  std::erase_if(Advertisers(), [owner](const auto& e) { return e.first == owner; });
}

// Digits 0-9 then A-V, most significant first; 100 = 3*32+4 gives "34", -33 gives "-11".
RawByteString P2PBase32(int64_t value) {
  static constexpr char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  const bool negative = value < 0;
  // Negating in unsigned arithmetic keeps INT64_MIN from overflowing.
  uint64_t v = negative ? uint64_t(0) - uint64_t(value) : uint64_t(value);
  RawByteString out;
  // do-while so that 0 yields "0" instead of an empty string.
  do {
    out.insert(out.begin(), digits[v % 32]);
    v /= 32;
  } while (v);
  if (negative) out.insert(out.begin(), '-');
  return out;
}

// ---- packets ---------------------------------------------------------------------

void TP2PPacketObject::WriteToFiler(TVirtualWriter& writer) const {
  // Every subclass writes these base fields first, then its own version and fields; its reader
  // must take them in the same order.
  writer.WriteVersion(0);
  writer.WriteBoolean(u"Synchronize", FSynchronizeExecution);
}

void TP2PPacketObject::ReadFromFiler(TVirtualReader& reader) {
  const int64_t v = reader.ReadVersion();
  if (v != 0) RaiseFilerException(&TP2PPacketObject::StaticClass(), v);
  // The flag the sender wrote goes to FSenderSynchronizeExecution, leaving FSynchronizeExecution
  // as this side set it.
  FSenderSynchronizeExecution = reader.ReadBoolean(u"Synchronize");
}

// False when the packet did not arrive on a connection or the send is refused.
bool TP2PPacketObject::SendBack(TP2PPacketObject& packet) { return FConnection && FConnection->Send(packet); }

// Times itself into gSerializeMicros; ReadP2PPacket reverses the steps: decompress, read the class
// name, create the class, read its fields.
RawByteString TP2PPacketObject::Serialize() const {
  TTimeSpent spent(gSerializeMicros);
  TMemoryStream stream;
  {
    TBinaryWriter writer(&stream, 4096);
    // The class name goes first so the receiver knows which class to create before reading any
    // field.
    writer.WriteDataString(u"ClassName", ClassNameUTF8());
    WriteToFiler(writer);
  }
  // The inner block has already destroyed the writer, so the stream is complete when its data is
  // taken.
  return CompressString(stream.DataString(), 0, P2PCompressionFormat(FCompression));
}

// Returns null for an empty payload or an unknown class name and throws for a class that is no
// packet; HandleFrame then decides whether a null result ends the connection.
std::unique_ptr<TP2PPacketObject> ReadP2PPacket(const RawByteString& payload, TP2PConnectionThread* connection,
                                                size_t maxRecordLength) {
  if (payload.empty()) return nullptr;
  // Decompression stops at maxRecordLength, so a small payload cannot expand past the connection's
  // record limit.
  TReadOnlyStream stream(DeCompressStringAtMost(payload, 0, maxRecordLength));
  TBinaryReader reader(&stream, 4096);
  const RawByteString name = reader.ReadDataString(u"ClassName");
  TClass cls = FindClassCachedUTF8(name, false);
  if (!cls) {
    LogMessageFmt(u"Unknown packet class \"%s\"", {UTF8ToString(name)});
    return nullptr;
  }
  // A class that exists but is no packet, or cannot be created, is treated as hostile: the throw
  // ends the packet's handling with an exception.
  if (!cls->InheritsFrom(&TP2PPacketObject::StaticClass()) || !cls->Factory)
    throw Exception(Format(u"Invalid packet class \"%s\"", {UTF8ToString(name)}));
  std::unique_ptr<TP2PPacketObject> packet(static_cast<TP2PPacketObject*>(cls->NewInstance()));
  // Checked before ReadFromFiler, so a second identification never overwrites state; the
  // connection is also terminated.
  if (connection && cls == &TPOIdentification::StaticClass() && connection->IdentificationReceived()) {
    connection->Terminate();
    throw Exception(u"Multiple identification packets");
  }
  packet->SetConnection(connection);
  packet->ReadFromFiler(reader);
  return packet;
}

// Version 3 of the identification: name, listening port, capability list, public key payload and
// nonce, read back in the same order.
void TPOIdentification::WriteToFiler(TVirtualWriter& writer) const {
  TP2PPacketObject::WriteToFiler(writer);
  writer.WriteVersion(3);
  writer.WriteDataString(u"MachineName", MachineName);
  writer.WriteInt64(u"Port", Port);
  writer.WriteDataString(u"Capabilities", Capabilities);
  writer.WriteDataString(u"PubKey", PubKey);
  writer.WriteDataString(u"Nonce", Nonce);
}

void TPOIdentification::ReadFromFiler(TVirtualReader& reader) {
  TP2PPacketObject::ReadFromFiler(reader);
  const int64_t v = reader.ReadVersion();
  if (v != 3) RaiseFilerException(v);
  MachineName = reader.ReadDataString(u"MachineName");
  Port = reader.ReadInt64(u"Port");
  Capabilities = reader.ReadDataString(u"Capabilities");
  PubKey = reader.ReadDataString(u"PubKey");
  Nonce = reader.ReadDataString(u"Nonce");
}

// All checking of the identification happens in the connection, which also decides whether to
// refuse the peer.
void TPOIdentification::Execute() {
  if (FConnection) FConnection->IdentificationArrived(*this);
}

// Answers at once on the same connection; the pong lets the sender measure latency.
void TPOPing::Execute() {
  TPOPong pong;
  SendBack(pong);
}

// Latency in ms is the tick count now minus the tick count Ping stored; Ping sets it to -1 until
// the pong arrives.
void TPOPong::Execute() {
  if (FConnection)
    FConnection->FLastPingLatency = int64_t(GetTickCount64()) - FConnection->FLastPingTimeStamp.load();
}

void TPOBeep::Execute() { SystemBeep(); }

void TPOAdjustMaxPingAge::WriteToFiler(TVirtualWriter& writer) const {
  TP2PPacketObject::WriteToFiler(writer);
  writer.WriteVersion(0);
  writer.WriteFloat(u"TimeInSec", TimeInSec);
}

void TPOAdjustMaxPingAge::ReadFromFiler(TVirtualReader& reader) {
  TP2PPacketObject::ReadFromFiler(reader);
  const int64_t v = reader.ReadVersion();
  if (v != 0) RaiseFilerException(v);
  TimeInSec = reader.ReadFloat(u"TimeInSec");
}

// Sets the field directly rather than through SetMaxPingAge, which would send the value back and
// make the two ends echo it.
void TPOAdjustMaxPingAge::Execute() {
  if (FConnection) FConnection->FMaxPingAge = float(TimeInSec);
}

void TPOInformationDlg::WriteToFiler(TVirtualWriter& writer) const {
  TP2PPacketObject::WriteToFiler(writer);
  writer.WriteVersion(0);
  writer.WriteDataString(u"Text", Text);
}

void TPOInformationDlg::ReadFromFiler(TVirtualReader& reader) {
  TP2PPacketObject::ReadFromFiler(reader);
  const int64_t v = reader.ReadVersion();
  if (v != 0) RaiseFilerException(&TPOInformationDlg::StaticClass(), v);
  Text = reader.ReadDataString(u"Text");
}

// A one-shot message: shown unless dialogs are silenced, after which the receiving side ends the
// connection.
void TPOInformationDlg::Execute() {
  if (!FConnection) return;
  if (!SilentDialogs())
    InformationDlg(u"!Message from " + FConnection->ConnectedToMachineName() + u" (" + DateTimeToStr(Now()) +
                   u")\r\n\r\n" + AnsiToString(Text));
  // Terminates in either case, so a dialog packet always closes the connection that carried it.
  FConnection->Terminate();
}

void TPOBroadcastInformationDlg::WriteToFiler(TVirtualWriter& writer) const {
  TPOInformationDlg::WriteToFiler(writer);
  writer.WriteVersion(0);
}

void TPOBroadcastInformationDlg::ReadFromFiler(TVirtualReader& reader) {
  TPOInformationDlg::ReadFromFiler(reader);
  const int64_t v = reader.ReadVersion();
  if (v != 0) RaiseFilerException(v);
}

// Opens a fresh connection to each currently connected machine name, sends each a dialog packet,
// waits 2.5 s, then terminates the ones still listed; this blocks whatever thread runs Execute for
// that time.
void TPOBroadcastInformationDlg::Execute() {
  TPeerToPeer* node = FConnection ? FConnection->PeerToPeer() : nullptr;
  if (!node) return;
  std::vector<TP2PConnectionThread*> opened;
  for (const String& name : node->ConnectedMachineNames()) {
    TP2PConnectionThread* c = node->ConnectToMachine(name, false, TP2PEncryptionMode::emECC_AES, {});
    if (!c) continue;
    TPOInformationDlg dlg;
    dlg.Text = Text;
    c->Send(dlg);
    c->Start();
    opened.push_back(c);
  }
  // Gives each dialog time to leave; the receiving side also closes the connection after showing
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // Only a connection still found by its address is terminated: one that already ended may have
  // been removed from the list and freed.
  for (auto* c : opened)
    if (node->FindConnectionByAddress(c->RemoteIPPort()) == c) c->Terminate();
}

void TPOInfoRequest::WriteToFiler(TVirtualWriter& writer) const {
  TP2PPacketObject::WriteToFiler(writer);
  writer.WriteVersion(0);
  writer.WriteDataString(u"Info", Info);
}

void TPOInfoRequest::ReadFromFiler(TVirtualReader& reader) {
  TP2PPacketObject::ReadFromFiler(reader);
  const int64_t v = reader.ReadVersion();
  if (v != 0) RaiseFilerException(&TPOInfoRequest::StaticClass(), v);
  Info = reader.ReadDataString(u"Info");
}

// Echoes the requested Info name and returns the node's answer lines, each converted to UTF-8.
void TPOInfoRequest::Execute() {
  if (!FConnection || !FConnection->PeerToPeer()) return;
  TPOInfoReply reply;
  reply.Info = Info;
  for (const String& l : FConnection->PeerToPeer()->GetInfo(UTF8ToString(Info))) reply.Data.push_back(StringToUTF8(l));
  SendBack(reply);
}

// The reply first writes the request's fields, so Info travels with the data.
void TPOInfoReply::WriteToFiler(TVirtualWriter& writer) const {
  TPOInfoRequest::WriteToFiler(writer);
  writer.WriteVersion(0);
  TRawByteStringList list;
  for (const auto& l : Data) list.Add(l);
  WriteRawByteStringList(writer, &list, false);
}

void TPOInfoReply::ReadFromFiler(TVirtualReader& reader) {
  TPOInfoRequest::ReadFromFiler(reader);
  const int64_t v = reader.ReadVersion();
  if (v != 0) RaiseFilerException(v);
  TRawByteStringList list;
  ReadRawByteStringList(reader, list);
  Data.clear();
  for (int i = 0; i < list.Count(); ++i) Data.push_back(list[i]);
}

// The reply's Info selects the handling; any other value throws out of Execute.
void TPOInfoReply::Execute() {
  TPeerToPeer* node = FConnection ? FConnection->PeerToPeer() : nullptr;
  if (!node) return;
  // KnownMachines lines have the form name=address and are merged into the node's table.
  if (Info == "KnownMachines") {
    // Only the main servers may teach this node where machines are.
    if (!node->IsMainServerConnection(FConnection)) return;
    std::vector<String> lines;
    for (const auto& l : Data) lines.push_back(UTF8ToString(l));
    node->MergeKnownMachines(lines);
  } else if (Info == "LocalTime") {
    RawByteString text;
    for (size_t i = 0; i < Data.size(); ++i) text += (i ? "\r\n" : "") + Data[i];
    node->SetMachineLocalTime(FConnection->RemoteIP(), UTF8ToString(text));
  } else {
    throw EAssertionFailed(u"Unexpected info reply " + UTF8ToString(Info));
  }
}

// ---- connection ------------------------------------------------------------------

TP2PConnectionThread::TP2PConnectionThread() {
  // Non-blocking eventfd: SignalEvent writes to it to wake the loop's poll in WaitOnSocket, and
  // WaitOnSocket reads it empty afterwards.
  FWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  FCreationTimeStamp = Now();
  FCreationTicks = GetTickCount64();
  // The ID is the next counter value plus one, cast to int32 and written in base 32.
  FConnectionID = P2PBase32(int32_t(ConnectionCounter().fetch_add(1) + 1));
}

// The destructor may run on the connection's own thread; joining itself would fail, so that thread
// is detached instead.
TP2PConnectionThread::~TP2PConnectionThread() {
  if (FThread.joinable()) {
    Terminate();
    if (FThread.get_id() == std::this_thread::get_id())
      FThread.detach();
    else
      FThread.join();
  }
  // Cleanup has already exchanged FSocket for -1 on a connection that ran, so the socket is closed
  // only once.
  if (FSocket >= 0) ::close(FSocket.load());
  if (FWakeFd >= 0) ::close(FWakeFd);
}

// Outgoing side: parses host[:port], opens a non-blocking IPv4 socket, starts connecting and
// queues the identification; returns false on an unparsable address or a connect error other than
// EINPROGRESS.
bool TP2PConnectionThread::Connect(TPeerToPeer* node, const String& remoteAddress, const RawByteString& connectionKey) {
  FInitiatedLocally = true;
  FPeerToPeer = node;
  String host = remoteAddress;
  int32_t port = 0;
  const size_t colon = remoteAddress.find(u':');
  if (colon != String::npos) {
    host = remoteAddress.substr(0, colon);
    port = StrToIntDef(StringView(remoteAddress).substr(colon + 1), 0);
  }
  if (port <= 0) port = node && node->ServerPort() > 0 ? node->ServerPort() : 80;
  FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (FSocket < 0) throw EAssertionFailed(u"Failed to create a socket, Error #" + IntToStr(errno));
  // The outgoing socket is bound to the server's BindIP when one is set and is not INADDR_ANY, so
  // both directions use the same local address.
  if (node && node->Server()) {
    const RawByteString bind = StringToUTF8(node->Server()->BindIP());
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (!bind.empty() && inet_pton(AF_INET, bind.c_str(), &local.sin_addr) == 1 && local.sin_addr.s_addr != INADDR_ANY &&
        ::bind(FSocket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      throw EAssertionFailed(u"Failed to bind a socket, Error #" + IntToStr(errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  // Only a dotted IPv4 literal is accepted here; ResolveMachineAddress is expected to have
  // produced one.
  if (inet_pton(AF_INET, StringToUTF8(host).c_str(), &addr.sin_addr) != 1) return false;
  FRemoteAddr = host;
  FRemotePort = port;
  const int one = 1;
  setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A non-blocking connect normally answers EINPROGRESS; the loop tolerates ENOTCONN for 5 s while
  // it completes.
  if (::connect(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) return false;
  FRawKey = connectionKey;
  // The older stream proves the connection key in the identification and, when a key is set,
  // follows with a key change of 32 random bytes so later frames use a fresh key.
  if (FLegacyStream) {
    StartLegacyCiphers();
    TPOLegacyIdentification id;
    id.MachineName = node ? node->MachineNameA() : RawByteString();
    id.Port = node ? node->ServerPort() : 0;
    id.Prove(FRawKey);
    if (!Send(id)) return false;
    if (FRawKey.empty()) return true;
    TPOKeyChange change;
    change.Key = CryptoRandomBytes(32);
    return Send(change);
  }
  // No nonce here: the accepting side supplies it, and IdentificationArrived takes it from the
  // reply.
  TPOIdentification id;
  id.MachineName = node ? node->MachineNameA() : RawByteString();
  id.Port = node ? node->ServerPort() : 0;
  if (FEncryptionMode == TP2PEncryptionMode::emECC_AES) id.PubKey = GetP2PPublicKeyPayload();
  return Send(id);
}

// exchange makes a second call do nothing.
void TP2PConnectionThread::Start() {
  if (FStarted.exchange(true)) return;
  if (FPeerToPeer) {
    std::lock_guard lock(FPeerToPeer->FListLock);
    // FRunning counts started threads; it rises before the thread exists so CloseAllConnections
    // waits for it, and ConnectionFinished lowers it.
    ++FPeerToPeer->FRunning;
  }
  FThread = std::thread([this] { Execute(); });
}

bool TP2PConnectionThread::Send(TP2PPacketObject& packet) {
  // False once the connection is terminated, refused, closed or has no node; serialization runs on
  // the caller's thread.
  if (!FPeerToPeer || FTerminated || FRefused || FSocket < 0) return false;
  if (FLegacyStream) return SendLegacy(packet);
  packet.SetConnection(this);
  return SendSerialized(packet.Serialize(), packet.DelayedSend());
}

bool TP2PConnectionThread::Send(std::unique_ptr<TP2PPacketObject> packet) { return packet && Send(*packet); }

// Queues already serialized data; a delayed packet is only queued and leaves on the loop's next
// pass, without waking it.
bool TP2PConnectionThread::SendSerialized(RawByteString data, bool delayed) {
  if (!FPeerToPeer || FTerminated || FRefused || FSocket < 0) return false;
  FLastOutputTimeStamp = Now();
  {
    std::lock_guard lock(FSendCS);
    FPacketsToSend.push_back(std::move(data));
  }
  if (!delayed) SignalEvent();
  return true;
}

// Besides waking the loop, this wakes WaitIdentified so a waiter sees the end.
void TP2PConnectionThread::Terminate() {
  FTerminated = true;
  SignalEvent();
  FStateChanged.notify_all();
}

// Any nonzero count makes the eventfd readable; the write's result does not matter because one
// pending wake-up is enough.
void TP2PConnectionThread::SignalEvent() {
  if (FWakeFd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(FWakeFd, &one, sizeof one);
  }
}

// The loop breaks once nothing remains to send, so queued data still leaves before the close.
void TP2PConnectionThread::CloseASAP() {
  FStatus |= csCloseASAP;
  SignalEvent();
}

String TP2PConnectionThread::RemoteIP() const { return FRemoteAddr; }

String TP2PConnectionThread::RemoteIPPort() const { return FRemoteAddr + u":" + IntToStr(FRemotePort.load()); }

// The ping time and -1 latency are set before sending, so a quick pong finds them.
void TP2PConnectionThread::Ping() {
  FLastPingTimeStamp = int64_t(GetTickCount64());
  FLastPingLatency = -1;
  TPOPing ping;
  Send(ping);
}

// Age in seconds since the last Ping.
double TP2PConnectionThread::LastPingAge() const {
  return double(int64_t(GetTickCount64()) - FLastPingTimeStamp.load()) / 1000.0;
}

// Also tells the peer, whose TPOAdjustMaxPingAge sets its own value without answering.
void TP2PConnectionThread::SetMaxPingAge(float seconds) {
  if (seconds == FMaxPingAge) return;
  FMaxPingAge = seconds;
  TPOAdjustMaxPingAge p;
  p.TimeInSec = seconds;
  Send(p);
}

// Called by Cleanup after the node has been told, in reverse order of registration, each once.
void TP2PConnectionThread::DestroyNotification(const void* owner, TP2PConnectionNotify callback) {
  std::lock_guard lock(FNotificationCS);
  FComponentsToNotify.emplace_back(owner, std::move(callback));
}

void TP2PConnectionThread::RemoveDestroyNotification(const void* owner) {
  std::lock_guard lock(FNotificationCS);
  std::erase_if(FComponentsToNotify, [owner](const auto& e) { return e.first == owner; });
}

// The change counter lets ExecuteIdleEvents and the loop notice registrations made while a
// callback ran.
void TP2PConnectionThread::RegisterIdleEvent(const void* owner, TP2PThreadIdleEvent callback) {
  std::lock_guard lock(FEventsCS);
  FIdleEvents.emplace_back(owner, std::move(callback));
  ++FIdleEventsChanges;
}

void TP2PConnectionThread::UnRegisterIdleEvent(const void* owner) {
  std::lock_guard lock(FEventsCS);
  std::erase_if(FIdleEvents, [owner](const auto& e) { return e.first == owner; });
  ++FIdleEventsChanges;
}

// Runs callbacks from the last registered to the first and stops at the first that returns true;
// returns whether one did.
bool TP2PConnectionThread::ExecuteIdleEvents() {
  std::unique_lock lock(FEventsCS);
  const int64_t changes = FIdleEventsChanges;
  for (size_t i = FIdleEvents.size(); i-- > 0;) {
    // The callback may register or remove callbacks: it runs without the lock.
    TP2PThreadIdleEvent cb = FIdleEvents[i].second;
    lock.unlock();
    const bool done = cb(*this);
    lock.lock();
    if (done) return true;
    // If the list changed while a callback ran, the indexes no longer hold, so the pass is
    // abandoned.
    if (FIdleEventsChanges != changes || i > FIdleEvents.size()) break;
  }
  return false;
}

// Runs the call on the main thread and waits for it; on the main thread it runs at once to avoid
// waiting for itself.
void TP2PConnectionThread::DoSynchronize(const std::function<void()>& call) {
  if (IsMainThread()) {
    call();
    return;
  }
  struct TState {
    std::mutex M;
    std::condition_variable C;
    bool Started = false, Done = false, Cancelled = false;
    std::exception_ptr Error;
  };
  // The state is shared with the posted task, so it survives this frame if the wait is cancelled.
  auto state = std::make_shared<TState>();
  const std::function<void()>* callPtr = &call;
  PostToMainThread([state, callPtr] {
    {
      std::lock_guard lock(state->M);
      // A cancelled task does not run: the waiter has already returned.
      if (state->Cancelled) return;
      state->Started = true;
    }
    try {
      (*callPtr)();
    } catch (...) {
      state->Error = std::current_exception();
    }
    std::lock_guard lock(state->M);
    state->Done = true;
    state->C.notify_all();
  });
  std::unique_lock lock(state->M);
  // Wakes every 50 ms to check termination while waiting.
  while (!state->Done) {
    state->C.wait_for(lock, std::chrono::milliseconds(50));
    // A terminated connection stops waiting only if the main thread has not yet started the call;
    // once started, the call runs to the end.
    if (!state->Done && !state->Started && FTerminated) {
      state->Cancelled = true;
      return;
    }
  }
  // An exception from the call is thrown again on the connection thread.
  if (state->Error) std::rethrow_exception(state->Error);
}

// True only if the peer identified itself and the connection is not terminated; a timeout, a
// refusal (CloseASAP), or the thread's end gives false.
bool TP2PConnectionThread::WaitIdentified(uint32_t timeoutMs) {
  std::unique_lock lock(FStateCS);
  return FStateChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
    return IdentificationReceived() || FTerminated || FFinished || (FStatus & csCloseASAP);
  }) && IdentificationReceived() && !FTerminated;
}

// The older stream counts as encrypted when a key is set; the newer one only in ECC_AES mode; both
// need the peer identified.
bool TP2PConnectionThread::Encrypted() const {
  if (FLegacyStream) return !FRawKey.empty() && IdentificationReceived();
  return FEncryptionMode == TP2PEncryptionMode::emECC_AES && IdentificationReceived();
}

String TP2PConnectionThread::RemotePubKeyHash() const {
  // Locking in const getters needs the const_cast; FStateCS guards the name, capabilities, key
  // hash and refusal reason.
  std::lock_guard lock(const_cast<std::mutex&>(FStateCS));
  return FRemotePubKeyHash;
}

String TP2PConnectionThread::ConnectedToMachineName() const {
  std::lock_guard lock(const_cast<std::mutex&>(FStateCS));
  return UTF8ToString(FConnectedToMachineNameUTF8);
}

void TP2PConnectionThread::SetConnectedToMachineName(const String& name) {
  std::lock_guard lock(FStateCS);
  FConnectedToMachineNameUTF8 = StringToUTF8(name);
}

String TP2PConnectionThread::RemoteVersionCapabilities() const {
  std::lock_guard lock(const_cast<std::mutex&>(FStateCS));
  return UTF8ToString(FRemoteVersionCapabilities);
}

// Checks the peer's identification against this connection's mode and key rules; on success it
// sets up the cipher and marks the peer identified, else it refuses the peer.
void TP2PConnectionThread::IdentificationArrived(TPOIdentification& packet) {
  {
    std::lock_guard lock(FStateCS);
    // An accepting side announces no name: keep the one we connected to.
    if (!packet.MachineName.empty()) FConnectedToMachineNameUTF8 = packet.MachineName;
    FRemoteVersionCapabilities = packet.Capabilities;
  }
  NameThreadAfterPeer();
  // Only a valid TCP port (1 to 65535) replaces the remote port.
  if (packet.Port > 0 && packet.Port < 65536) FRemotePort = int32_t(packet.Port);
  const String peerAddress = FRemotePort ? RemoteIPPort() : RemoteIP();
  // The initiator adopts the accepting side's nonce, only the first time.
  if (FInitiatedLocally && FConnectionNonce.empty()) FConnectionNonce = packet.Nonce;
  bool refuse = false;
  // No public key is acceptable only in XorShift mode; XorShift with a key is refused.
  if (packet.PubKey.empty()) {
    refuse = FEncryptionMode != TP2PEncryptionMode::emXorShift;
    // A peer without a key cannot meet a key that is pinned or remembered.
    if (!refuse && FPeerKeyCheck) {
      const String reason = FPeerKeyCheck(String());
      if (!reason.empty()) {
        RefusePeer(reason);
        return;
      }
    }
  } else if (FEncryptionMode == TP2PEncryptionMode::emXorShift) {
    refuse = true;
  } else {
    String hash;
    RawByteString exchangeKey;
    // A payload of exactly kECCPublicKeySize is a bare key hashed as it stands; any other size
    // must pass VerifyStaticAndEphemeral, which yields both the hash and the key used for the
    // exchange.
    if (packet.PubKey.size() == kECCPublicKeySize) {
      exchangeKey = packet.PubKey;
      hash = ECCPubKeyHash(packet.PubKey);
    } else if (!VerifyStaticAndEphemeral(packet.PubKey, hash, exchangeKey)) {
      refuse = true;
    }
    // Both ends need the accepting side's nonce to derive the same keys.
    if (FConnectionNonce.size() != 16) refuse = true;
    // Only the accepting side consults the node's allowed key hashes; an empty list allows any
    // key.
    if (!refuse && ServerSide() && FPeerToPeer && !FPeerToPeer->KeyHashAllowed(hash)) refuse = true;
    if (!refuse && FPeerKeyCheck) {
      const String reason = FPeerKeyCheck(hash);
      if (!reason.empty()) {
        RefusePeer(reason);
        return;
      }
    }
    if (!refuse) {
      std::lock_guard lock(FStateCS);
      FRemotePubKey = exchangeKey;
      FRemotePubKeyHash = hash;
    }
    // The shared secret, with the connection key and nonce, feeds SetupCipher.
    if (!refuse) FSharedSecret = ECCSharedSecret(exchangeKey);
  }
  if (refuse) {
    RefusePeer();
    return;
  }
  // The cipher is set up before the peer counts as identified, so BuildBatch never encrypts
  // without it.
  SetupCipher();
  PeerIdentified(peerAddress, packet.MachineName, packet.Capabilities);
}

// The returned check gives an empty string to accept a hash and a reason to refuse any other, an
// empty hash included.
TP2PConnectionThread::TPeerKeyCheck P2PPinnedKeyCheck(const String& hash) {
  return [hash](const String& peer) -> String {
    if (peer == hash) return {};
    if (peer.empty()) return u"The peer shows no public key, not the pinned \"" + hash + u"\"";
    return u"The peer's public key hash \"" + peer + u"\" is not the pinned \"" + hash + u"\"";
  };
}

void TP2PConnectionThread::SetExpectedPeerKeyHash(const String& hash) {
  // An empty hash removes the check.
  FPeerKeyCheck = hash.empty() ? nullptr : P2PPinnedKeyCheck(hash);
}

String TP2PConnectionThread::RefusalReason() const {
  std::lock_guard lock(const_cast<std::mutex&>(FStateCS));
  return FRefusalReason;
}

// Only refusals with a reason record it; a bare refusal keeps any earlier reason.
void TP2PConnectionThread::RefusePeer(const String& reason) {
  if (!reason.empty()) {
    std::lock_guard lock(FStateCS);
    FRefusalReason = reason;
  }
  // Nothing queued may leave on a refused connection, nor anything sent later.
  {
    std::lock_guard lock(FSendCS);
    FRefused = true;
    FPacketsToSend.clear();
  }
  CloseASAP();
  FStateChanged.notify_all();
}

void TP2PConnectionThread::NameThreadAfterPeer() {
  // On the connection's own thread only: a test may feed an identification
  // from elsewhere.
  if (tRunningConnection == this) SetCurrentThreadName(u"P2P-" + ConnectedToMachineName());
}

void TP2PConnectionThread::PeerIdentified(const String& peerAddress, const RawByteString& machineName,
                                          const RawByteString& capabilities) {
  // The known-machines table learns the peer's address when its name resolves elsewhere or not at
  // all.
  if (FPeerToPeer && !machineName.empty()) {
    const String name = UTF8ToString(machineName);
    if (FPeerToPeer->ResolveMachineAddress(name, false) != peerAddress) FPeerToPeer->SetKnownMachine(peerAddress, name);
  }
  {
    std::lock_guard lock(FStateCS);
    FStatus |= csIdentificationReceived;
  }
  FStateChanged.notify_all();
  // The capability list is searched for ",ADV," with its commas, so the token must be
  // comma-delimited; each advertiser may return a packet to send.
  if (capabilities.find(",ADV,") != RawByteString::npos) {
    std::vector<TP2PAdvertiser> advertisers;
    {
      std::lock_guard lock(AdvertisersLock());
      for (const auto& a : Advertisers()) advertisers.push_back(a.second);
    }
    for (const auto& advertise : advertisers)
      if (std::unique_ptr<TP2PPacketObject> packet = advertise(*this)) Send(*packet);
  }
  // Wakes the loop: BuildBatch may have held packets back until now.
  SignalEvent();
}

// ---- the older stream --------------------------------------------------------------

void TP2PConnectionThread::StartLegacyCiphers() {
  FLegacySendCipher.reset();
  FLegacyReceiveCipher.reset();
  // Without a key there are no ciphers and the older frames go in plain form.
  if (FRawKey.empty()) return;
  FLegacySendCipher = std::make_unique<TP2PLegacyCipher>(FRawKey);
  FLegacyReceiveCipher = std::make_unique<TP2PLegacyCipher>(FRawKey);
}

// Called on the accepting side once the stream's form is known.
void TP2PConnectionThread::SendAcceptingIdentification() {
  if (FLegacyStream) {
    StartLegacyCiphers();
    TPOLegacyIdentification id;
    id.Prove(FRawKey);
    Send(id);
    return;
  }
  TPOIdentification id;
  if (FEncryptionMode == TP2PEncryptionMode::emECC_AES) id.PubKey = GetP2PPublicKeyPayload();
  // The 16-byte nonce from TakeOverConnection; the initiator needs it to derive the same keys.
  id.Nonce = FConnectionNonce;
  Send(id);
}

// Builds one older-form frame: class name, source and destination names, a number, and the record,
// encrypted unless it is the identification.
bool TP2PConnectionThread::SendLegacy(TP2PPacketObject& packet) {
  if (FRefused) return false;
  packet.SetConnection(this);
  TP2PLegacyFrame frame;
  frame.ClassName = packet.WireClassName();
  frame.Source = FPeerToPeer->MachineNameA();
  frame.Destination = StringToUTF8(ConnectedToMachineName());
  RawByteString record;
  {
    TTimeSpent spent(gSerializeMicros);
    record = SerializeP2PLegacyRecord(packet);
  }
  const auto* change = dynamic_cast<const TPOKeyChange*>(&packet);
  {
    std::lock_guard lock(FSendCS);
    // Each number exceeds the last by 1 plus up to 65535 from the timestamp counter; taken under
    // FSendCS so frames are queued in number order.
    FLegacyNumber += 1 + int64_t(ReadTimeStampCounter() & 0xFFFF);
    frame.Number = P2PBase32(FLegacyNumber);
    // The identification is never encrypted: it is what proves the key.
    if (FLegacySendCipher && frame.ClassName != "TPOIdentification") {
      TTimeSpent spent(gCryptMicros);
      frame.Payload = FLegacySendCipher->Encrypt(frame.Number, record);
    } else {
      frame.Payload = std::move(record);
    }
    // The key change itself is encrypted under the old key, since Encrypt runs before ChangeKey.
    FPacketsToSend.push_back(WriteP2PLegacyFrame(frame));
    // Only the identification and the key change leave before the peer has
    // proved the key: they are queued before anything else.
    if ((change || frame.ClassName == "TPOIdentification") && !IdentificationReceived()) ++FLegacyEarlyFrames;
    // What follows the key change leaves under the new key.
    if (change && FLegacySendCipher) FLegacySendCipher->ChangeKey(change->Key);
  }
  FLastOutputTimeStamp = Now();
  if (!packet.DelayedSend()) SignalEvent();
  return true;
}

// Takes at most one older-form frame and handles it; returns false when no whole frame is buffered
// or the buffer overran.
bool TP2PConnectionThread::ProcessLegacyInput() {
  TP2PLegacyFrame frame;
  // Before identification the frame limit is smaller, so an unidentified peer cannot make the node
  // buffer much.
  const int32_t limit = IdentificationReceived() ? kP2PMaxFrameLength : kP2PMaxFirstFrameLength;
  try {
    if (!TakeP2PLegacyFrame(FInputBuffer, FInputOffset, limit, frame)) return false;
  } catch (const EP2PBufferOverrun& e) {
    LogMessage(e.Message());
    Terminate();
    return false;
  }
  // Fully consumed input is dropped; otherwise the front is erased once more than 128 KiB and more
  // than half is consumed, e.g. 200 KiB of a 300 KiB buffer.
  if (FInputOffset == FInputBuffer.size()) {
    FInputBuffer.clear();
    FInputOffset = 0;
  } else if (FInputOffset > kRecvSize && FInputOffset * 2 > FInputBuffer.size()) {
    FInputBuffer.erase(0, FInputOffset);
    FInputOffset = 0;
  }
  HandleLegacyFrame(frame);
  return true;
}

// Decrypts, creates and runs one older-form packet; decryption failures are dropped silently,
// parse errors are logged, and only a decompression limit or a packet before identification ends
// the connection.
void TP2PConnectionThread::HandleLegacyFrame(const TP2PLegacyFrame& frame) {
  if (FTerminated || !FPeerToPeer) return;
  auto logFailure = [&frame](const char* stage, const std::exception& e) {
    const auto* ex = dynamic_cast<const Exception*>(&e);
    LogMessage(u"P2P-Packet " + UTF8ToString(stage) + u", " + UTF8ToString(frame.Number) + u": " +
               (ex ? ex->ClassName() : String(u"Exception")) + u"\r\n" + (ex ? ex->Message() : UTF8ToString(e.what())));
  };
  std::unique_ptr<TP2PPacketObject> packet;
  try {
    RawByteString record;
    // Frames are decrypted with their own number, which lets the cipher reject replays.
    if (FLegacyReceiveCipher && frame.ClassName != "TPOIdentification") {
      int64_t number = 0;
      bool ok;
      {
        TTimeSpent spent(gCryptMicros);
        ok = ParseP2PBase32(frame.Number, number) &&
             FLegacyReceiveCipher->Decrypt(frame.Number, number, frame.Payload, record);
      }
      if (!ok) return;  // not ours, or a replay
    } else {
      record = frame.Payload;
    }
    // The record limit is smaller before identification.
    packet = ReadP2PLegacyPacket(frame.ClassName, record, this, RecordLimit());
  } catch (const EDecompressionLimit&) {
    throw;  // a record past its limit ends the connection
  } catch (const std::exception& e) {
    if (FTerminated) throw;
    logFailure("PacketReceived", e);
    return;
  }
  // Before identification only the older identification may run.
  if (!packet) return;
  // An unidentified peer has proved nothing: it may send nothing else.
  if (!IdentificationReceived() && packet->ClassType() != &TPOLegacyIdentification::StaticClass())
    throw Exception(u"Packet received before the identification");
  try {
    if (packet->SynchronizeExecution())
      DoSynchronize([&packet] { packet->Execute(); });
    else
      packet->Execute();
  } catch (const std::exception& e) {
    logFailure("PacketForUs", e);
  }
}

void TP2PConnectionThread::LegacyIdentificationArrived(TPOLegacyIdentification& packet) {
  // A peer that cannot prove the connection key is refused without a reason.
  if (!packet.Proves(FRawKey)) {
    RefusePeer();
    return;
  }
  // An older peer has no public key: a pinned or remembered key cannot be met.
  if (FPeerKeyCheck) {
    const String reason = FPeerKeyCheck(String());
    if (!reason.empty()) {
      RefusePeer(reason);
      return;
    }
  }
  {
    std::lock_guard lock(FStateCS);
    if (!packet.MachineName.empty()) FConnectedToMachineNameUTF8 = packet.MachineName;
    FRemoteVersionCapabilities = packet.Capabilities;
    // What the peer proved is the connection key: that is how it is known.
    FRemotePubKeyHash = P2PLegacyKeyIdentity(FRawKey);
  }
  NameThreadAfterPeer();
  // Unlike the newer identification, any positive port is taken here.
  if (packet.Port > 0) FRemotePort = packet.Port;
  PeerIdentified(FRemotePort ? RemoteIPPort() : RemoteIP(), packet.MachineName, packet.Capabilities);
}

void TP2PConnectionThread::LegacyKeyChange(const RawByteString& key) {
  // A key change needs an active receive cipher and exactly 32 bytes.
  if (!FLegacyReceiveCipher || key.size() != 32) {
    RefusePeer();
    return;
  }
  FLegacyReceiveCipher->ChangeKey(key);
}

void TPOLegacyIdentification::Execute() {
  if (FConnection) FConnection->LegacyIdentificationArrived(*this);
}

void TPOKeyChange::Execute() {
  if (FConnection) FConnection->LegacyKeyChange(Key);
}

void TP2PConnectionThread::SetupCipher() {
  FCypherAES.reset();
  // XorShift mode leaves FCypherAES null, and the payload calls get a null cipher.
  if (FEncryptionMode == TP2PEncryptionMode::emXorShift) return;
  // FInitiatedLocally tells TP2PAES which end this is, so both ends derive matching keys from the
  // same inputs.
  FCypherAES = std::make_unique<TP2PAES>(FRawKey, FSharedSecret, FConnectionNonce, bool(FInitiatedLocally));
}

// Decrypts one newer-form frame and runs its packet; exceptions are not caught here and end the
// connection's loop.
void TP2PConnectionThread::HandleFrame(const RawByteString& frame) {
  if (FTerminated || !FPeerToPeer) return;
  RawByteString plain;
  {
    TTimeSpent spent(gCryptMicros);
    plain = DecryptP2PPayload(FCypherAES.get(), frame);
  }
  // The record limit is smaller before identification.
  std::unique_ptr<TP2PPacketObject> packet = ReadP2PPacket(plain, this, RecordLimit());
  // An unidentified peer has passed no key check: it may send nothing else,
  // an empty frame or a packet of an unknown class included.
  if (!IdentificationReceived() && (!packet || packet->ClassType() != &TPOIdentification::StaticClass()))
    throw Exception(u"Packet received before the identification");
  if (!packet) return;
  if (packet->SynchronizeExecution())
    DoSynchronize([&packet] { packet->Execute(); });
  else
    packet->Execute();
}

// kP2PMaxFirstRecordLength until the peer has identified, then the node's MaxRecordLength.
size_t TP2PConnectionThread::RecordLimit() const {
  if (!IdentificationReceived()) return kP2PMaxFirstRecordLength;
  return FPeerToPeer ? FPeerToPeer->MaxRecordLength : size_t(kP2PMaxFrameLength);
}

bool P2PTakeFrame(const RawByteString& input, size_t& offset, int32_t maxLength, RawByteString& frame) {
  // Reads an optional signature, then a 4-byte little-endian length and that many bytes; returns
  // false until the whole frame is buffered.
  size_t at = offset;
  size_t avail = at <= input.size() ? input.size() - at : 0;
  constexpr size_t sigLen = sizeof(kP2PSignature) - 1;
  // The offset moves past a signature at once, so it is not looked for again when the frame is
  // still incomplete; a partial signature at the end means waiting.
  if (avail >= sigLen && std::memcmp(input.data() + at, kP2PSignature, sigLen) == 0) {
    at += sigLen;
    avail -= sigLen;
    offset = at;
  } else if (avail < sigLen && std::memcmp(input.data() + at, kP2PSignature, avail) == 0) {
    return false;  // perhaps a signature still arriving
  }
  if (avail < 4) return false;
  uint32_t ulen = 0;
  // Bytes 05 00 00 00 followed by five payload bytes give a frame of 5 bytes and move the offset
  // by 9.
  for (int i = 0; i < 4; ++i) ulen |= uint32_t(uint8_t(input[at + size_t(i)])) << (8 * i);
  const int32_t len = int32_t(ulen);
  // A length read as negative or above maxLength throws, ending the connection.
  if (len < 0 || len > maxLength) throw Exception(u"Input packet is too long.");
  if (avail - 4 < size_t(len)) return false;
  frame.assign(input, at + 4, size_t(len));
  offset = at + 4 + size_t(len);
  return true;
}

bool TP2PConnectionThread::ProcessInput() {
  // An accepting node that can speak the older form peeks at up to 16 bytes of input before
  // answering.
  if (FFormPending) {
    const int legacy = LegacyFormOf(FInputBuffer.substr(FInputOffset, 16));
    if (legacy < 0) return false;
    FFormPending = false;
    FLegacyStream = legacy == 1;
    // The accepting identification is sent in the form just learned.
    SendAcceptingIdentification();
  }
  if (FLegacyStream) return ProcessLegacyInput();
  RawByteString frame;
  // Before identification a smaller limit holds.
  const int32_t limit = IdentificationReceived() ? kP2PMaxFrameLength : kP2PMaxFirstFrameLength;
  if (!P2PTakeFrame(FInputBuffer, FInputOffset, limit, frame)) return false;
  if (FInputOffset == FInputBuffer.size()) {
    FInputBuffer.clear();
    FInputOffset = 0;
  } else if (FInputOffset > kRecvSize && FInputOffset * 2 > FInputBuffer.size()) {
    FInputBuffer.erase(0, FInputOffset);
    FInputOffset = 0;
  }
  HandleFrame(frame);
  return true;
}

bool TP2PConnectionThread::BuildBatch() {
  std::lock_guard lock(FSendCS);
  // A refused connection sends nothing more, queued or not.
  if (FPacketsToSend.empty() || FRefused) return false;
  FBatch.clear();
  FBatchOffset = 0;
  // Older frames were serialized and encrypted by SendLegacy; here they are only concatenated.
  if (FLegacyStream) {
    // Queued whole, protected when they were queued.
    size_t taken = 0;
    const bool identified = IdentificationReceived();
    // Before the peer identifies, only frames counted in FLegacyEarlyFrames may leave.
    if (!identified && FLegacyEarlyFrames == 0) return false;
    while (taken < FPacketsToSend.size() && FBatch.size() <= size_t(kBatchLimit) &&
           (identified || FLegacyEarlyFrames > 0)) {
      FBatch += FPacketsToSend[taken++];
      if (!identified) --FLegacyEarlyFrames;
    }
    if (taken == 0) return false;
    FPacketsToSend.erase(FPacketsToSend.begin(), FPacketsToSend.begin() + ptrdiff_t(taken));
    FStatus |= csIdentificationSent;
    return true;
  }
  TTimeSpent spent(gCryptMicros);
  // The identification goes alone, unencrypted and with the signature in front.
  if (!(FStatus & csIdentificationSent)) {
    const RawByteString enc = EncryptP2PPayload(nullptr, FPacketsToSend.front());
    FPacketsToSend.erase(FPacketsToSend.begin());
    FBatch.append(kP2PSignature, sizeof(kP2PSignature) - 1);
    PutInt32(FBatch, int32_t(enc.size()));
    FBatch += enc;
    FStatus |= csIdentificationSent;
    return true;
  }
  // What follows the identification waits for the peer's: it is protected
  // by the keys the peer brings, and it may carry credentials that must not
  // reach a peer the key check refuses.
  if ((FEncryptionMode == TP2PEncryptionMode::emECC_AES || FPeerKeyCheck) && !IdentificationReceived()) return false;
  // Packets are encrypted and given length prefixes until the batch passes kBatchLimit.
  size_t taken = 0, total = 0;
  while (taken < FPacketsToSend.size()) {
    const RawByteString enc = EncryptP2PPayload(FCypherAES.get(), FPacketsToSend[taken]);
    PutInt32(FBatch, int32_t(enc.size()));
    FBatch += enc;
    total += 4 + enc.size();
    ++taken;
    if (total > size_t(kBatchLimit)) break;
  }
  FPacketsToSend.erase(FPacketsToSend.begin(), FPacketsToSend.begin() + ptrdiff_t(taken));
  return true;
}

void TP2PConnectionThread::WaitOnSocket(int timeoutMs) {
  // POLLOUT is asked for only while a batch is pending; a writable socket would otherwise wake
  // poll at once.
  pollfd fds[2] = {{FSocket, short(POLLIN | (FBatchOffset < FBatch.size() ? POLLOUT : 0)), 0}, {FWakeFd, POLLIN, 0}};
  ::poll(fds, 2, timeoutMs);
  uint64_t v;
  // Drains the non-blocking eventfd until it reports nothing, so old wake-ups do not cut the next
  // poll short.
  while (::read(FWakeFd, &v, sizeof v) > 0) {
  }
}

void TP2PConnectionThread::Execute() {
  // NameThreadAfterPeer uses this to act only on the connection's own thread.
  tRunningConnection = this;
  RaiseConnectionThreadPriority();
  FLoopStartTicks = GetTickCount64();
  const String threadName = u"P2PConn-" + (FPeerToPeer ? FPeerToPeer->MachineName() : String()) + u"(" +
                            RemoteIPPort() + u")";
  SetCurrentThreadName(threadName);
  if (FPeerToPeer) NotifyConnectionsChanged(FPeerToPeer);
  try {
    std::vector<char> buf(kRecvSize);
    int idle = 0;
    bool processInput = true, queueShort = false;
    // Each pass may run idle callbacks, handle one buffered frame, send one slice of a batch, then
    // read the socket or back off.
    while (!FTerminated) {
      // The peer has 3 s from the connection's start to identify itself,
      // whatever it sends meanwhile: nothing more of it is read after that.
      if (!IdentificationReceived() && GetTickCount64() - FCreationTicks > 3000) {
        CloseASAP();
        processInput = false;
        // A connection that cannot even send its identification ends here.
        if (GetTickCount64() - FLoopStartTicks > 5000) break;
      }
      // Idle callbacks run only when fewer than two packets are queued; a change in registrations
      // resets the back-off.
      if (queueShort) {
        int64_t before;
        {
          std::lock_guard lock(FEventsCS);
          before = FIdleEventsChanges;
        }
        ExecuteIdleEvents();
        std::lock_guard lock(FEventsCS);
        if (FIdleEventsChanges != before) idle = 0;
      }
      // One frame per pass, so sending and frame handling alternate.
      if (processInput && FInputOffset < FInputBuffer.size()) processInput = ProcessInput();
      else processInput = false;
      if (FTerminated) break;
      // A new batch is built only when the old one is fully sent.
      if (FBatchOffset >= FBatch.size()) BuildBatch();
      if (FBatchOffset < FBatch.size()) {
        const size_t n = std::min(kSendSlice, FBatch.size() - FBatchOffset);
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
        const ssize_t sent = ::send(FSocket, FBatch.data() + FBatchOffset, n, MSG_NOSIGNAL);
        if (sent > 0) {
          FTotalBytesSent += sent;
          FBatchOffset += size_t(sent);
          idle = 0;
          if (FBatchOffset >= FBatch.size()) {
            FBatch.clear();
            FBatchOffset = 0;
            std::lock_guard lock(FSendCS);
            // A large batch buffer is freed when nothing else is queued.
            if (FPacketsToSend.empty() && FBatch.capacity() > kSendSlice) FBatch.shrink_to_fit();
          }
        } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          // ENOTCONN means the non-blocking connect has not finished; it is tolerated for 5 s.
          if (errno != ENOTCONN) break;
          if (GetTickCount64() - FLoopStartTicks > 5000) break;
        }
      } else if (FStatus & csCloseASAP) {
        break;
      }
      {
        std::lock_guard lock(FSendCS);
        queueShort = FPacketsToSend.size() < 2;
      }
      // While buffered input remains, no more is read.
      if (processInput) continue;
      const ssize_t got = ::recv(FSocket, buf.data(), buf.size(), 0);
      if (got > 0) {
        FTotalBytesReceived += got;
        FInputBuffer.append(buf.data(), size_t(got));
        processInput = true;
        idle = 0;
      } else if (got == 0) {
        // 0 from recv means the peer closed the connection.
        break;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        // Back-off: the first two idle passes yield, later ones poll for 10 ms when idle callbacks
        // exist, else 500 ms; FDoze jumps straight to polling.
        if (FDoze.exchange(false))
          idle = 50;
        else
          ++idle;
        if (idle == 1 || idle == 2) {
          sched_yield();
        } else if (idle >= 3) {
          bool hasIdle;
          {
            std::lock_guard lock(FEventsCS);
            hasIdle = !FIdleEvents.empty();
          }
          WaitOnSocket(hasIdle ? 10 : 500);
        }
        // A ping goes out once the last one is older than FMaxPingAge.
        if (IdentificationReceived() && LastPingAge() > FMaxPingAge) Ping();
      } else if (errno == ENOTCONN) {
        WaitOnSocket(50);
        if (GetTickCount64() - FLoopStartTicks > 5000) break;
      } else {
        const int code = errno;
        // Reset, aborted and refused connections end quietly; other errors are logged.
        if (code != ECONNABORTED && code != ECONNRESET && code != ECONNREFUSED)
          LogMessageFmt(u"TP2PConnectionThread (%s) recv err code =%d ($%s) in %s",
                        {ConnectedToMachineName(), code, IntToHex(code, 8), threadName});
        break;
      }
    }
  } catch (const Exception& e) {
    LogException(e, u"within TP2PConnectionThread " + threadName);
  } catch (const std::exception& e) {
    LogException(e, u"within TP2PConnectionThread " + threadName);
  }
  Cleanup();
}

void TP2PConnectionThread::Cleanup() {
  // Runs once on the connection's thread when its loop ends.
  FTerminated = true;
  // exchange ensures only one close, and sets FSocket to -1 so Send sees the connection closed.
  const int fd = FSocket.exchange(-1);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  TPeerToPeer* node = FPeerToPeer;
  if (node) {
    try {
      // The node removes the connection from its lists first, before the per-connection
      // notifications run.
      node->DoConnectionClosed(*this);
    } catch (const Exception& e) {
      LogException(e, u"cleaning up TP2PConnectionThread");
    }
    NotifyConnectionsChanged(node);
  }
  std::vector<std::pair<const void*, TP2PConnectionNotify>> notify;
  {
    std::lock_guard lock(FNotificationCS);
    notify.swap(FComponentsToNotify);
  }
  // Notifications run in reverse order of registration, each outside the lock.
  for (auto it = notify.rbegin(); it != notify.rend(); ++it) {
    try {
      it->second(*this);
    } catch (const Exception& e) {
      LogException(e, u"cleaning up TP2PConnectionThread");
    }
  }
  {
    std::lock_guard lock(FSendCS);
    FPacketsToSend.clear();
  }
  FCypherAES.reset();
  {
    std::lock_guard lock(FStateCS);
    FFinished = true;
  }
  FStateChanged.notify_all();
  // Must be the last step: after it ReapFinished may join the thread and delete this object.
  if (node) node->ConnectionFinished(this);
}

// ---- node ------------------------------------------------------------------------

TPeerToPeer::TPeerToPeer() {
  // Each node registers itself so NodeAlive and FindPeerToPeer can see it.
  FSignature = kP2PSignature;
  InitP2PCryptUnit();
  InitP2PStaticRoutesUnit();
  std::lock_guard lock(NodesLock());
  Nodes().push_back(this);
}

TPeerToPeer::~TPeerToPeer() {
  {
    std::lock_guard lock(NodesLock());
    // Removed first, so callbacks still queued for the main thread skip this node.
    std::erase(Nodes(), this);
  }
  SetServer(nullptr);
  SetActive(false);
  CloseAllConnections();
  ReapFinished();
}

TPeerToPeer* FindPeerToPeer(const String& name) {
  // An empty name returns the first node.
  std::lock_guard lock(NodesLock());
  for (auto* n : Nodes())
    if (name.empty() || n->Name == name) return n;
  return nullptr;
}

void TPeerToPeer::SetActive(bool value) {
  // Activation starts the node before marking it active; deactivation stops the purge thread
  // before closing connections.
  if (value == FActive) return;
  if (value) {
    StartNode();
    FActive = true;
  } else {
    FActive = false;
    {
      std::lock_guard lock(FPurgeLock);
      FPurgeStop = true;
    }
    FPurgeWake.notify_all();
    if (FPurgeThread.joinable()) FPurgeThread.join();
    CloseAllConnections();
  }
}

void TPeerToPeer::StartNode() {
  // The connection key is read from the settings in Base64.
  const String key = ReadSettingsString(u"P2P", u"ConnectionKey", u"");
  const String mode = ReadSettingsString(u"P2P", u"Encryption", u"ECC_AES");
  {
    std::lock_guard lock(FKeyLock);
    FConnectionKey = Base64DecodeTolerant(key);
    // "XorShift", in any case, selects XorShift; any other value gives ECC_AES.
    FEncryptionMode = SameText(mode, u"XorShift") ? TP2PEncryptionMode::emXorShift : TP2PEncryptionMode::emECC_AES;
  }
  ResetKnownMachines();
  {
    std::lock_guard lock(FPurgeLock);
    FPurgeStop = false;
  }
  FPurgeThread = std::thread([this] { PurgeLoop(); });
}

void TPeerToPeer::PurgeLoop() {
  // Purges every 10 s; SetActive(false) wakes it early to stop; the lock is released while
  // purging.
  std::unique_lock lock(FPurgeLock);
  while (!FPurgeStop) {
    FPurgeWake.wait_for(lock, std::chrono::milliseconds(10000));
    if (FPurgeStop) break;
    lock.unlock();
    PurgeConnections();
    lock.lock();
  }
}

void TPeerToPeer::PurgeConnections() {
  const TDateTime now = Now();
  {
    std::lock_guard lock(FListLock);
    for (auto* c : FConnections) {
      // An AutoPurgeTime of 0 means never.
      const TDateTime t = c->AutoPurgeTime();
      if (t != 0 && t < now) c->Terminate();
    }
  }
  ReapFinished();
}

String TPeerToPeer::MachineName() const {
  std::lock_guard lock(FNameLock);
  return FMachineName;
}

void TPeerToPeer::SetMachineName(const String& value) {
  std::lock_guard lock(FNameLock);
  FMachineName = value;
}

RawByteString TPeerToPeer::MachineNameA() const { return StringToUTF8(MachineName()); }

void TPeerToPeer::SetMainServers(const std::vector<String>& lines) {
  std::lock_guard lock(FKnownLock);
  FMainServers = lines;
}

std::vector<String> TPeerToPeer::MainServers() const {
  std::lock_guard lock(FKnownLock);
  return FMainServers;
}

void TPeerToPeer::SetAllowedKeyHashes(const std::vector<String>& hashes) {
  std::lock_guard lock(FKeyLock);
  FAllowedKeyHashes = hashes;
}

bool TPeerToPeer::KeyHashAllowed(const String& hash) const {
  // An empty list allows any hash.
  std::lock_guard lock(FKeyLock);
  return FAllowedKeyHashes.empty() ||
         std::find(FAllowedKeyHashes.begin(), FAllowedKeyHashes.end(), hash) != FAllowedKeyHashes.end();
}

void TPeerToPeer::AddMainServerConnection(TP2PConnectionThread* connection) {
  std::lock_guard lock(FListLock);
  if (std::find(FMainServerConnections.begin(), FMainServerConnections.end(), connection) ==
      FMainServerConnections.end())
    FMainServerConnections.push_back(connection);
}

bool TPeerToPeer::IsMainServerConnection(TP2PConnectionThread* c) {
  std::lock_guard lock(FListLock);
  return std::find(FMainServerConnections.begin(), FMainServerConnections.end(), c) != FMainServerConnections.end();
}

RawByteString TPeerToPeer::ConnectionKey() const {
  std::lock_guard lock(FKeyLock);
  return FConnectionKey;
}

int32_t TPeerToPeer::ServerPort() const {
  // ActualPort when nonzero, otherwise the configured Port; 0 without a server.
  THTTPServer* s = Server();
  if (!s) return 0;
  return s->ActualPort() ? s->ActualPort() : s->Port();
}

void TPeerToPeer::CloseAllConnections() {
  // Repeats until the list is empty and no started thread is running.
  for (;;) {
    std::vector<TP2PConnectionThread*> unstarted;
    bool empty;
    {
      std::lock_guard lock(FListLock);
      for (auto* c : FConnections) {
        // Unstarted connections have no thread to report their end, so they are removed and
        // deleted here; started ones are terminated and awaited.
        if (c->Started())
          c->Terminate();
        else
          unstarted.push_back(c);
      }
      for (auto* c : unstarted) std::erase(FConnections, c);
      FMainServerConnections.clear();
      empty = FConnections.empty() && FRunning == 0;
    }
    // Connection threads may be waiting in DoSynchronize, so the main thread keeps serving its
    // queue while it waits.
    for (auto* c : unstarted) delete c;
    if (empty) break;
    // Connection threads may wait for the main thread: keep serving it.
    if (IsMainThread()) ProcessPendingMessages();
    std::unique_lock lock(FListLock);
    FListChanged.wait_for(lock, std::chrono::milliseconds(10));
  }
  ReapFinished();
  NotifyConnectionsChanged(this);
}

void TPeerToPeer::ReapFinished() {
  // Each finished thread is joined before its object is deleted.
  std::vector<TP2PConnectionThread*> done;
  {
    std::lock_guard lock(FListLock);
    done.swap(FFinished);
  }
  for (auto* c : done) {
    if (c->FThread.joinable()) c->FThread.join();
    delete c;
  }
}

void TPeerToPeer::AddConnection(TP2PConnectionThread* c) {
  std::lock_guard lock(FListLock);
  FConnections.push_back(c);
}

void TPeerToPeer::DoConnectionClosed(TP2PConnectionThread& connection) {
  // The callback runs without FListLock, then the connection leaves both lists.
  if (OnConnectionClosed) OnConnectionClosed(*this, connection);
  std::lock_guard lock(FListLock);
  std::erase(FConnections, &connection);
  std::erase(FMainServerConnections, &connection);
}

void TPeerToPeer::ConnectionFinished(TP2PConnectionThread* connection) {
  std::lock_guard lock(FListLock);
  FFinished.push_back(connection);
  // Pairs with the increment in Start; CloseAllConnections waits on FListChanged for this.
  --FRunning;
  FListChanged.notify_all();
}

void TPeerToPeer::ResetKnownMachines() {
  String suffix;
  if (Server()) suffix = u":" + IntToStr(ServerPort());
  const String local = GetLocalIP();
  std::lock_guard lock(FKnownLock);
  FKnownMachines.clear();
  FKnownMachines.push_back(LowerCase(MachineName()) + u"=" + local + suffix);
  FKnownMachines.push_back(u"localhost=127.0.0.1" + suffix);
  FKnownMachines.push_back(u"127.0.0.1=127.0.0.1" + suffix);
  FKnownMachinesChanged = Now();
}

String TPeerToPeer::LookupKnown(const String& lower) const {
  std::lock_guard lock(FKnownLock);
  // The node's own table wins over the main servers list.
  String v = ValueOf(FKnownMachines, lower);
  if (v.empty()) v = ValueOf(FMainServers, lower);
  return v;
}

String TPeerToPeer::ResolveMachineAddress(const String& name, bool refresh) {
  // A name with ':' is taken as host:port and resolved directly.
  if (name.find(u':') != String::npos) return ResolveHostPort(name);
  const String lower = LowerCase(name);
  String v = LookupKnown(lower);
  // With refresh, asks the main servers and looks again after 500 ms.
  if (v.empty() && refresh) {
    RequestKnownMachines();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    v = LookupKnown(lower);
  }
  return v;
}

void TPeerToPeer::SetKnownMachine(const String& address, const String& name) {
  std::lock_guard lock(FKnownLock);
  // Names are stored lowercase.
  SetLine(FKnownMachines, LowerCase(name), address);
  FKnownMachinesChanged = Now();
}

void TPeerToPeer::MergeKnownMachines(const std::vector<String>& lines) {
  std::lock_guard lock(FKnownLock);
  for (const String& l : lines) {
    const size_t eq = l.find(u'=');
    // Lines without '=' or with an empty name are skipped.
    if (eq == String::npos || eq == 0) continue;
    SetLine(FKnownMachines, LowerCase(StringView(l).substr(0, eq)), l.substr(eq + 1));
  }
  FKnownMachinesChanged = Now();
}

std::vector<String> TPeerToPeer::KnownMachines() const {
  std::lock_guard lock(FKnownLock);
  return FKnownMachines;
}

std::vector<String> TPeerToPeer::ConnectedMachineNames() {
  std::vector<String> out;
  std::lock_guard lock(FListLock);
  for (auto* c : FConnections) out.push_back(c->ConnectedToMachineName());
  return out;
}

void TPeerToPeer::RequestKnownMachines() {
  std::lock_guard lock(FListLock);
  for (auto* c : FMainServerConnections) {
    TPOInfoRequest r;
    r.Info = "KnownMachines";
    c->Send(r);
  }
}

void TPeerToPeer::SetMachineLocalTime(const String& name, const String& text) {
  std::lock_guard lock(FInfoLock);
  // Stores the remote time text with this machine's current time after ';'.
  SetLine(FMachineLocalTimes, name, text + u";" + FloatToStr(Now()));
}

std::vector<String> TPeerToPeer::MachineLocalTimes() const {
  std::lock_guard lock(FInfoLock);
  return FMachineLocalTimes;
}

std::vector<String> TPeerToPeer::GetInfo(const String& info) {
  if (info == u"KnownMachines") return KnownMachines();
  if (info == u"LocalTime") return {FloatToStr(Now())};
  return {u"Unknown info \"" + info + u"\""};
}

TP2PConnectionThread* TPeerToPeer::CreateNewConnection(TP2PEncryptionMode mode) {
  // Finished connections are reaped first, so the list does not grow with dead ones.
  ReapFinished();
  if (!FActive) {
    LogMessageFmt(u"TPeerToPeer.CreateNewConnection not Active \"%s\", \"%s\"", {Name, MachineName()});
    return nullptr;
  }
  auto* c = new TP2PConnectionThread();
  c->FPeerToPeer = this;
  c->FRawKey = ConnectionKey();
  c->FEncryptionMode = mode;
  c->FLegacyStream = FLegacyStream.load();
  AddConnection(c);
  return c;
}

TP2PConnectionThread* TPeerToPeer::ConnectToMachine(const String& name, bool start, TP2PEncryptionMode mode,
                                                    const RawByteString& connectionKey) {
  TDateTime changed = FKnownMachinesChanged;
  // Resolving with refresh may already wait 500 ms; if that fails, main servers are asked again
  // and the table is watched for up to 2 s, every 10 ms.
  String address = ResolveMachineAddress(name, true);
  if (address.empty()) {
    RequestKnownMachines();
    const uint64_t t0 = GetTickCount64();
    while (address.empty() && GetTickCount64() - t0 < 2000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (FKnownMachinesChanged != changed) {
        changed = FKnownMachinesChanged;
        address = ResolveMachineAddress(name, true);
      }
    }
    if (address.empty()) return nullptr;
  }
  TP2PConnectionThread* c = CreateNewConnection(mode);
  if (!c) return nullptr;
  {
    // A connection that does not connect leaves the list and is freed.
    TScopeExit discard([this, c] {
      {
        std::lock_guard lock(FListLock);
        std::erase(FConnections, c);
      }
      delete c;
    });
    // On false or an exception the scope exit removes and deletes the connection; Dismiss keeps
    // it.
    if (!c->Connect(this, address, connectionKey)) return nullptr;
    discard.Dismiss();
  }
  // The name is stored without its port.
  const size_t colon = name.find(u':');
  c->SetConnectedToMachineName(colon == String::npos ? name : name.substr(0, colon));
  if (start) c->Start();
  return c;
}

TP2PConnectionThread* TPeerToPeer::FindConnectionByMachineName(const String& name) {
  // Terminated connections are skipped.
  std::lock_guard lock(FListLock);
  for (auto* c : FConnections)
    if (!c->Terminated() && SameText(c->ConnectedToMachineName(), name)) return c;
  return nullptr;
}

TP2PConnectionThread* TPeerToPeer::FindConnectionByAddress(const String& ipPort) {
  std::lock_guard lock(FListLock);
  for (auto* c : FConnections)
    if (!c->Terminated() && SameText(c->RemoteIPPort(), ipPort)) return c;
  return nullptr;
}

std::vector<TP2PConnectionThread*> TPeerToPeer::Connections() {
  std::lock_guard lock(FListLock);
  return FConnections;
}

size_t TPeerToPeer::ConnectionCount() {
  std::lock_guard lock(FListLock);
  return FConnections.size();
}

String TPeerToPeer::AcceptedConnectionRefusal(const String& remoteAddress) {
  // Only accepted connections count; a limit of 0 means none.
  int32_t all = 0, fromAddress = 0;
  {
    std::lock_guard lock(FListLock);
    for (auto* c : FConnections)
      if (c->ServerSide()) {
        ++all;
        fromAddress += c->RemoteIP() == remoteAddress;
      }
  }
  // With MaxConnPerIP 3 and three accepted connections from one address, the fourth is refused.
  if (MaxConnPerIP > 0 && fromAddress >= MaxConnPerIP) return u"Too many P2P connexions from " + remoteAddress + u" -> close";
  if (MaxConn > 0 && all >= MaxConn) return u"Too many P2P connexions -> close (requester:" + remoteAddress + u")";
  return {};
}

void TPeerToPeer::TakeOverConnection(const RawByteString& data, THTTPConnectionThread& connection,
                                     const String& remoteAddress) {
  // data is the peeked start of the stream; the HTTP connection's socket becomes a node
  // connection.
  TSocketTCP* sock = connection.Socket();
  if (!sock) return;
  // The HTTP server no longer counts the connection: the node does.
  const String refusal = AcceptedConnectionRefusal(remoteAddress);
  if (!refusal.empty()) {
    if (THTTPServer* s = Server()) s->DebugLog(refusal);
    sock->Close(0);
    return;
  }
  const int fd = sock->Handle();
  // The HTTP side gives up the handle, so only the node closes it.
  sock->SurrenderHandle();
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The peeked bytes are still queued in the socket: take them out, so that
  // each frame is read exactly once.
  RawByteString input;
  input.resize(data.size());
  size_t got = 0;
  const uint64_t t0 = GetTickCount64();
  // Reads the peeked bytes out for up to 2 s, so each frame is read once.
  while (got < data.size() && GetTickCount64() - t0 < 2000) {
    const ssize_t n = ::recv(fd, input.data() + got, data.size() - got, 0);
    if (n > 0)
      got += size_t(n);
    else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 50);
    } else
      break;
  }
  // Fewer bytes than were peeked may have arrived in time.
  input.resize(got);
  auto* c = new TP2PConnectionThread();
  c->FSocket = fd;
  c->FStatus |= csServerSide;
  c->FInputBuffer = std::move(input);
  c->FPeerToPeer = this;
  c->FRawKey = ConnectionKey();
  c->FRemoteAddr = remoteAddress;
  c->FRemotePort = 0;
  // 16 random bytes; IdentificationArrived refuses any nonce of another size.
  c->FConnectionNonce = CryptoRandomBytes(16);
  {
    std::lock_guard lock(FKeyLock);
    c->FEncryptionMode = FEncryptionMode;
  }
  AddConnection(c);
  // A node that may speak the older stream answers in the form its peer
  // speaks, once the first bytes tell it.
  if (FLegacyStream)
    c->FFormPending = true;
  else
    c->SendAcceptingIdentification();
  // Started only after the identification is queued, so it goes out first.
  c->Start();
}

}  // namespace olvarn
