// Client connections of the release server: the sockets, plain or TLS, and what a response still has to
// send. Every call here returns at once; waiting is the event loop's.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace gx::server {

using TClock = std::chrono::steady_clock;

// An open file descriptor, closed with its owner.
class TServerFile {
 public:
  explicit TServerFile(int aDescriptor) : fDescriptor(aDescriptor) {}
  ~TServerFile();
  TServerFile(const TServerFile&) = delete;
  TServerFile& operator=(const TServerFile&) = delete;
  int Descriptor() const { return fDescriptor; }

 private:
  int fDescriptor;
};

// Every open client socket, so that a stop can wake at once whoever waits on one.
class TOpenSockets {
 public:
  // False once stopping: the caller closes the socket unserved.
  bool Add(int aSocket);
  void Remove(int aSocket);
  void StopAll();
  const std::atomic<bool>& Stopping() const { return fStopping; }

 private:
  std::mutex fMutex;
  std::unordered_set<int> fSockets;
  std::atomic<bool> fStopping{false};
};

// An accepted socket, registered with TOpenSockets until it is closed, so that a stop never shuts down a
// descriptor number that was closed and given to another file meanwhile.
class TClientSocket {
 public:
  TClientSocket(int aSocket, TOpenSockets& aOpen) : fSocket(aSocket), fOpen(aOpen) {}
  ~TClientSocket();
  TClientSocket(const TClientSocket&) = delete;
  TClientSocket& operator=(const TClientSocket&) = delete;

 private:
  int fSocket;
  TOpenSockets& fOpen;
};

// What a connection still has to send of one response: bytes of its own (status line, headers, small
// bodies), then at most one body taken by reference instead of copied: a shared text (the file list) or
// a range of an open file.
struct TOutput {
  std::string Bytes;
  std::size_t BytesSent = 0;
  std::shared_ptr<const std::string> Text;
  std::shared_ptr<const TServerFile> File;
  std::uint64_t Offset = 0;  // into Text or File
  std::uint64_t Left = 0;    // of Text or File

  bool Empty() const { return BytesSent == Bytes.size() && Left == 0; }
  void Clear();
};

enum class TWriteResult { Done, Waiting, Failed };

// One client connection, plain or TLS, on a non-blocking socket.
class TConnection {
 public:
  TConnection(int aSocket, SSL_CTX* aContext, const std::atomic<bool>& aStopping);
  ~TConnection();
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  int Socket() const { return fSocket; }
  bool Tls() const { return fTls; }

  // One step of the TLS handshake: 1 done, 0 to be continued once aWait (POLLIN or POLLOUT) is ready,
  // -1 failed.
  int HandshakeStep(short& aWait);

  // What has arrived, without waiting: some bytes, 0 at the end of the stream, or -1 with aWait set to
  // what to wait for before trying again (0 on an error).
  ssize_t ReadNow(char* aBuffer, std::size_t aSize, short& aWait);
  // Some bytes, 0 at the end of the stream, -1 on an error or when aDeadline passed.
  ssize_t Read(char* aBuffer, std::size_t aSize, TClock::time_point aDeadline);

  // Sends what the socket takes now, up to a turn's worth, so that one fast reader cannot keep the thread
  // from every other connection: Done once aOutput is sent, Waiting with aWait set when the socket is full
  // or the turn is over, Failed when the connection broke or a file ended before its range (cut short since
  // it was opened: no made-up bytes are sent). aProgress tells whether anything went out.
  TWriteResult WriteNow(TOutput& aOutput, short& aWait, bool& aProgress);

  // After a refusal: no more bytes go out, but what the client still sends can be read and dropped.
  void ShutdownWrite();

 private:
  TWriteResult WritePlain(TOutput& aOutput, short& aWait, bool& aProgress);
  TWriteResult WriteTls(TOutput& aOutput, short& aWait, bool& aProgress);
  bool Wait(short aEvents, TClock::time_point aDeadline);

  int fSocket;
  const std::atomic<bool>& fStopping;
  bool fTls;
  SSL* fSsl = nullptr;
  // TLS only: plain bytes taken from the output and not yet accepted by SSL_write, which must be called
  // again with the same bytes.
  std::vector<char> fBlock;
  std::size_t fBlockSent = 0;
};

}  // namespace gx::server
