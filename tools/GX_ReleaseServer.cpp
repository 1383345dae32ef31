#include "GX_ReleaseServer.h"

#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>
#include <unordered_set>

#include "GX_Error.h"
#include "GX_ServerAPI.h"
#include "GX_Signature.h"
#include "GX_Utils.h"

namespace gx {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

namespace {

// Each busy worker holds one block: small enough that many downloads at once stay within a few megabytes.
constexpr std::size_t kSendBlock = 32 * 1024;
// A real client's head is well under 2 KiB; the limits only bound what a hostile one can make us hold.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
constexpr int kMaxHeaderLines = 64;
// The kernel caps this at net.core.somaxconn; httplib's own 5 made bursts of clients wait for SYN retries.
constexpr int kListenBacklog = 1024;
// httplib's Keep-Alive header announces 5 s.
constexpr auto kIdleTimeout = 5s;
// How long a worker that has answered a request waits for the next one before handing the connection to the
// head reader: long enough for a client's next request on the same host or a near one, short enough that
// the only way to hold a worker is to keep it busy with whole requests.
constexpr auto kNextHeadGrace = 5ms;
// How often the head reader looks for connections whose head is late.
constexpr auto kSweepInterval = 100ms;
// A client that stops reading a download holds a worker no longer than this.
constexpr auto kWriteTimeout = 30s;
// Connections are rotated now and then so that one client cannot keep a worker for good.
constexpr int kMaxRequestsPerConnection = 10000;
// Sizes of listed files can change without the folder's time changing (a file being written).
constexpr auto kListingMaxAge = 1s;
// Folder times come from a coarse clock: a change this soon after a listing may carry the same time.
constexpr std::int64_t kClockGrainNs = 50'000'000;
// After refusing a request, what the client still sends is read and dropped, up to these bounds, so that
// closing does not reset the connection before the client has read the refusal.
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr auto kLingerTime = 2s;

std::string HostForUrl(const std::string& aHost) {
  return aHost.find(':') != std::string::npos ? "[" + aHost + "]" : aHost;
}

void Refuse(httplib::Response& aResponse, int aStatus, const std::string& aText) {
  aResponse.status = aStatus;
  aResponse.set_content(aText + "\n", "text/plain");
}

bool IsHiddenControl(std::uint32_t aCodePoint) {
  return (aCodePoint >= 0x80 && aCodePoint <= 0x9f) || aCodePoint == 0x061c || aCodePoint == 0x200e ||
         aCodePoint == 0x200f || aCodePoint == 0x2028 || aCodePoint == 0x2029 ||
         (aCodePoint >= 0x202a && aCodePoint <= 0x202e) || (aCodePoint >= 0x2066 && aCodePoint <= 0x2069);
}

std::string JsonString(const std::string& aText) {
  // Names come from the file system and need not be valid UTF-8; such bytes are replaced, not refused.
  return nlohmann::json(aText).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Written entry by entry: a document of nlohmann objects for a folder of 20,000 archives takes many
// megabytes for a moment, on whichever worker refreshes the listing.
std::string FileListJson(const std::vector<TGXReleaseArchive>& aArchives, const std::string& aUrlPrefix) {
  std::string json = "[";
  for (const TGXReleaseArchive& archive : aArchives) {
    if (json.size() > 1) json += ',';
    json += "{\"name\":" + JsonString(archive.Name) + ",\"size\":" + std::to_string(archive.Size) +
            ",\"url\":" + JsonString(aUrlPrefix + PercentEncode(archive.Name)) + "}";
  }
  json += ']';
  return json;
}

std::int64_t Nanoseconds(const timespec& aTime) {
  return static_cast<std::int64_t>(aTime.tv_sec) * 1'000'000'000 + aTime.tv_nsec;
}

std::string_view Trim(std::string_view aText) {
  while (!aText.empty() && (aText.front() == ' ' || aText.front() == '\t')) aText.remove_prefix(1);
  while (!aText.empty() && (aText.back() == ' ' || aText.back() == '\t')) aText.remove_suffix(1);
  return aText;
}

bool ParseNumber(std::string_view aText, std::uint64_t& aValue) {
  if (aText.empty() || aText.size() > 19) return false;
  std::uint64_t value = 0;
  for (const char c : aText) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  aValue = value;
  return true;
}

struct TByteRange {
  std::uint64_t Start = 0;
  std::uint64_t End = 0;  // one past the last byte
};

enum class TRangeOutcome { Whole, Partial, Unsatisfiable };

// RFC 9110 byte ranges against a file of aSize bytes. Ranges are merged where they overlap or touch, so no
// request makes the reply longer than the file; more than one range left is answered with the whole file
// (a client asking for several pieces gets them all, in one plain reply). A malformed header is ignored.
TRangeOutcome ResolveRanges(std::string_view aHeader, std::uint64_t aSize, TByteRange& aRange) {
  aHeader = Trim(aHeader);
  if (!aHeader.starts_with("bytes=")) return TRangeOutcome::Whole;
  aHeader.remove_prefix(6);
  std::vector<TByteRange> ranges;
  while (!aHeader.empty()) {
    const std::size_t comma = aHeader.find(',');
    const std::string_view piece = Trim(aHeader.substr(0, comma));
    aHeader = comma == std::string_view::npos ? std::string_view() : aHeader.substr(comma + 1);
    if (piece.empty()) continue;
    const std::size_t dash = piece.find('-');
    if (dash == std::string_view::npos) return TRangeOutcome::Whole;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (dash == 0) {
      if (!ParseNumber(piece.substr(1), last)) return TRangeOutcome::Whole;
      if (last > 0 && aSize > 0) ranges.push_back({aSize - std::min(last, aSize), aSize});
      continue;
    }
    if (!ParseNumber(piece.substr(0, dash), first)) return TRangeOutcome::Whole;
    if (dash + 1 == piece.size()) {
      last = UINT64_MAX;
    } else if (!ParseNumber(piece.substr(dash + 1), last) || last < first) {
      return TRangeOutcome::Whole;
    }
    if (first < aSize) ranges.push_back({first, std::min(last, aSize - 1) + 1});
  }
  if (ranges.empty()) return TRangeOutcome::Unsatisfiable;
  std::sort(ranges.begin(), ranges.end(),
            [](const TByteRange& aLeft, const TByteRange& aRight) { return aLeft.Start < aRight.Start; });
  TByteRange merged = ranges.front();
  for (const TByteRange& range : ranges) {
    if (range.Start > merged.End) return TRangeOutcome::Whole;
    merged.End = std::max(merged.End, range.End);
  }
  if (merged.Start == 0 && merged.End == aSize) return TRangeOutcome::Whole;
  aRange = merged;
  return TRangeOutcome::Partial;
}

// The Range header of the request being served on this thread. The connection loop takes it out of the head
// before httplib sees it, so that httplib's own range handling (no merging, no 416) never runs.
thread_local std::optional<std::string> tRequestRange;

// Plain connections send files with sendfile: no copy through a buffer of ours, and no buffer per busy
// worker. httplib only passes the pointer a content provider writes on to the stream, so the provider
// writes this marker and the stream (THeadStream::write) sends that many bytes of the file named here.
struct TZeroCopy {
  bool Enabled = false;  // for the connection served on this thread
  int Descriptor = -1;   // set for the one write of the marker
  off_t Offset = 0;
};
thread_local TZeroCopy tZeroCopy;
const char kZeroCopyMarker = 0;
// Bytes per provider call with sendfile: the kernel takes it in steps of its own.
constexpr std::size_t kZeroCopyBlock = 4 * 1024 * 1024;

class TFile {
 public:
  explicit TFile(int aDescriptor) : fDescriptor(aDescriptor) {}
  ~TFile() { ::close(fDescriptor); }
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;
  int Descriptor() const { return fDescriptor; }

 private:
  int fDescriptor;
};

}  // namespace

namespace {

// The length of the UTF-8 sequence that starts at aText[aAt] and its code point, or 0 when the bytes there
// are no valid, shortest-form sequence of a code point that is not a surrogate.
std::size_t Utf8SequenceAt(std::string_view aText, std::size_t aAt, std::uint32_t& aCodePoint) {
  const auto byte = static_cast<unsigned char>(aText[aAt]);
  std::size_t length = 0;
  std::uint32_t smallest = 0;
  if (byte < 0x80) {
    length = 1, aCodePoint = byte, smallest = 0;
  } else if ((byte & 0xe0) == 0xc0) {
    length = 2, aCodePoint = byte & 0x1fu, smallest = 0x80;
  } else if ((byte & 0xf0) == 0xe0) {
    length = 3, aCodePoint = byte & 0x0fu, smallest = 0x800;
  } else if ((byte & 0xf8) == 0xf0) {
    length = 4, aCodePoint = byte & 0x07u, smallest = 0x10000;
  }
  bool valid = length > 0 && aAt + length <= aText.size();
  for (std::size_t k = 1; valid && k < length; ++k) {
    const auto next = static_cast<unsigned char>(aText[aAt + k]);
    valid = (next & 0xc0) == 0x80;
    aCodePoint = (aCodePoint << 6) | (next & 0x3fu);
  }
  valid = valid && aCodePoint >= smallest && aCodePoint <= 0x10ffff &&
          (aCodePoint < 0xd800 || aCodePoint > 0xdfff);
  return valid ? length : 0;
}

}  // namespace

std::string PrintableForLog(std::string_view aText) {
  std::string out;
  out.reserve(aText.size());
  std::size_t i = 0;
  while (i < aText.size()) {
    const auto byte = static_cast<unsigned char>(aText[i]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7f || byte == '\\') {
        out += Format("\\x%02x", static_cast<unsigned>(byte));
      } else {
        out.push_back(static_cast<char>(byte));
      }
      ++i;
      continue;
    }
    std::uint32_t codePoint = 0;
    const std::size_t length = Utf8SequenceAt(aText, i, codePoint);
    const bool valid = length > 0;
    if (!valid) {
      // A lone byte of 0x80-0x9f is itself a control on a terminal that reads 8-bit codes.
      out += Format("\\x%02x", static_cast<unsigned>(byte));
      ++i;
    } else if (IsHiddenControl(codePoint)) {
      out += Format("\\u%04x", static_cast<unsigned>(codePoint));
      i += length;
    } else {
      out.append(aText.substr(i, length));
      i += length;
    }
  }
  return out;
}

bool IsListedName(std::string_view aName) {
  if (aName.empty() || aName.find("..") != std::string_view::npos) return false;
  for (const char c : aName) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) return false;
  }
  // The list is JSON, which holds text only: a name that is no UTF-8 would reach the list changed and its
  // URL unchanged, and the two would name different files.
  for (std::size_t at = 0; at < aName.size();) {
    std::uint32_t codePoint = 0;
    const std::size_t length = Utf8SequenceAt(aName, at, codePoint);
    if (length == 0) return false;
    at += length;
  }
  return EndsWithIgnoringAsciiCase(aName, ".zip") || EndsWithIgnoringAsciiCase(aName, ".7z");
}

bool IsServableName(std::string_view aName) {
  // An archive's signature is fetched beside it, by the archive's name and ".sig", and listed never.
  if (aName.ends_with(kSignatureSuffix)) aName.remove_suffix(std::string_view(kSignatureSuffix).size());
  return IsListedName(aName);
}

std::vector<TGXReleaseArchive> ListReleaseArchives(const fs::path& aRoot) {
  std::vector<TGXReleaseArchive> archives;
  for (const fs::directory_entry& entry : fs::directory_iterator(aRoot)) {
    std::error_code error;
    // symlink_status: a link is never followed, wherever it points.
    if (!fs::is_regular_file(entry.symlink_status(error)) || error) continue;
    const std::string name = entry.path().filename().string();
    if (!IsListedName(name)) continue;
    const std::uintmax_t size = entry.file_size(error);
    if (error) continue;  // gone since it was listed
    archives.push_back({name, static_cast<std::uint64_t>(size)});
  }
  std::sort(archives.begin(), archives.end(),
            [](const TGXReleaseArchive& aLeft, const TGXReleaseArchive& aRight) {
              return aLeft.Name < aRight.Name;
            });
  return archives;
}

std::string ReleaseFileTag(const struct stat& aStatus) {
  return Format("\"%llx-%llx-%llx\"", static_cast<unsigned long long>(aStatus.st_ino),
                static_cast<unsigned long long>(aStatus.st_size),
                static_cast<unsigned long long>(Nanoseconds(aStatus.st_mtim)));
}

std::string PercentEncode(std::string_view aText) {
  std::string out;
  for (const char c : aText) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out += Format("%%%02X", byte);
    }
  }
  return out;
}

std::string ReleaseFileListJson(const fs::path& aRoot, const std::string& aOrigin) {
  return FileListJson(ListReleaseArchives(aRoot), aOrigin + kReleaseFilesPath);
}

fs::path PublishedFileListPath(const fs::path& aRoot) {
  return aRoot / (std::string(kServerApiPath).substr(1) + "vd_files");
}

void PublishReleaseFileList(const fs::path& aRoot, const std::string& aBaseUrl) {
  std::error_code error;
  if (!fs::is_directory(aRoot, error)) {
    RaiseError(Format("The release folder \"%s\" does not exist", aRoot.string().c_str()));
  }
  std::string base = aBaseUrl;
  while (base.ends_with('/')) base.pop_back();
  if (base.empty()) RaiseError("The base URL is empty");
  const std::string json = FileListJson(ListReleaseArchives(aRoot), base + "/");
  const fs::path target = PublishedFileListPath(aRoot);
  fs::create_directories(target.parent_path());
  // Beside the target, so that the rename stays on one file system and replaces it in one step.
  const fs::path temporary = target.parent_path() / Format(".vd_files.%d.tmp", static_cast<int>(::getpid()));
  const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (descriptor < 0) RaiseError(Format("Cannot write \"%s\"", temporary.string().c_str()));
  std::size_t written = 0;
  bool ok = true;
  while (ok && written < json.size()) {
    const ssize_t count = ::write(descriptor, json.data() + written, json.size() - written);
    if (count < 0 && errno == EINTR) continue;
    ok = count > 0;
    if (ok) written += static_cast<std::size_t>(count);
  }
  // Flushed before the rename, so that a crash cannot leave an empty list in place of the old one.
  ok = ok && ::fsync(descriptor) == 0;
  ok = ::close(descriptor) == 0 && ok;
  ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    RaiseError(Format("Cannot write \"%s\"", target.string().c_str()));
  }
}

namespace {

void BlockBrokenPipe() {
  // A TLS write to a closed connection raises SIGPIPE, which must not end the program; blocked on every
  // thread that talks to clients, the signal stays pending there and the write fails with EPIPE instead.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::uint32_t EpollEvents(short aPollEvents) {
  return ((aPollEvents & POLLIN) != 0 ? EPOLLIN : 0u) | ((aPollEvents & POLLOUT) != 0 ? EPOLLOUT : 0u);
}

// Every open client socket, so that a stop can wake at once whoever waits on one.
class TOpenSockets {
 public:
  // False once stopping: the caller closes the socket unserved.
  bool Add(int aSocket) {
    const std::lock_guard lock(fMutex);
    if (fStopping) return false;
    fSockets.insert(aSocket);
    return true;
  }
  void Remove(int aSocket) {
    const std::lock_guard lock(fMutex);
    fSockets.erase(aSocket);
  }
  void StopAll() {
    const std::lock_guard lock(fMutex);
    fStopping = true;
    for (const int socket : fSockets) ::shutdown(socket, SHUT_RDWR);
  }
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
  ~TClientSocket() {
    fOpen.Remove(fSocket);
    ::shutdown(fSocket, SHUT_RDWR);
    ::close(fSocket);
  }
  TClientSocket(const TClientSocket&) = delete;
  TClientSocket& operator=(const TClientSocket&) = delete;

 private:
  int fSocket;
  TOpenSockets& fOpen;
};

// One client connection, plain or TLS, on a non-blocking socket. The head reader drives it without ever
// waiting (HandshakeStep, ReadNow); a worker's waits have deadlines and end at once when the server stops,
// so neither a slow client nor a stop can leave a thread hanging.
class TConnection {
 public:
  TConnection(int aSocket, SSL_CTX* aContext, const std::atomic<bool>& aStopping)
      : fSocket(aSocket), fStopping(aStopping), fTls(aContext != nullptr) {
    ::fcntl(fSocket, F_SETFL, ::fcntl(fSocket, F_GETFL) | O_NONBLOCK);
    // Headers and body go out in separate writes; with Nagle's algorithm the second waits for the
    // client's delayed acknowledgement (about 40 ms a request on a reused connection).
    int yes = 1;
    ::setsockopt(fSocket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    if (fTls) {
      fSsl = SSL_new(aContext);
      if (fSsl != nullptr && SSL_set_fd(fSsl, fSocket) != 1) {
        SSL_free(fSsl);
        fSsl = nullptr;
      }
    }
  }
  ~TConnection() {
    if (fSsl == nullptr) return;
    // Once stopping, every socket is shut down: a close_notify could only fail, and this may be a thread
    // that does not block SIGPIPE.
    if (!fStopping) SSL_shutdown(fSsl);
    SSL_free(fSsl);
  }
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  int Socket() const { return fSocket; }
  bool Tls() const { return fTls; }

  // One step of the TLS handshake: 1 done, 0 to be continued once aWait (POLLIN or POLLOUT) is ready,
  // -1 failed.
  int HandshakeStep(short& aWait) {
    aWait = 0;
    if (fSsl == nullptr) return -1;
    const int result = SSL_accept(fSsl);
    if (result == 1) return 1;
    aWait = Wanted(SSL_get_error(fSsl, result));
    return aWait != 0 ? 0 : -1;
  }

  // What has arrived, without waiting: some bytes, 0 at the end of the stream, or -1 with aWait set to
  // what to wait for before trying again (0 on an error).
  ssize_t ReadNow(char* aBuffer, std::size_t aSize, short& aWait) {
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

  // Some bytes, 0 at the end of the stream, -1 on an error or when aDeadline passed.
  ssize_t Read(char* aBuffer, std::size_t aSize, TClock::time_point aDeadline) {
    for (;;) {
      short wait = 0;
      const ssize_t result = ReadNow(aBuffer, aSize, wait);
      if (result >= 0) return result;
      if (wait == 0 || !Wait(wait, aDeadline)) return -1;
    }
  }

  bool WriteAll(const char* aData, std::size_t aSize) {
    while (aSize > 0) {
      const TClock::time_point deadline = TClock::now() + kWriteTimeout;
      ssize_t written = 0;
      if (fSsl != nullptr) {
        const int result = SSL_write(fSsl, aData, static_cast<int>(std::min<std::size_t>(aSize, INT_MAX)));
        if (result <= 0) {
          const short wait = Wanted(SSL_get_error(fSsl, result));
          if (wait == 0 || !Wait(wait, deadline)) return false;
          continue;
        }
        written = result;
      } else {
        written = ::send(fSocket, aData, aSize, MSG_NOSIGNAL);
        if (written < 0) {
          if (errno == EINTR) continue;
          if ((errno != EAGAIN && errno != EWOULDBLOCK) || !Wait(POLLOUT, deadline)) return false;
          continue;
        }
      }
      aData += written;
      aSize -= static_cast<std::size_t>(written);
    }
    return true;
  }

  // aSize bytes of the file aDescriptor from aOffset, on a plain connection; false also when the file
  // ends before them (cut short since it was opened), so that no made-up bytes are sent.
  bool SendFile(int aDescriptor, off_t aOffset, std::size_t aSize) {
    while (aSize > 0) {
      const ssize_t sent = ::sendfile(fSocket, aDescriptor, &aOffset, aSize);
      if (sent > 0) {
        aSize -= static_cast<std::size_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ||
          !Wait(POLLOUT, TClock::now() + kWriteTimeout)) {
        return false;
      }
    }
    return true;
  }

  // Sends a refusal of our own and closes gently (see kLingerBytes).
  void RefuseAndClose(int aStatus, const char* aReason) {
    const std::string text = std::string(aReason) + "\n";
    const std::string reply = Format(
        "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n%s",
        aStatus, aReason, text.size(), text.c_str());
    if (!WriteAll(reply.data(), reply.size())) return;
    if (fSsl == nullptr) ::shutdown(fSocket, SHUT_WR);
    const TClock::time_point deadline = TClock::now() + kLingerTime;
    char sink[16 * 1024];
    for (std::size_t dropped = 0; dropped < kLingerBytes;) {
      const ssize_t count = Read(sink, sizeof(sink), deadline);
      if (count <= 0) break;
      dropped += static_cast<std::size_t>(count);
    }
  }

 private:
  static short Wanted(int aSslError) {
    if (aSslError == SSL_ERROR_WANT_READ) return POLLIN;
    if (aSslError == SSL_ERROR_WANT_WRITE) return POLLOUT;
    return 0;
  }

  bool Wait(short aEvents, TClock::time_point aDeadline) {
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

  int fSocket;
  const std::atomic<bool>& fStopping;
  bool fTls;
  SSL* fSsl = nullptr;
};

// One client connection from its acceptance to its close, with the bytes read ahead of the request being
// answered. One thread owns it at a time: the head reader while a head arrives, a worker while a request is
// answered.
struct TSession {
  TSession(int aSocket, TOpenSockets& aOpen, SSL_CTX* aContext)
      : Socket(aSocket, aOpen),
        Connection(aSocket, aContext, aOpen.Stopping()),
        Handshaken(aContext == nullptr) {}

  // The next head (or the handshake) must arrive whole within aHeadTimeout; between requests, a kept-alive
  // connection waits for its first byte as long as its Keep-Alive header says, not longer.
  void AwaitHead(std::chrono::milliseconds aHeadTimeout) {
    const TClock::time_point now = TClock::now();
    Deadline = now + aHeadTimeout;
    IdleDeadline = Served > 0 ? std::min(Deadline, now + kIdleTimeout) : Deadline;
  }
  bool Expired(TClock::time_point aNow) const {
    return aNow >= (Handshaken && Buffer.empty() ? IdleDeadline : Deadline);
  }

  TClientSocket Socket;  // declared first: closed after the TLS state is freed
  TConnection Connection;
  std::string Buffer;
  int Served = 0;
  bool Handshaken;
  TClock::time_point Deadline;
  TClock::time_point IdleDeadline;
  std::uint32_t Watched = 0;  // the events the head reader's epoll set has for it, 0 when not in the set
};

// Answers sessions whose request head is complete, as many at once as it has threads. Every queued session
// is taken (served, or closed when stopping) before the threads end.
class TWorkerPool {
 public:
  TWorkerPool(int aCount, std::function<void(std::unique_ptr<TSession>)> aServe) : fServe(std::move(aServe)) {
    for (int i = 0; i < aCount; ++i) fThreads.emplace_back([this] { Run(); });
  }
  ~TWorkerPool() {
    {
      const std::lock_guard lock(fMutex);
      fStop = true;
    }
    fReady.notify_all();
    fThreads.clear();
  }
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  void Push(std::unique_ptr<TSession> aSession) {
    {
      const std::lock_guard lock(fMutex);
      fQueue.push_back(std::move(aSession));
    }
    fReady.notify_one();
  }

 private:
  void Run() {
    BlockBrokenPipe();
    for (;;) {
      std::unique_ptr<TSession> session;
      {
        std::unique_lock lock(fMutex);
        fReady.wait(lock, [this] { return fStop || !fQueue.empty(); });
        if (fQueue.empty()) return;
        session = std::move(fQueue.front());
        fQueue.pop_front();
      }
      fServe(std::move(session));
    }
  }

  std::function<void(std::unique_ptr<TSession>)> fServe;
  std::mutex fMutex;
  std::condition_variable fReady;
  std::deque<std::unique_ptr<TSession>> fQueue;
  bool fStop = false;
  std::vector<std::jthread> fThreads;
};

// httplib's accept loop hands each accepted socket to a task queue; this one passes it on at once, since
// the head reader does all the waiting on clients.
class TInlineTasks final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> aTask) override { aTask(); }
  void shutdown() override {}
};

// The stream httplib reads one request head from and writes its reply to. The head was read and checked
// before (TImpl::ServeRequest), so httplib never waits on the client nor reads past this one request,
// and pipelined requests stay in the connection's buffer for the next round.
class THeadStream final : public httplib::Stream {
 public:
  THeadStream(TConnection& aConnection, std::string aHead)
      : fConnection(aConnection), fHead(std::move(aHead)) {}

  bool is_readable() const override { return fRead < fHead.size(); }
  bool is_writable() const override { return !fFailed; }
  ssize_t read(char* aBuffer, std::size_t aSize) override {
    const std::size_t count = std::min(aSize, fHead.size() - fRead);
    std::copy_n(fHead.data() + fRead, count, aBuffer);
    fRead += count;
    return static_cast<ssize_t>(count);
  }
  ssize_t write(const char* aData, std::size_t aSize) override {
    const bool sent = aData == &kZeroCopyMarker && tZeroCopy.Descriptor >= 0
                          ? fConnection.SendFile(tZeroCopy.Descriptor, tZeroCopy.Offset, aSize)
                          : fConnection.WriteAll(aData, aSize);
    if (fFailed || !sent) {
      fFailed = true;
      return -1;
    }
    return static_cast<ssize_t>(aSize);
  }
  void get_remote_ip_and_port(std::string& aIp, int& aPort) const override {
    Address(::getpeername, aIp, aPort);
  }
  void get_local_ip_and_port(std::string& aIp, int& aPort) const override {
    Address(::getsockname, aIp, aPort);
  }
  socket_t socket() const override { return fConnection.Socket(); }
  bool Failed() const { return fFailed; }

 private:
  template <typename TGetName>
  void Address(TGetName aGetName, std::string& aIp, int& aPort) const {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (aGetName(fConnection.Socket(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof(host), service,
                      sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      return;
    }
    aIp = host;
    aPort = std::atoi(service);
  }

  TConnection& fConnection;
  std::string fHead;
  std::size_t fRead = 0;
  bool fFailed = false;
};

struct TListing {
  std::vector<TGXReleaseArchive> Archives;
  std::string Json;
  std::int64_t FolderTimeNs = 0;
  TClock::time_point Taken;
  bool Trusted = false;
};

}  // namespace

struct TGXReleaseServer::TImpl {
  fs::path Root;
  std::string Origin;
  TGXProcString OnLog;
  TGXReleaseServerOptions Options;
  std::unique_ptr<httplib::Server> Server;
  std::function<bool(httplib::Stream&, bool, bool&)> ProcessRequest;
  std::atomic<int> ListenSocket{-1};
  TOpenSockets Open;
  TFile Epoll{::epoll_create1(EPOLL_CLOEXEC)};
  TFile Wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::mutex InboxMutex;
  std::vector<std::unique_ptr<TSession>> Inbox;  // sessions on their way to the head reader
  std::unique_ptr<TWorkerPool> Workers;
  std::jthread HeadReader;
  std::mutex ListingMutex;
  std::mutex RefreshMutex;
  std::shared_ptr<const TListing> Listing;

  bool IsFresh(const std::shared_ptr<const TListing>& aListing, std::int64_t aFolderTimeNs) const {
    return aListing && aListing->Trusted && aListing->FolderTimeNs == aFolderTimeNs &&
           TClock::now() - aListing->Taken < kListingMaxAge;
  }

  // The folder is listed again only when its time changed or the listing is a second old, so a folder of
  // many archives costs one stat per request instead of a full listing. One request at a time lists it;
  // meanwhile every other request gets the listing before, so a large folder never stalls them all. Null
  // while the folder is missing.
  std::shared_ptr<const TListing> CurrentListing() {
    struct stat status {};
    if (::stat(Root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return nullptr;
    const std::int64_t folderTime = Nanoseconds(status.st_mtim);
    {
      const std::lock_guard lock(ListingMutex);
      if (IsFresh(Listing, folderTime)) return Listing;
    }
    std::unique_lock refresh(RefreshMutex, std::try_to_lock);
    if (!refresh.owns_lock()) {
      {
        const std::lock_guard lock(ListingMutex);
        if (Listing) return Listing;
      }
      refresh.lock();
    }
    {
      const std::lock_guard lock(ListingMutex);
      if (IsFresh(Listing, folderTime)) return Listing;
    }
    auto listing = std::make_shared<TListing>();
    listing->Taken = TClock::now();
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    try {
      listing->Archives = ListReleaseArchives(Root);
    } catch (const fs::filesystem_error&) {
      return nullptr;
    }
    listing->Json = FileListJson(listing->Archives, Origin + kReleaseFilesPath);
    listing->FolderTimeNs = folderTime;
    listing->Trusted = Nanoseconds(now) - folderTime >= kClockGrainNs;
    const std::lock_guard lock(ListingMutex);
    Listing = listing;
    return listing;
  }

  void Handle(const httplib::Request& aRequest, httplib::Response& aResponse) {
    const std::string listPath = std::string(kServerApiPath) + "vd_files";
    if (aRequest.path == listPath) {
      const std::shared_ptr<const TListing> listing = CurrentListing();
      if (!listing) return Refuse(aResponse, 503, "The release folder is not available");
      aResponse.set_content(listing->Json, "application/json");
      return;
    }
    if (!aRequest.path.starts_with(kReleaseFilesPath)) return Refuse(aResponse, 404, "Not found");
    const std::string name = aRequest.path.substr(std::string_view(kReleaseFilesPath).size());
    if (!IsServableName(name)) return Refuse(aResponse, 400, "Bad file name");
    // What the list holds, checked for this one name at the time of the request instead of by listing the
    // folder: a servable name (above) of a regular file directly in the folder, never through a link.
    // O_NONBLOCK: a named pipe in the folder cannot hold the worker in open; it fails the check below.
    const int descriptor = ::open((Root / name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) {
      struct stat folder {};
      if (::stat(Root.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        return Refuse(aResponse, 503, "The release folder is not available");
      }
      return Refuse(aResponse, 404, "Not found");
    }
    auto file = std::make_shared<TFile>(descriptor);
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode))
      return Refuse(aResponse, 404, "Not found");
    // The size of what was opened: a file replaced meanwhile is still sent whole, as it was when opened.
    const auto size = static_cast<std::uint64_t>(status.st_size);
    aResponse.set_header("Accept-Ranges", "bytes");
    const std::string tag = ReleaseFileTag(status);
    aResponse.set_header("ETag", tag);
    TByteRange range{0, size};
    // A client continuing a download names the version it has; a range of another version of the file
    // would splice two archives into one.
    const bool sameVersion = !aRequest.has_header("If-Range") || aRequest.get_header_value("If-Range") == tag;
    if (tRequestRange && sameVersion) {
      switch (ResolveRanges(*tRequestRange, size, range)) {
        case TRangeOutcome::Whole:
          range = {0, size};
          break;
        case TRangeOutcome::Partial:
          aResponse.status = 206;
          aResponse.set_header(
              "Content-Range",
              Format("bytes %llu-%llu/%llu", static_cast<unsigned long long>(range.Start),
                     static_cast<unsigned long long>(range.End - 1), static_cast<unsigned long long>(size)));
          break;
        case TRangeOutcome::Unsatisfiable:
          aResponse.set_header("Content-Range",
                               Format("bytes */%llu", static_cast<unsigned long long>(size)));
          return Refuse(aResponse, 416, "Range not satisfiable");
      }
    }
    // httplib takes a provider of length 0 for one of unknown length and would call it for good.
    if (range.End == range.Start) return aResponse.set_content("", "application/octet-stream");
    const std::uint64_t start = range.Start;
    aResponse.set_content_provider(
        static_cast<std::size_t>(range.End - range.Start), "application/octet-stream",
        [file, start, block = std::make_shared<std::vector<char>>()](std::size_t aOffset, std::size_t aLength,
                                                                     httplib::DataSink& aSink) {
          if (tZeroCopy.Enabled) {
            const std::size_t count = std::min(aLength, kZeroCopyBlock);
            tZeroCopy.Descriptor = file->Descriptor();
            tZeroCopy.Offset = static_cast<off_t>(start + aOffset);
            const bool ok = aSink.write(&kZeroCopyMarker, count);
            tZeroCopy.Descriptor = -1;
            return ok;
          }
          block->resize(std::min(aLength, kSendBlock));
          const ssize_t got =
              ::pread(file->Descriptor(), block->data(), block->size(), static_cast<off_t>(start + aOffset));
          // A file cut short since it was opened ends the response instead of sending made-up bytes.
          if (got <= 0) return false;
          return aSink.write(block->data(), static_cast<std::size_t>(got));
        });
  }

  // Takes an accepted socket, on httplib's accept thread, to the head reader.
  void Adopt(int aSocket, SSL_CTX* aContext) {
    if (!Open.Add(aSocket)) {
      ::close(aSocket);
      return;
    }
    auto session = std::make_unique<TSession>(aSocket, Open, aContext);
    session->AwaitHead(Options.HeadTimeout);
    HandToReader(std::move(session));
  }

  void HandToReader(std::unique_ptr<TSession> aSession) {
    if (Open.Stopping()) return;
    {
      const std::lock_guard lock(InboxMutex);
      Inbox.push_back(std::move(aSession));
    }
    WakeReader();
  }

  void WakeReader() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(Wake.Descriptor(), &one, sizeof(one));
  }

  enum class TProgress { Waiting, Ready, Closed };

  // Moves a session's handshake and head on as far as the bytes already there allow, without waiting. A head
  // that has grown past its limit without an end is ready too: the worker refuses it.
  TProgress Advance(TSession& aSession, std::uint32_t& aEvents) const {
    short wait = 0;
    if (!aSession.Handshaken) {
      const int step = aSession.Connection.HandshakeStep(wait);
      if (step < 0) return TProgress::Closed;
      if (step == 0) {
        aEvents = EpollEvents(wait);
        return TProgress::Waiting;
      }
      aSession.Handshaken = true;
      aSession.AwaitHead(Options.HeadTimeout);
    }
    for (;;) {
      if (FindHeadEnd(aSession.Buffer) || aSession.Buffer.size() > kMaxHeadBytes) return TProgress::Ready;
      char chunk[4096];
      const ssize_t count = aSession.Connection.ReadNow(chunk, sizeof(chunk), wait);
      if (count > 0) {
        aSession.Buffer.append(chunk, static_cast<std::size_t>(count));
        continue;
      }
      if (count == 0 || wait == 0) return TProgress::Closed;
      aEvents = EpollEvents(wait);
      return TProgress::Waiting;
    }
  }

  // The head reader: one thread that waits on every connection whose next request head (or TLS handshake)
  // has not arrived whole, and hands the complete ones to the workers. A client that sends its head a byte
  // at a time costs a socket and a small buffer here until its deadline, never a worker.
  void ReadHeads() {
    BlockBrokenPipe();
    std::unordered_map<int, std::unique_ptr<TSession>> waiting;
    auto settle = [&](std::unique_ptr<TSession> aSession) {
      std::uint32_t events = 0;
      const TProgress progress = Advance(*aSession, events);
      const int socket = aSession->Connection.Socket();
      if (progress == TProgress::Waiting) {
        if (events != aSession->Watched) {
          epoll_event event{};
          event.events = events;
          event.data.fd = socket;
          if (::epoll_ctl(Epoll.Descriptor(), aSession->Watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, socket,
                          &event) != 0) {
            return;  // closed (and so out of the set) with the session
          }
          aSession->Watched = events;
        }
        waiting.emplace(socket, std::move(aSession));
        return;
      }
      if (aSession->Watched != 0) ::epoll_ctl(Epoll.Descriptor(), EPOLL_CTL_DEL, socket, nullptr);
      aSession->Watched = 0;
      if (progress == TProgress::Ready) Workers->Push(std::move(aSession));
    };
    std::array<epoll_event, 64> events{};
    TClock::time_point nextSweep = TClock::now() + kSweepInterval;
    while (!Open.Stopping()) {
      const int count = ::epoll_wait(Epoll.Descriptor(), events.data(), static_cast<int>(events.size()),
                                     static_cast<int>(kSweepInterval.count()));
      for (int i = 0; i < count; ++i) {
        const int socket = events[static_cast<std::size_t>(i)].data.fd;
        if (socket == Wake.Descriptor()) {
          std::uint64_t wakes = 0;
          [[maybe_unused]] const ssize_t got = ::read(socket, &wakes, sizeof(wakes));
          continue;
        }
        auto entry = waiting.extract(socket);
        if (!entry.empty()) settle(std::move(entry.mapped()));
      }
      std::vector<std::unique_ptr<TSession>> arrived;
      {
        const std::lock_guard lock(InboxMutex);
        arrived.swap(Inbox);
      }
      // Handled at once rather than when the socket turns readable: a TLS session back from a worker may
      // hold a decrypted head already, which epoll would never report.
      for (std::unique_ptr<TSession>& session : arrived) settle(std::move(session));
      const TClock::time_point now = TClock::now();
      if (now >= nextSweep) {
        // A closed socket leaves the epoll set by itself: no descriptor is ever duplicated.
        std::erase_if(waiting, [now](const auto& aEntry) { return aEntry.second->Expired(now); });
        nextSweep = now + kSweepInterval;
      }
    }
  }

  void Log(std::string_view aMethod, std::string_view aTarget, int aStatus) const {
    if (OnLog)
      OnLog(
          Format("%s %s -> %d", PrintableForLog(aMethod).c_str(), PrintableForLog(aTarget).c_str(), aStatus));
  }

  // On a worker: answers the requests whose heads are complete in the session's buffer, then hands it back
  // to the head reader for the next one, or closes it.
  void Serve(std::unique_ptr<TSession> aSession) {
    tZeroCopy.Enabled = !aSession->Connection.Tls();
    while (!Open.Stopping()) {
      const std::optional<THeadEnd> headEnd = FindHeadEnd(aSession->Buffer);
      if (!headEnd) {
        if (aSession->Buffer.size() > kMaxHeadBytes)
          return aSession->Connection.RefuseAndClose(431, "Request Header Fields Too Large");
        if (aSession->Served > 0) {
          // A client sending requests back to back has the next one on its way already: waiting a moment
          // for it saves the trip through the head reader, and a client that closes is closed at once.
          const THeadWait wait = WaitForHead(*aSession, TClock::now() + kNextHeadGrace);
          if (wait == THeadWait::Arrived) continue;
          if (wait == THeadWait::Closed) return;
        }
        aSession->AwaitHead(Options.HeadTimeout);
        return HandToReader(std::move(aSession));
      }
      if (!ServeRequest(*aSession, *headEnd)) return;
    }
  }

  enum class THeadWait { Arrived, Late, Closed };

  // Where a request head ends: its text up to and with its last line's end, and where the next bytes start.
  // Lines end in CR LF or, as some clients send them, in a bare LF.
  struct THeadEnd {
    std::size_t Head = 0;
    std::size_t Next = 0;
  };
  static std::optional<THeadEnd> FindHeadEnd(std::string_view aBuffer) {
    for (std::size_t at = aBuffer.find('\n'); at != std::string_view::npos; at = aBuffer.find('\n', at + 1)) {
      if (at + 1 < aBuffer.size() && aBuffer[at + 1] == '\n') return THeadEnd{at + 1, at + 2};
      if (at + 2 < aBuffer.size() && aBuffer[at + 1] == '\r' && aBuffer[at + 2] == '\n')
        return THeadEnd{at + 1, at + 3};
    }
    return std::nullopt;
  }

  // Reads into the session's buffer until it holds a whole head, or more than a head may be, or aDeadline.
  static THeadWait WaitForHead(TSession& aSession, TClock::time_point aDeadline) {
    while (!FindHeadEnd(aSession.Buffer) && aSession.Buffer.size() <= kMaxHeadBytes) {
      char chunk[4096];
      const ssize_t count = aSession.Connection.Read(chunk, sizeof(chunk), aDeadline);
      if (count == 0) return THeadWait::Closed;
      // Late also on an error: the head reader finds that at once and closes the connection.
      if (count < 0) return THeadWait::Late;
      aSession.Buffer.append(chunk, static_cast<std::size_t>(count));
    }
    return THeadWait::Arrived;
  }

  // Checks the head that ends at aHeadEnd within the limits, refuses a body unread, and only then lets
  // httplib route and answer. False when the connection is to be closed.
  bool ServeRequest(TSession& aSession, THeadEnd aHeadEnd) {
    TConnection& connection = aSession.Connection;
    std::string& buffer = aSession.Buffer;
    if (aHeadEnd.Next > kMaxHeadBytes) {
      connection.RefuseAndClose(431, "Request Header Fields Too Large");
      return false;
    }
    const std::string_view head(buffer.data(), aHeadEnd.Head);
    std::string headers;
    headers.reserve(head.size() + 2);
    std::optional<std::string> range;
    bool hasBody = false;
    bool closeAfter = false;
    bool badLine = false;
    bool hasHost = false;
    int lines = 0;
    std::string_view requestLine;
    for (std::size_t at = 0; at < head.size();) {
      const std::size_t end = head.find('\n', at);
      std::string_view line = head.substr(at, end - at);
      at = end + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      // httplib is handed the lines as this loop sees them, each with CR LF; a bare CR, where a peer might
      // see a line end, is refused, and so is a folded line (obsolete, and a way to hide a header).
      if (line.find('\r') != std::string_view::npos ||
          (lines > 0 && !line.empty() && (line.front() == ' ' || line.front() == '\t'))) {
        badLine = true;
        break;
      }
      if (lines++ == 0) {
        requestLine = line;
        continue;
      }
      const std::size_t colon = line.find(':');
      const std::string_view field = Trim(line.substr(0, colon));
      const std::string_view value =
          colon == std::string_view::npos ? std::string_view() : Trim(line.substr(colon + 1));
      auto is = [&](std::string_view aName) {
        return field.size() == aName.size() && EndsWithIgnoringAsciiCase(field, aName);
      };
      if (is("content-length")) {
        hasBody = hasBody || value != "0";
      } else if (is("transfer-encoding")) {
        hasBody = true;
      } else if (is("range")) {
        range = std::string(value);
        continue;
      } else if (is("connection")) {
        closeAfter = closeAfter || EndsWithIgnoringAsciiCase(value, "close");
      } else if (is("host")) {
        hasHost = true;
      }
      headers.append(line).append("\r\n");
    }
    const std::size_t space = requestLine.find(' ');
    const std::string_view method = requestLine.substr(0, space);
    const std::size_t lastSpace = requestLine.rfind(' ');
    const std::string_view target = space == std::string_view::npos || lastSpace <= space
                                        ? std::string_view()
                                        : requestLine.substr(space + 1, lastSpace - space - 1);
    const std::string_view version =
        lastSpace == std::string_view::npos ? std::string_view() : requestLine.substr(lastSpace + 1);
    auto refuse = [&](int aStatus, const char* aReason) {
      Log(method, target, aStatus);
      connection.RefuseAndClose(aStatus, aReason);
      return false;
    };
    if (badLine) return refuse(400, "Bad Request");
    if (lines - 1 > kMaxHeaderLines) return refuse(431, "Request Header Fields Too Large");
    // A request of HTTP/1.1 without Host is malformed, whatever this server would answer it.
    if (version == "HTTP/1.1" && !hasHost) return refuse(400, "Bad Request");
    // Nothing this server answers takes a body: refused by its header, never read, never inflated.
    if (hasBody) return refuse(413, "Payload Too Large");
    std::string forwarded(requestLine);
    // A target in absolute form (as proxies send it) stands for the path after its authority; this server
    // answers for one site, whatever the host.
    if (StartsWithIgnoringAsciiCase(target, "http://") || StartsWithIgnoringAsciiCase(target, "https://")) {
      const std::size_t path = target.find('/', target.find("://") + 3);
      forwarded = std::string(method) + " " +
                  std::string(path == std::string_view::npos ? std::string_view("/") : target.substr(path)) +
                  " " + std::string(version);
    }
    forwarded.append("\r\n").append(headers).append("\r\n");
    closeAfter = closeAfter || requestLine.ends_with("HTTP/1.0");
    buffer.erase(0, aHeadEnd.Next);
    THeadStream stream(connection, std::move(forwarded));
    tRequestRange = std::move(range);
    bool closed = false;
    // The last request a connection may make is answered with "Connection: close", so the client knows.
    closeAfter = closeAfter || aSession.Served + 1 >= kMaxRequestsPerConnection;
    const bool ok = ProcessRequest(stream, closeAfter || Open.Stopping(), closed);
    tRequestRange.reset();
    if (!ok || closed || closeAfter || stream.Failed()) return false;
    ++aSession.Served;
    return true;
  }
};

namespace {

// httplib's server with its connection handling replaced by TImpl's head reader and workers; its accept loop,
// parsing, routing and reply writing are kept.
template <typename TBase>
class TGuardedServer final : public TBase {
 public:
  template <typename... TArguments>
  explicit TGuardedServer(TGXReleaseServer::TImpl& aImpl, TArguments&&... aArguments)
      : TBase(std::forward<TArguments>(aArguments)...), fImpl(aImpl) {}

  bool ProcessRequest(httplib::Stream& aStream, bool aClose, bool& aClosed) {
    return this->process_request(aStream, aClose, aClosed, nullptr);
  }

 private:
  bool process_and_close_socket(socket_t aSocket) override {
    SSL_CTX* context = nullptr;
    if constexpr (std::is_same_v<TBase, httplib::SSLServer>) context = this->ssl_context();
    fImpl.Adopt(aSocket, context);
    return true;
  }

  TGXReleaseServer::TImpl& fImpl;
};

template <typename TServer>
std::unique_ptr<httplib::Server> Install(TGXReleaseServer::TImpl& aImpl, std::unique_ptr<TServer> aServer) {
  TServer* server = aServer.get();
  aImpl.ProcessRequest = [server](httplib::Stream& aStream, bool aClose, bool& aClosed) {
    return server->ProcessRequest(aStream, aClose, aClosed);
  };
  return aServer;
}

}  // namespace

TGXReleaseServer::TGXReleaseServer(fs::path aRoot, const std::string& aHost, int aPort, std::string aOrigin,
                                   TGXProcString aOnLog, TGXReleaseServerOptions aOptions)
    : fImpl(std::make_unique<TImpl>()) {
  std::error_code error;
  if (!fs::is_directory(aRoot, error)) {
    RaiseError(Format("The release folder \"%s\" does not exist", aRoot.string().c_str()));
  }
  if (aPort < 0 || aPort > 65535) RaiseError(Format("Port %d is out of range", aPort));
  const bool tls = !aOptions.Cert.empty() || !aOptions.Key.empty();
  if (tls && (aOptions.Cert.empty() || aOptions.Key.empty()))
    RaiseError("HTTPS needs both a certificate and a key");
  if (fImpl->Epoll.Descriptor() < 0 || fImpl->Wake.Descriptor() < 0) RaiseError("Cannot wait for clients");
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = fImpl->Wake.Descriptor();
  if (::epoll_ctl(fImpl->Epoll.Descriptor(), EPOLL_CTL_ADD, wake.data.fd, &wake) != 0)
    RaiseError("Cannot wait for clients");
  fImpl->Root = std::move(aRoot);
  fImpl->OnLog = std::move(aOnLog);
  fImpl->Options = aOptions;
  if (tls) {
    auto server = std::make_unique<TGuardedServer<httplib::SSLServer>>(*fImpl, aOptions.Cert.c_str(),
                                                                       aOptions.Key.c_str());
    if (!server->is_valid()) {
      RaiseError(Format("Cannot load the certificate \"%s\" or the key \"%s\"",
                        aOptions.Cert.string().c_str(), aOptions.Key.string().c_str()));
    }
    fImpl->Server = Install(*fImpl, std::move(server));
  } else {
    fImpl->Server = Install(*fImpl, std::make_unique<TGuardedServer<httplib::Server>>(*fImpl));
  }
  httplib::Server& server = *fImpl->Server;
  // Every path reaches the handler, even one holding a line break, so that one place decides what is served.
  server.Get("[\\s\\S]*",
             [impl = fImpl.get()](const httplib::Request& aRequest, httplib::Response& aResponse) {
               impl->Handle(aRequest, aResponse);
             });
  // httplib's default puts the exception's text, which may hold the folder's path, into a header.
  server.set_exception_handler([](const httplib::Request&, httplib::Response& aResponse, std::exception_ptr) {
    Refuse(aResponse, 500, "Internal error");
  });
  if (fImpl->OnLog) {
    server.set_logger(
        [impl = fImpl.get()](const httplib::Request& aRequest, const httplib::Response& aResponse) {
          impl->Log(aRequest.method, aRequest.path, aResponse.status);
        });
  }
  // httplib owns what this returns and offers no other way to hand it over.
  server.new_task_queue = [] { return new TInlineTasks; };
  server.set_keep_alive_max_count(kMaxRequestsPerConnection);
  // httplib's default also sets SO_REUSEPORT, which would let a second server share the port unnoticed and
  // split the requests between the two; a taken port must fail instead.
  server.set_socket_options([impl = fImpl.get()](socket_t aSocket) {
    int yes = 1;
    setsockopt(aSocket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    setsockopt(aSocket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    impl->ListenSocket = aSocket;
  });
  if (aPort == 0) {
    fPort = server.bind_to_any_port(aHost);
  } else if (server.bind_to_port(aHost, aPort)) {
    fPort = aPort;
  }
  if (fPort <= 0) RaiseError(Format("Cannot listen on %s port %d", aHost.c_str(), aPort));
  // httplib listens with a backlog of 5 and offers no setting; listening again on the bound socket only
  // raises the backlog.
  if (::listen(fImpl->ListenSocket, kListenBacklog) != 0) RaiseError("Cannot raise the listen backlog");
  fOrigin = aOrigin.empty() ? Format("%s://%s:%d", tls ? "https" : "http", HostForUrl(aHost).c_str(), fPort)
                            : std::move(aOrigin);
  while (fOrigin.ends_with('/')) fOrigin.pop_back();
  fImpl->Origin = fOrigin;
}

TGXReleaseServer::~TGXReleaseServer() {
  Stop();
}

void TGXReleaseServer::Start() {
  if (fThread.joinable()) return;
  TImpl& impl = *fImpl;
  impl.Workers = std::make_unique<TWorkerPool>(
      std::max(1, impl.Options.Workers),
      [&impl](std::unique_ptr<TSession> aSession) { impl.Serve(std::move(aSession)); });
  impl.HeadReader = std::jthread([&impl] { impl.ReadHeads(); });
  httplib::Server& server = *impl.Server;
  fThread = std::jthread([&server] { server.listen_after_bind(); });
  // A stop that came before the accept loop runs would be missed and leave the loop waiting for good.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) RaiseError("The release server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TGXReleaseServer::Stop() {
  if (!fThread.joinable()) return;
  TImpl& impl = *fImpl;
  impl.Open.StopAll();
  impl.Server->stop();
  fThread.join();
  // In this order, so that nothing is handed to a thread that has ended: no socket is accepted any more,
  // the head reader hands its last sessions to the workers, and the workers close whatever they take.
  impl.WakeReader();
  impl.HeadReader.join();
  impl.Workers.reset();
  impl.Inbox.clear();
}

std::string TGXReleaseServer::ApiUrl() const {
  return fOrigin + kServerApiPath;
}

}  // namespace gx
