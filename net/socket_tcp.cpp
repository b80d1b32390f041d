/*
 * Wraps one already-accepted TCP socket descriptor: the constructor puts it in non-blocking mode
 * and the destructor closes it. Recv, Peek and Send return the bytes moved, or 0 with an
 * errno-style code, and fire the matching raw-data event only when bytes actually moved.
 * WriteToSocket streams a whole TStream by looping over Send, IsWouldBlock and Wait under a time
 * budget. Close, Close2 and Reset end the connection in different ways, and each sets FHandle to
 * -1, which every other method checks first.
 */
#include "net/socket_tcp.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/error_log.h"
#include "core/exceptions.h"
#include "core/net_services.h"
#include "core/streams.h"
#include "core/variant.h"

namespace olvarn {

TSocketTCP::TSocketTCP(void* aServer, const sockaddr_in& aBindAddr, int socketHandle)
    : FServerObject(aServer), FHandle(socketHandle), FBindAddr(aBindAddr) {
  // A negative handle is stored as it is and skips the fcntl calls.
  if (FHandle >= 0) {
    const int flags = fcntl(FHandle, F_GETFL, 0);
    if (flags < 0 || fcntl(FHandle, F_SETFL, flags | O_NONBLOCK) < 0)
      throw Exception(u"WSAEventSelect failed, err :" + ToString16(std::to_string(errno)));
  }
}

// A zero timeout takes the plain close path, so destruction never lingers or half-closes.
TSocketTCP::~TSocketTCP() { Close(0); }

// EINTR counts with the would-block codes, so an interrupted call is retried like a full buffer.
bool TSocketTCP::IsWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int32_t TSocketTCP::Recv(void* buffer, int32_t size, int& error) {
  // With no handle, -1 takes the error branch, which reports EBADF without calling recv.
  const ssize_t n = FHandle < 0 ? -1 : ::recv(FHandle, buffer, static_cast<size_t>(size), 0);
  if (n <= 0) {
    error = n == 0 ? 0 : (FHandle < 0 ? EBADF : errno);
    return 0;
  }
  error = 0;
  // The event receives a copy of only the n bytes received, not the whole buffer size.
  if (OnRawRecv) OnRawRecv(*this, RawByteString(static_cast<const char*>(buffer), static_cast<size_t>(n)));
  return static_cast<int32_t>(n);
}

int32_t TSocketTCP::Peek(void* buffer, int32_t size, int& error) {
  // MSG_PEEK leaves the data queued, so the next Recv returns the same bytes again.
  const ssize_t n = FHandle < 0 ? -1 : ::recv(FHandle, buffer, static_cast<size_t>(size), MSG_PEEK);
  if (n <= 0) {
    error = n == 0 ? 0 : (FHandle < 0 ? EBADF : errno);
    return 0;
  }
  error = 0;
  if (OnRawPeek) OnRawPeek(*this, RawByteString(static_cast<const char*>(buffer), static_cast<size_t>(n)));
  return static_cast<int32_t>(n);
}

int32_t TSocketTCP::Send(const void* buffer, int32_t size, int& error) {
  // MSG_NOSIGNAL: a peer that went away gives EPIPE here instead of a signal.
  const ssize_t n = FHandle < 0 ? -1 : ::send(FHandle, buffer, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (n <= 0) {
    error = n == 0 ? 0 : (FHandle < 0 ? EBADF : errno);
    return 0;
  }
  error = 0;
  if (OnRawSend) OnRawSend(*this, RawByteString(static_cast<const char*>(buffer), static_cast<size_t>(n)));
  return static_cast<int32_t>(n);
}

// The poll result is not returned: readiness, timeout and error all look alike, so callers retry
// their I/O to find out which happened.
void TSocketTCP::Wait(uint32_t milliSeconds, bool forWrite) {
  if (FHandle < 0) return;
  pollfd p{FHandle, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  ::poll(&p, 1, static_cast<int>(milliSeconds));
}

void TSocketTCP::SetShutDownTimeout(int32_t shutdownTimeOut) {
  // SO_LINGER counts in seconds; zero or negative values leave the option unchanged.
  if (FHandle >= 0 && shutdownTimeOut > 0) {
    linger l{1, shutdownTimeOut};
    setsockopt(FHandle, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
}

void TSocketTCP::ShutDownSend() {
  // The flag stops a second SHUT_WR and stays set until the handle is closed.
  if (FHandle >= 0 && !FIsInFinWaitState) {
    ::shutdown(FHandle, SHUT_WR);
    FIsInFinWaitState = true;
  }
}

void TSocketTCP::Close(int32_t shutdownTimeOut) {
  if (FHandle < 0) return;
  // With a positive timeout, the socket is made blocking again, linger is set and the write side
  // is shut before close; a timeout of 0 just closes.
  if (shutdownTimeOut > 0) {
    const int flags = fcntl(FHandle, F_GETFL, 0);
    if (flags >= 0) fcntl(FHandle, F_SETFL, flags & ~O_NONBLOCK);
    SetShutDownTimeout(shutdownTimeOut);
    ShutDownSend();
  }
  ::close(FHandle);
  FHandle = -1;
  FIsInFinWaitState = false;
}

void TSocketTCP::Close2(int32_t shutdownTimeOut) {
  if (FHandle < 0) return;
  SetShutDownTimeout(shutdownTimeOut);
  // Both directions are shut unless ShutDownSend already half-closed the socket; unlike Close, the
  // socket stays non-blocking.
  if (!FIsInFinWaitState) ::shutdown(FHandle, SHUT_RDWR);
  ::close(FHandle);
  FHandle = -1;
  FIsInFinWaitState = false;
}

void TSocketTCP::Reset() {
  if (FHandle < 0) return;
  // Linger on with a zero time makes close drop unsent data and reset the connection instead of
  // sending a normal FIN.
  linger l{1, 0};
  setsockopt(FHandle, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(FHandle);
  FHandle = -1;
  FIsInFinWaitState = false;
}

// The descriptor stays open; Close and the destructor then see -1 and do nothing.
void TSocketTCP::SurrenderHandle() { FHandle = -1; }

// Taken from the address passed at construction, not queried from the socket.
String TSocketTCP::RemoteIP() const { return IPv4ToStr(FBindAddr.sin_addr.s_addr); }

void TSocketTCP::SetTCPNoDelay(bool value) {
  if (FHandle < 0) return;
  int v = value ? 1 : 0;
  setsockopt(FHandle, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
}

bool TSocketTCP::WriteToSocket(std::unique_ptr<TStream> stream, int32_t timeOut, const TSocketProgressEvent& onProgress,
                               void* userData) {
  const int64_t size = stream->Size();
  int64_t chunk, budget;
  // Chunk and budget scale with stream size. With timeOut 10000: a 10000-byte stream gets
  // 32768-byte reads and 2500 ms, a 100000-byte stream gets 131072 and 10000 ms, and a
  // 1000000-byte stream gets 524288 and 40000 ms.
  if (size <= 32767) {
    chunk = 32768;
    budget = timeOut / 4;
  } else if (size > 262143) {
    chunk = 524288;
    budget = static_cast<int64_t>(timeOut) * 4;
  } else {
    chunk = 131072;
    budget = timeOut;
  }
  const int64_t fullBudget = budget;
  if (onProgress) onProgress(0, size, userData);
  int64_t remaining = size, sent = 0;
  try {
    // The buffer is no larger than the stream and at least one byte long.
    std::vector<char> buf(static_cast<size_t>(std::min(chunk, std::max<int64_t>(size, 1))));
    bool failed = false;
    // Each successful send refills the budget, so only waiting time without progress uses it up.
    while (remaining > 0 && budget > 0 && !failed) {
      const int64_t want = std::min<int64_t>(remaining, static_cast<int64_t>(buf.size()));
      const int64_t got = stream->Read(buf.data(), want);
      // When the stream ends early, remaining stays above zero, so the result is false.
      if (got <= 0) break;
      int64_t done = 0;
      while (done < got) {
        int error = 0;
        const int32_t n = Send(buf.data() + done, static_cast<int32_t>(got - done), error);
        if (n > 0) {
          budget = fullBudget;
          done += n;
          sent += n;
          remaining -= n;
          if (onProgress) onProgress(sent, size, userData);
          continue;
        }
        if (IsWouldBlock(error)) {
          Wait(50, true);
          // Each wait costs 50 ms of budget, even if poll returned sooner.
          budget -= 50;
          if (budget >= 0) continue;
          break;
        }
        // Abort, reset and broken-pipe errors mean the peer left, so they are not logged.
        if (error != ECONNABORTED && error != ECONNRESET && error != EPIPE)
          LogMessageFmt(u"WriteToSocket unhandled sock error %d", {Variant(error)});
        failed = true;
        break;
      }
      // A partly sent chunk means the time ran out or sending failed, so the outer loop ends as
      // well.
      if (done < got) break;
    }
    if (remaining > 0 && !failed && budget <= 0)
      LogMessageFmt(u"WriteToSocket timeout occured after %d", {Variant(static_cast<int32_t>(fullBudget))});
  } catch (const Exception& e) {
    LogException(e, u"WriteToSocket");
    // The stream is still freed by its unique_ptr as the exception leaves.
    throw;
  }
  return remaining == 0;
}

}  // namespace olvarn
