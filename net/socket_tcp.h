// One connected TCP socket: non-blocking, with raw-data trace events, bounded
// waits, linger-controlled closing and a streamed send with time-out.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "core/types.h"

namespace olvarn {

class TStream;
class TSocketTCP;

using TSocketRawDataEvent = std::function<void(TSocketTCP& sender, const RawByteString& data)>;
using TSocketProgressEvent = std::function<void(int64_t sent, int64_t total, void* userData)>;

enum TSocketKeepAlive { skaNone, skaFast, skaNormal };

class TSocketTCP {
 public:
  // Wraps an accepted socket and owns the handle from now on.
  TSocketTCP(void* aServer, const sockaddr_in& aBindAddr, int socketHandle);
  virtual ~TSocketTCP();
  TSocketTCP(const TSocketTCP&) = delete;
  TSocketTCP& operator=(const TSocketTCP&) = delete;

  // Bytes transferred; 0 with the system error in error when nothing was
  // (0 after an orderly close by the peer).
  virtual int32_t Recv(void* buffer, int32_t size, int& error);
  virtual int32_t Peek(void* buffer, int32_t size, int& error);
  virtual int32_t Send(const void* buffer, int32_t size, int& error);
  // Waits until the socket can be read (or written) or the time is up.
  void Wait(uint32_t milliSeconds, bool forWrite = false);
  virtual void ShutDownSend();
  virtual void Close(int32_t shutdownTimeOut);
  virtual void Close2(int32_t shutdownTimeOut);
  virtual void Reset();
  virtual void SetShutDownTimeout(int32_t shutdownTimeOut);
  // Forgets the handle: another owner holds it now.
  void SurrenderHandle();
  String RemoteIP() const;
  void SetTCPNoDelay(bool value);
  // Sends the whole stream and frees it; true when every byte went out.
  bool WriteToSocket(std::unique_ptr<TStream> stream, int32_t timeOut, const TSocketProgressEvent& onProgress = {},
                     void* userData = nullptr);

  void* ServerObject() const { return FServerObject; }
  int Handle() const { return FHandle; }
  const sockaddr_in& BindAddr() const { return FBindAddr; }
  bool IsInFinWaitState() const { return FIsInFinWaitState; }
  const String& RemoteAddress() const { return FRemoteAddress; }
  int32_t RemotePort() const { return FRemotePort; }

  TSocketRawDataEvent OnRawRecv, OnRawPeek, OnRawSend;

  static bool IsWouldBlock(int error);

 private:
  void* FServerObject = nullptr;
  int FHandle = -1;
  sockaddr_in FBindAddr{};
  bool FIsInFinWaitState = false;
  String FRemoteAddress;
  int32_t FRemotePort = 0;
};

}  // namespace olvarn
