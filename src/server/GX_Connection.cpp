#include "GX_Connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace gx::server {

namespace {

// Bytes one connection may send in one turn before the others get theirs.
constexpr std::size_t kTurnBytes = 512 * 1024;
// Plain bytes encrypted at once on a TLS connection: four full records, and the headers go out in the
// same record as the body's first bytes.
constexpr std::size_t kTlsBlock = 64 * 1024;

short Wanted(int aSslError) {
  if (aSslError == SSL_ERROR_WANT_READ) return POLLIN;
  if (aSslError == SSL_ERROR_WANT_WRITE) return POLLOUT;
  return 0;
}

// Takes aCount sent bytes off the front of aOutput: its own bytes first, then the text body.
void Consume(TOutput& aOutput, std::size_t aCount) {
  const std::size_t own = std::min(aCount, aOutput.Bytes.size() - aOutput.BytesSent);
  aOutput.BytesSent += own;
  aCount -= own;
  aOutput.Offset += aCount;
  aOutput.Left -= aCount;
}

}  // namespace

TServerFile::~TServerFile() {
  ::close(fDescriptor);
}

bool TOpenSockets::Add(int aSocket) {
  const std::lock_guard lock(fMutex);
  if (fStopping) return false;
  fSockets.insert(aSocket);
  return true;
}

void TOpenSockets::Remove(int aSocket) {
  const std::lock_guard lock(fMutex);
  fSockets.erase(aSocket);
}

void TOpenSockets::StopAll() {
  const std::lock_guard lock(fMutex);
  fStopping = true;
  for (const int socket : fSockets) ::shutdown(socket, SHUT_RDWR);
}

TClientSocket::~TClientSocket() {
  fOpen.Remove(fSocket);
  ::shutdown(fSocket, SHUT_RDWR);
  ::close(fSocket);
}

void TOutput::Clear() {
  Bytes.clear();
  BytesSent = 0;
  Text.reset();
  File.reset();
  Offset = 0;
  Left = 0;
}

TConnection::TConnection(int aSocket, SSL_CTX* aContext, const std::atomic<bool>& aStopping)
    : fSocket(aSocket), fStopping(aStopping), fTls(aContext != nullptr) {
  ::fcntl(fSocket, F_SETFL, ::fcntl(fSocket, F_GETFL) | O_NONBLOCK);
  // Headers and body may go out in separate writes; with Nagle's algorithm the second waits for the
  // client's delayed acknowledgement (about 40 ms a request on a reused connection).
  int yes = 1;
  ::setsockopt(fSocket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  if (fTls) {
    fSsl = SSL_new(aContext);
    if (fSsl != nullptr && SSL_set_fd(fSsl, fSocket) != 1) {
      SSL_free(fSsl);
      fSsl = nullptr;
    }
    // A write that the socket cannot take whole is resumed later, from the same block.
    if (fSsl != nullptr) SSL_set_mode(fSsl, SSL_MODE_ENABLE_PARTIAL_WRITE);
  }
}

TConnection::~TConnection() {
  if (fSsl == nullptr) return;
  // Once stopping, every socket is shut down: a close_notify could only fail, and this may be a thread
  // that does not block SIGPIPE.
  if (!fStopping) SSL_shutdown(fSsl);
  SSL_free(fSsl);
}

int TConnection::HandshakeStep(short& aWait) {
  aWait = 0;
  if (fSsl == nullptr) return -1;
  const int result = SSL_accept(fSsl);
  if (result == 1) return 1;
  aWait = Wanted(SSL_get_error(fSsl, result));
  return aWait != 0 ? 0 : -1;
}

ssize_t TConnection::ReadNow(char* aBuffer, std::size_t aSize, short& aWait) {
  aWait = 0;
  if (fSsl != nullptr) {
    const int result = SSL_read(fSsl, aBuffer, static_cast<int>(std::min<std::size_t>(aSize, INT_MAX)));
    if (result > 0) return result;
    const int error = SSL_get_error(fSsl, result);
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    aWait = Wanted(error);
    return -1;
  }
  if (fTls) return -1;
  for (;;) {
    const ssize_t result = ::recv(fSocket, aBuffer, aSize, 0);
    if (result >= 0) return result;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) aWait = POLLIN;
    return -1;
  }
}

ssize_t TConnection::Read(char* aBuffer, std::size_t aSize, TClock::time_point aDeadline) {
  for (;;) {
    short wait = 0;
    const ssize_t result = ReadNow(aBuffer, aSize, wait);
    if (result >= 0) return result;
    if (wait == 0 || !Wait(wait, aDeadline)) return -1;
  }
}

TWriteResult TConnection::WriteNow(TOutput& aOutput, short& aWait, bool& aProgress) {
  aWait = 0;
  aProgress = false;
  if (fTls) return fSsl != nullptr ? WriteTls(aOutput, aWait, aProgress) : TWriteResult::Failed;
  return WritePlain(aOutput, aWait, aProgress);
}

TWriteResult TConnection::WritePlain(TOutput& aOutput, short& aWait, bool& aProgress) {
  for (std::size_t turn = 0; turn < kTurnBytes;) {
    ssize_t sent = 0;
    const std::size_t own = aOutput.Bytes.size() - aOutput.BytesSent;
    if (own > 0) {
      // The headers and a text body in one call; before a file body, MSG_MORE keeps the headers for the
      // same packet as the file's first bytes.
      iovec parts[2] = {{aOutput.Bytes.data() + aOutput.BytesSent, own}, {nullptr, 0}};
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = 1;
      if (aOutput.Text && aOutput.Left > 0) {
        parts[1] = {const_cast<char*>(aOutput.Text->data() + aOutput.Offset), aOutput.Left};
        message.msg_iovlen = 2;
      }
      sent = ::sendmsg(fSocket, &message, MSG_NOSIGNAL | (aOutput.File && aOutput.Left > 0 ? MSG_MORE : 0));
    } else if (aOutput.Left == 0) {
      return TWriteResult::Done;
    } else if (aOutput.Text) {
      sent = ::send(fSocket, aOutput.Text->data() + aOutput.Offset, aOutput.Left, MSG_NOSIGNAL);
    } else {
      auto offset = static_cast<off_t>(aOutput.Offset);
      sent = ::sendfile(fSocket, aOutput.File->Descriptor(), &offset,
                        static_cast<std::size_t>(std::min<std::uint64_t>(aOutput.Left, kTurnBytes - turn)));
      if (sent == 0) return TWriteResult::Failed;
    }
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return TWriteResult::Failed;
      aWait = POLLOUT;
      return TWriteResult::Waiting;
    }
    Consume(aOutput, static_cast<std::size_t>(sent));
    turn += static_cast<std::size_t>(sent);
    aProgress = true;
  }
  aWait = POLLOUT;
  return aOutput.Empty() ? TWriteResult::Done : TWriteResult::Waiting;
}

TWriteResult TConnection::WriteTls(TOutput& aOutput, short& aWait, bool& aProgress) {
  for (std::size_t turn = 0; turn < kTurnBytes;) {
    if (fBlockSent == fBlock.size()) {
      fBlock.clear();
      fBlockSent = 0;
      const std::size_t own = aOutput.Bytes.size() - aOutput.BytesSent;
      fBlock.insert(fBlock.end(), aOutput.Bytes.begin() + static_cast<std::ptrdiff_t>(aOutput.BytesSent),
                    aOutput.Bytes.end());
      aOutput.BytesSent += own;
      const std::size_t room = fBlock.size() < kTlsBlock ? kTlsBlock - fBlock.size() : 0;
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(aOutput.Left, room));
      if (take > 0 && aOutput.Text) {
        const char* from = aOutput.Text->data() + aOutput.Offset;
        fBlock.insert(fBlock.end(), from, from + take);
        aOutput.Offset += take;
        aOutput.Left -= take;
      } else if (take > 0) {
        const std::size_t at = fBlock.size();
        fBlock.resize(at + take);
        const ssize_t got =
            ::pread(aOutput.File->Descriptor(), fBlock.data() + at, take, static_cast<off_t>(aOutput.Offset));
        if (got <= 0) return TWriteResult::Failed;
        fBlock.resize(at + static_cast<std::size_t>(got));
        aOutput.Offset += static_cast<std::uint64_t>(got);
        aOutput.Left -= static_cast<std::uint64_t>(got);
      }
      if (fBlock.empty()) {
        // A connection between responses holds no block: thousands of idle ones cost no memory for it.
        std::vector<char>().swap(fBlock);
        return TWriteResult::Done;
      }
    }
    const std::size_t count = fBlock.size() - fBlockSent;
    const int result =
        SSL_write(fSsl, fBlock.data() + fBlockSent, static_cast<int>(std::min<std::size_t>(count, INT_MAX)));
    if (result <= 0) {
      aWait = Wanted(SSL_get_error(fSsl, result));
      return aWait != 0 ? TWriteResult::Waiting : TWriteResult::Failed;
    }
    fBlockSent += static_cast<std::size_t>(result);
    turn += static_cast<std::size_t>(result);
    aProgress = true;
  }
  aWait = POLLOUT;
  return TWriteResult::Waiting;
}

void TConnection::ShutdownWrite() {
  if (fSsl == nullptr) ::shutdown(fSocket, SHUT_WR);
}

bool TConnection::Wait(short aEvents, TClock::time_point aDeadline) {
  for (;;) {
    if (fStopping) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(aDeadline - TClock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fSocket, aEvents, 0};
    const int result = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (result > 0) return true;
    if (result < 0 && errno != EINTR) return false;
  }
}

}  // namespace gx::server
