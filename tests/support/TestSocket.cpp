/*
 * A minimal TCP server on the loopback address that answers one connection at a time with whatever
 * bytes the caller supplies, and a way to get a port where nothing listens. The part for each
 * system gives the same few names, so the code below them is shared. AnswerNext blocks in accept
 * until a client comes, or until Stop, called from another thread, connects to the listener
 * itself. Stop sets fStopped before it connects, so the woken AnswerNext can tell that connection
 * from a client's.
 */
#include "TestSocket.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "GX_Error.h"

namespace gx::test {

namespace {

#ifdef _WIN32
using TNative = SOCKET;
using TLength = int;
constexpr TNative kNoSocket = INVALID_SOCKET;
constexpr int kNoSignal = 0;
constexpr int kShutWrite = SD_SEND;

void CloseNative(TNative aSocket) {
  ::closesocket(aSocket);
}

// Winsock needs its start-up once per process before the first socket.
TNative NewSocket() {
  // A local static is initialised once even when several threads arrive together, and its result
  // is kept for later calls.
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) RaiseError("Winsock did not start");
  return ::socket(AF_INET, SOCK_STREAM, 0);
}
#else
using TNative = int;
using TLength = socklen_t;
constexpr TNative kNoSocket = -1;
// Without this flag, sending to a client that has closed would raise SIGPIPE and end the whole
// test program; with it, send just fails. Winsock has no such signal.
constexpr int kNoSignal = MSG_NOSIGNAL;
constexpr int kShutWrite = SHUT_WR;

void CloseNative(TNative aSocket) {
  ::close(aSocket);
}

TNative NewSocket() {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
#endif

sockaddr_in Loopback(int aPort) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(aPort));
  return address;
}

// Binds aSocket to a free port of the loopback address and tells the port, or 0.
int BindToFreePort(TNative aSocket) {
  // Port 0 lets the system choose; getsockname then overwrites address with the port it chose.
  sockaddr_in address = Loopback(0);
  TLength length = sizeof(address);
  if (::bind(aSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(aSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

}  // namespace

TLoopbackListener::TLoopbackListener() {
  const TNative socket = NewSocket();
  if (socket == kNoSocket) RaiseError("The test server has no socket");
  fSocket = static_cast<std::intptr_t>(socket);
  fPort = BindToFreePort(socket);
  if (fPort == 0 || ::listen(socket, 8) != 0) {
    // The destructor does not run when the constructor throws, so the socket is closed here.
    CloseNative(socket);
    RaiseError("The test server cannot listen");
  }
}

TLoopbackListener::~TLoopbackListener() {
  CloseNative(static_cast<TNative>(fSocket));
}

bool TLoopbackListener::AnswerNext(const std::function<std::string(const std::string& aHead)>& aReply) {
  const TNative connection = ::accept(static_cast<TNative>(fSocket), nullptr, nullptr);
  if (connection == kNoSocket) return false;
  if (fStopped) {
    CloseNative(connection);
    return false;
  }
  std::string head;
  char buffer[4096];
  // The head may arrive in pieces, so the blank line is searched for in all that has come so far.
  // What follows it in the same piece stays in head, and a client that closes early still gets
  // aReply called with the part received.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const auto count = ::recv(connection, buffer, static_cast<int>(sizeof(buffer)), 0);
    if (count <= 0) break;
    head.append(buffer, static_cast<std::size_t>(count));
  }
  const std::string reply = aReply(head);
  // send may take only part of the reply; the loop goes on from there.
  for (std::size_t sent = 0; sent < reply.size();) {
    const auto count =
        ::send(connection, reply.data() + sent, static_cast<int>(reply.size() - sent), kNoSignal);
    if (count <= 0) break;
    sent += static_cast<std::size_t>(count);
  }
  ::shutdown(connection, kShutWrite);
  // Reads until the client closes or the connection fails. Closing with unread data could reset
  // the connection and lose the end of the reply.
  while (::recv(connection, buffer, static_cast<int>(sizeof(buffer)), 0) > 0) {
  }
  CloseNative(connection);
  return true;
}

void TLoopbackListener::Stop() {
  // A connection of its own wakes a waiting accept on every system; closing the socket does not everywhere.
  fStopped = true;
  const TNative waker = NewSocket();
  if (waker == kNoSocket) return;
  const sockaddr_in address = Loopback(fPort);
  ::connect(waker, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  CloseNative(waker);
}

// The port was free a moment ago and has no listener once the probe is closed, so connecting to it
// is refused unless another program takes it meanwhile.
int RefusingPort() {
  const TNative probe = NewSocket();
  if (probe == kNoSocket) RaiseError("The test has no socket");
  const int port = BindToFreePort(probe);
  CloseNative(probe);
  return port;
}

}  // namespace gx::test
