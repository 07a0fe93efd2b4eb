/*
 * Runs each HTTP request as a blocking job and turns what libcurl's callbacks gather into a
 * `Response` or an exception. `Client::send` gives `run_transfer` its own copy of the options;
 * that starts a `Transfer` on a pool thread and awaits it. `Transfer::run` opens the body, sets up
 * the handle and calls `curl_easy_perform`, which enters the static callbacks on the same thread,
 * so they share the object's fields without a lock and only the cancel flag crosses threads. A
 * failing callback records its error and returns an abort value; `run` throws it once libcurl has
 * returned.
 */
#include "tavmir_http/client.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "tavmir_async/runtime.hpp"

namespace tavmir_http {

namespace {

// What one answer's head may hold; a peer that sends more is refused.
constexpr std::size_t kMaxHeadBytes = 256 * 1024;
// A bound on the count besides the one on bytes, since each stored line costs two strings: 256 KiB
// of four-byte lines such as "a:" with its line end would make 65536 entries.
constexpr std::size_t kMaxHeaders = 512;

// Folds only A to Z, whatever the locale. The length test comes first because `std::equal` with
// three iterators takes b to be as long as a.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Strips line ends at the back only, where a header line from libcurl has them: " text/html\r\n"
// becomes "text/html". The result points into the argument's memory.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// libcurl and its TLS library are set up once, when the program loads, on its main thread:
// set up on a worker thread instead, the TLS library keeps per-thread state there that
// outlives the set-up.
const bool global_init_done = [] {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return true;
}();

// Whole seconds are shortened, anything else stays exact: 30000 ms gives "30 s", 1500 ms gives
// "1500 ms".
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// One transfer: its easy handle, what it sends and what it has received so far. Lives on
// the blocking thread that runs it (and is shared with the awaiting task only through the
// cancel flag).
class Transfer {
 public:
  Transfer(Options options, Request request, BodyLimits limits, std::shared_ptr<BodySink> sink,
           std::shared_ptr<std::atomic<bool>> cancelled)
      : options_(std::move(options)),
        request_(std::move(request)),
        limits_(limits),
        sink_(std::move(sink)),
        cancelled_(std::move(cancelled)) {}

  // Also cleans up after a `run` that threw half-way, hence the test of each member. The header
  // list is freed only here because libcurl keeps the pointer, not a copy, while the transfer
  // runs.
  ~Transfer() {
    if (headers_ != nullptr) curl_slist_free_all(headers_);
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Meant for one call per object: it moves the response out. The body is opened before
  // `configure`, which needs its size, and both time marks are set before the transfer starts,
  // since the progress callback measures from them.
  Response run() {
    curl_ = curl_easy_init();
    if (curl_ == nullptr) throw Error(ErrorKind::Transport, "unable to create an HTTP transfer");
    open_body();
    configure();
    started_ = now();
    last_moved_ = started_;
    const CURLcode code = curl_easy_perform(curl_);
    // The recorded errors go first: after a callback's abort, `code` only says that a callback
    // stopped the transfer, not why. A write error counts as success only when `on_write` stopped
    // on purpose, having kept all it wanted.
    if (sink_error_) std::rethrow_exception(sink_error_);
    if (own_error_) throw *own_error_;
    if (code != CURLE_OK && !(stopped_on_purpose_ && code == CURLE_WRITE_ERROR)) throw failure(code);
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    response_.status = static_cast<std::uint16_t>(status);
    char* effective = nullptr;
    // The string belongs to the easy handle and goes with it, so it is copied into the response
    // here.
    if (curl_easy_getinfo(curl_, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
      response_.url = effective;
    }
    // An empty body still announces its head to the sink.
    if (sink_ && !sink_head_sent_ && code == CURLE_OK) announce_head();
    return std::move(response_);
  }

 private:
  Clock::time_point now() const { return options_.now ? options_.now() : Clock::now(); }

  // Finds the body's length and, for a file, leaves it open in `fd_`. Without a body the length
  // stays 0, which a POST or PUT then announces.
  void open_body() {
    if (request_.body && request_.body_file) throw Error(ErrorKind::Body, "a request has one body");
    if (request_.body) {
      upload_size_ = request_.body->size();
    } else if (request_.body_file) {
      const auto& path = *request_.body_file;
      // Without blocking: a FIFO in the file's place must not hold the thread.
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (fd_ < 0) throw Error(ErrorKind::Body, fmt::format("{}: {}", path.string(), std::strerror(errno)));
      struct stat st {};
      // Asks the open descriptor, not the path, so the type and size are those of the very file
      // that is read later, even if the path is replaced meanwhile.
      if (::fstat(fd_, &st) != 0) throw Error(ErrorKind::Body, fmt::format("{}: {}", path.string(), std::strerror(errno)));
      if (!S_ISREG(st.st_mode)) throw Error(ErrorKind::Body, fmt::format("{}: not a regular file", path.string()));
      upload_size_ = static_cast<std::uint64_t>(st.st_size);
    }
  }

  void add_header(const std::string& name, const std::string& value) {
    // A line break would begin another header line, and a zero byte would cut the C string handed
    // to libcurl. A colon in the name would move the split between name and value.
    auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    if (name.empty() || std::any_of(name.begin(), name.end(), bad) || std::any_of(value.begin(), value.end(), bad) ||
        name.find(':') != std::string::npos) {
      throw Error(ErrorKind::Transport, "invalid request header");
    }
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    append_raw(line.c_str());
  }

  // A header line as libcurl takes it ("Name:" removes a header libcurl would add).
  void append_raw(const char* line) {
    // On failure the old list is still whole and still held by `headers_`, so the destructor frees
    // it.
    curl_slist* next = curl_slist_append(headers_, line);
    if (next == nullptr) throw Error(ErrorKind::Transport, "unable to add a request header");
    headers_ = next;
  }

  void configure() {
    // `curl_easy_setopt` is variadic and converts nothing, so each value must already have the
    // type its option expects: `long` for numbers and switches, `curl_off_t` for the _LARGE sizes.
    // A refused option ends the set-up instead of being passed over.
    auto set = [this](CURLoption option, auto value) {
      if (curl_easy_setopt(curl_, option, value) != CURLE_OK) {
        throw Error(ErrorKind::Transport, fmt::format("unable to set up the HTTP transfer (option {})",
                                                      static_cast<int>(option)));
      }
    };
    set(CURLOPT_URL, request_.url.c_str());
    set(CURLOPT_ERRORBUFFER, error_buffer_);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_VERBOSE, 0L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_UNRESTRICTED_AUTH, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    set(CURLOPT_XFERINFODATA, this);
    set(CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
    set(CURLOPT_PREREQDATA, this);
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    set(CURLOPT_WRITEDATA, this);

    // Compared without regard to case, so a caller's "content-type" also counts and is not
    // followed by the line that removes the header.
    bool has_type = false;
    for (const auto& header : request_.headers) {
      add_header(header.name, header.value);
      if (iequals(header.name, "Content-Type")) has_type = true;
    }
    // A POST gets no form content type of libcurl's own: its body is what the caller says.
    if (request_.method == Method::Post && !has_type) append_raw("Content-Type:");
    // The body goes at once, without waiting for a "100 Continue".
    append_raw("Expect:");
    set(CURLOPT_HTTPHEADER, headers_);

    // Both upload methods take their bytes through `on_read`, so the announced size must equal
    // what it delivers. A GET with a body is refused here, after `open_body`; the destructor
    // closes a file already opened.
    const bool has_body = request_.body || request_.body_file;
    switch (request_.method) {
      case Method::Get:
        if (has_body) throw Error(ErrorKind::Body, "a GET request has no body");
        set(CURLOPT_HTTPGET, 1L);
        break;
      case Method::Post:
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload_size_));
        break;
      case Method::Put:
        set(CURLOPT_UPLOAD, 1L);
        set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload_size_));
        break;
    }
    set(CURLOPT_READFUNCTION, &Transfer::on_read);
    set(CURLOPT_READDATA, this);
    set(CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
    set(CURLOPT_SEEKDATA, this);
  }

  // Prefers the text libcurl wrote for this transfer, which may hold details, over the general
  // text for the code. Codes not listed count as transport failures.
  Error failure(CURLcode code) const {
    std::string text = error_buffer_[0] != '\0' ? std::string(error_buffer_) : curl_easy_strerror(code);
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT:
        return Error(ErrorKind::TimedOut, text);
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_ENGINE_INITFAILED:
      case CURLE_SSL_CRL_BADFILE:
        return Error(ErrorKind::Tls, text);
      default:
        return Error(ErrorKind::Transport, text);
    }
  }

  // Stops the transfer with `error` (from a callback, which then returns its abort value).
  void fail(Error error) {
    // The first error stays, so a later callback cannot hide the cause.
    if (!own_error_) own_error_ = std::move(error);
  }

  // Restarts the stall clock for bytes in either direction, headers included. An empty call is no
  // progress and leaves the clock alone.
  void moved(std::size_t bytes) {
    if (bytes == 0) return;
    moved_bytes_ += bytes;
    last_moved_ = now();
  }

  // Reached from the first body chunk, or from `run` when no chunk came. The flag is set before
  // the sink is called, so a sink that throws is not told twice. A length of -1 means that none
  // was announced and becomes an empty optional.
  void announce_head() {
    sink_head_sent_ = true;
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> announced;
    if (length >= 0) announced = static_cast<std::uint64_t>(length);
    sink_->on_head(static_cast<std::uint16_t>(status), announced);
  }

  // libcurl calls this once a connection is ready and before the request is sent. The stall clock
  // restarts here so that time spent connecting is not counted as a stall.
  static int on_connected(void* self, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(self);
    t->connected_ = true;
    t->last_moved_ = t->now();
    return CURL_PREREQFUNC_OK;
  }

  // A result other than 0 makes libcurl abort. The connection bound applies before `connected_` is
  // set and the stall bound after it, while the head bound spans both: with 30 s to connect and 10
  // s for the head, a connection still pending at 10 s fails with "no answer within 10 s".
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(self);
    if (t->cancelled_->load(std::memory_order_relaxed)) {
      t->fail(Error(ErrorKind::Transport, "the transfer was cancelled"));
      return 1;
    }
    const auto at = t->now();
    if (!t->connected_ && at - t->started_ >= t->options_.connect_timeout) {
      t->fail(Error(ErrorKind::TimedOut,
                    fmt::format("no connection opened within {}", seconds_text(t->options_.connect_timeout))));
      return 1;
    }
    // Zero switches this bound off; without that test each transfer would fail at its first check.
    if (!t->head_arrived_ && t->options_.head_timeout.count() > 0 && at - t->started_ >= t->options_.head_timeout) {
      t->fail(Error(ErrorKind::TimedOut, fmt::format("no answer within {}", seconds_text(t->options_.head_timeout))));
      return 1;
    }
    if (t->connected_ && at - t->last_moved_ >= t->options_.stall_timeout) {
      t->fail(Error(ErrorKind::TimedOut,
                    fmt::format("no data moved for {}", seconds_text(t->options_.stall_timeout))));
      return 1;
    }
    return 0;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    t->moved(n);
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new answer (after a redirect or an interim one): only the last one counts.
      t->response_.headers.clear();
      t->response_.body.clear();
      // The byte count starts again too, so a chain of redirects is not measured as one large
      // head.
      t->head_bytes_ = 0;
      return n;
    }
    if (line == "\r\n" || line == "\n") {
      // The end of a head; an interim answer (1xx) is not the answer.
      long status = 0;
      curl_easy_getinfo(t->curl_, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200) t->head_arrived_ = true;
    }
    t->head_bytes_ += n;
    if (t->head_bytes_ > kMaxHeadBytes || t->response_.headers.size() >= kMaxHeaders) {
      t->fail(Error(ErrorKind::Transport, "the answer's head is too large"));
      return 0;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' || line.front() == '\t') return n;
    t->response_.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
    return n;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    t->moved(n);
    if (t->sink_) {
      try {
        if (!t->sink_head_sent_) t->announce_head();
        t->sink_->on_data(std::span<const char>(data, n));
      } catch (...) {
        // An exception must not unwind through libcurl's C frames, so it is kept here and rethrown
        // by `run` with its type intact.
        t->sink_error_ = std::current_exception();
        return 0;
      }
      return n;
    }
    if (t->limits_.discard) {
      t->stopped_on_purpose_ = true;
      return 0;
    }
    long status = 0;
    curl_easy_getinfo(t->curl_, CURLINFO_RESPONSE_CODE, &status);
    std::string& body = t->response_.body;
    if (status >= 200 && status <= 299) {
      // Compares with the room left rather than adding sizes, so nothing can wrap. With a limit of
      // 1000 and 900 bytes kept, a chunk of 100 fits and one of 101 fails; no part of a refused
      // chunk is stored.
      if (n > t->limits_.success - std::min(body.size(), t->limits_.success)) {
        t->fail(Error(ErrorKind::Body, fmt::format("the answer's body is larger than {} bytes", t->limits_.success)));
        return 0;
      }
      body.append(data, n);
      return n;
    }
    // Here the limit cuts instead of failing. With a limit of 1000 and 900 kept, a chunk of 300
    // adds 100 bytes and ends the transfer as a success. A chunk that just fills the room does not
    // stop it; the next one does.
    const std::size_t room = t->limits_.failure - std::min(body.size(), t->limits_.failure);
    body.append(data, std::min(room, n));
    if (n > room) {
      t->stopped_on_purpose_ = true;
      return 0;
    }
    return n;
  }

  // Returns at most what is left of the announced size, so bytes appended to the file after it was
  // opened are not sent. The subtraction relies on `sent_` never passing `upload_size_`, which
  // `on_seek` also keeps. A result of 0 ends the body.
  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(size * count, t->upload_size_ - t->sent_));
    if (want == 0) return 0;
    std::size_t got = 0;
    if (t->request_.body) {
      std::memcpy(buffer, t->request_.body->data() + t->sent_, want);
      got = want;
    } else {
      for (;;) {
        const ssize_t r = ::read(t->fd_, buffer, want);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          t->fail(Error(ErrorKind::Body, fmt::format("{}: {}", t->request_.body_file->string(), std::strerror(errno))));
          return CURL_READFUNC_ABORT;
        }
        got = static_cast<std::size_t>(r);
        break;
      }
      // End of file while bytes are still owed: returning 0 would look like a normal end of the
      // body, although fewer bytes went out than announced.
      if (got == 0) {
        t->fail(Error(ErrorKind::Body, fmt::format("{}: the file became shorter while it was sent",
                                                   t->request_.body_file->string())));
        return CURL_READFUNC_ABORT;
      }
    }
    t->sent_ += got;
    t->moved(got);
    return got;
  }

  // libcurl rewinds through this when it must send the body again, for example after some
  // redirects. The file position and `sent_` have to move together; for a body in memory `sent_`
  // alone is the position.
  static int on_seek(void* self, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(self);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t->upload_size_) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    if (t->fd_ >= 0 && ::lseek(t->fd_, offset, SEEK_SET) < 0) return CURL_SEEKFUNC_FAIL;
    t->sent_ = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  Options options_;
  Request request_;
  BodyLimits limits_;
  std::shared_ptr<BodySink> sink_;
  std::shared_ptr<std::atomic<bool>> cancelled_;

  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  // libcurl writes here during the transfer, so the buffer has to live as long as the handle.
  // Empty means that it left no text.
  char error_buffer_[CURL_ERROR_SIZE] = {};
  int fd_ = -1;
  std::uint64_t upload_size_ = 0;
  std::uint64_t sent_ = 0;

  Response response_;
  std::size_t head_bytes_ = 0;
  bool sink_head_sent_ = false;
  bool stopped_on_purpose_ = false;
  // Set by `fail` for errors found in this class; what a sink throws is kept apart in
  // `sink_error_`, because it may be of any type.
  std::optional<Error> own_error_;
  std::exception_ptr sink_error_;

  bool connected_ = false;
  bool head_arrived_ = false;
  Clock::time_point started_{};
  Clock::time_point last_moved_{};
  std::uint64_t moved_bytes_ = 0;
};

// Sets the flag when the awaiting task's frame goes, however it ends: an aborted task
// stops its transfer.
struct CancelOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  // Relaxed order is enough: the flag announces no other data, and the transfer merely polls it.
  // After a normal end the store has no effect.
  ~CancelOnExit() { flag->store(true, std::memory_order_relaxed); }
};

// The parameters are taken by value so that the coroutine's frame owns them; the `Client` may be
// gone before the task ends.
tavmir_async::Task<Response> run_transfer(Options options, Request request, BodyLimits limits,
                                          std::shared_ptr<BodySink> sink) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // Lives in the coroutine's frame, while the job holds its own reference to the flag, so the flag
  // outlives whichever of the two ends first.
  CancelOnExit guard{cancelled};
  auto job = [options = std::move(options), request = std::move(request), limits, sink = std::move(sink),
              cancelled]() mutable {
    // The TLS library keeps state per thread (its error queue, its random generator) that
    // it frees only when the thread ends; a pool thread lives on, so it is freed here,
    // after the transfer's own clean-up.
    struct ReleaseThreadState {
      ~ReleaseThreadState() { OPENSSL_thread_stop(); }
    } release;
    // Declared after `release` and thus destroyed before it: the handle's clean-up may still use
    // the TLS state of this thread.
    Transfer transfer(std::move(options), std::move(request), limits, std::move(sink), cancelled);
    return transfer.run();
  };
  auto handle = tavmir_async::spawn_blocking(std::move(job));
  co_return co_await handle.join();
}

}  // namespace

const Header* Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return &h;
  }
  return nullptr;
}

tavmir_async::Task<Response> Client::send(Request request, BodyLimits limits) const {
  return run_transfer(options_, std::move(request), limits, nullptr);
}

tavmir_async::Task<Response> Client::send(Request request, std::shared_ptr<BodySink> sink) const {
  // This function is no coroutine, so the exception comes from the call itself, not from awaiting
  // the task.
  if (!sink) throw std::invalid_argument("a body sink is required");
  return run_transfer(options_, std::move(request), BodyLimits{}, std::move(sink));
}

std::string without_query(std::string_view url) {
  const auto end = url.find_first_of("?#");
  return std::string(url.substr(0, end));
}

std::string scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  std::string scheme;
  // A character that no scheme may hold means that the colon belongs to something else: "/a:b"
  // gives "".
  for (char c : url.substr(0, colon)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return "";
    scheme += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return scheme;
}

bool is_https_or_loopback(std::string_view url) {
  const std::string scheme = scheme_of(url);
  if (scheme == "https") return true;
  // Lower-casing keeps the length, so the scheme's size also measures its prefix in `url`,
  // whatever its case there.
  if (scheme != "http" || !url.substr(scheme.size()).starts_with("://")) return false;
  std::string_view authority = url.substr(scheme.size() + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (iequals(host, "localhost") || host == "[::1]") return true;
  // 127.0.0.0/8 written as four decimal numbers.
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t start = i;
    int value = 0;
    while (i < host.size() && host[i] >= '0' && host[i] <= '9' && i - start < 3) value = value * 10 + (host[i++] - '0');
    if (i == start || value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    if (parts < 4) {
      if (i >= host.size() || host[i] != '.') return false;
      ++i;
    }
  }
  // Nothing may follow the fourth number: "127.0.0.1.example.com" is a host name, not a loopback
  // address.
  return i == host.size();
}

}  // namespace tavmir_http
