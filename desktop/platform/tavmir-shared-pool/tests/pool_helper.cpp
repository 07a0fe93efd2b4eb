// The other process of the pool's two-process tests. Modes:
//   hold <ref json>          open the buffer with a consumer pool, say "held", keep the view
//                            until standard input closes
//   produce <scope> <size> [memfd]
//                            fill buffer A with 0xA1 and announce it ("ref <json>"), announce
//                            buffer B, say "writing" and write B for ever (of a memfd pool
//                            with "memfd")
//   stress <size>            hand out buffers with delay 0, each filled with fill_of(ref),
//                            keeping the last four, until standard input closes; the
//                            output pipe holds about four announcements, so that the reader
//                            opens buffers while they are being handed out again
//   pool <scope> <size>      hand out one buffer and announce it ("ref <json>"), then keep
//                            the pool until standard input closes
//   squat <name> <bytes>     make /dev/shm/<name> as the user nobody
//   squat-next <scope>       as nobody, make the name after the highest index of `scope`
//                            that /dev/shm shows
//   sweep-orphans            sweep the objects of sessions that are gone and say
//                            "removed <count>"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

#include "tavmir_serde/json.hpp"
#include "tavmir_shared_pool/consumer.hpp"
#include "tavmir_shared_pool/producer.hpp"
#include "tavmir_shared_pool/sweep.hpp"

namespace {

using tavmir_shared_pool::SharedBufferRef;

constexpr uid_t kNobody = 65534;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

bool stdin_closed(int timeout_ms) {
  pollfd p{0, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char c;
  return ::read(0, &c, 1) <= 0;
}

void wait_for_stdin_close() {
  while (!stdin_closed(-1)) {
  }
}

std::uint8_t fill_of(const SharedBufferRef& ref) { return static_cast<std::uint8_t>(ref.index * 31 + ref.version); }

int become_nobody() {
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
    say(std::string("error ") + std::strerror(errno));
    return 1;
  }
  return 0;
}

int make_object(const std::string& name, off_t bytes) {
  const int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0 || ::ftruncate(fd, bytes) != 0) {
    say(std::string("error ") + std::strerror(errno));
    return 1;
  }
  say("made " + name);
  return 0;
}

int squat_next(const std::string& scope) {
  const std::string prefix = "tavmir-shared-pool-" + scope + "_";
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last;  // size, index
  DIR* dir = ::opendir("/dev/shm");
  while (const dirent* item = dir ? ::readdir(dir) : nullptr) {
    std::string name = item->d_name;
    if (!name.starts_with(prefix)) continue;
    unsigned long long size = 0, index = 0;
    if (std::sscanf(name.c_str() + prefix.size(), "%llu_%llu", &size, &index) != 2) continue;
    if (!last || index > last->second) last = {{size, index}};
  }
  if (dir) ::closedir(dir);
  if (!last) {
    say("error nothing to squat");
    return 1;
  }
  const std::string next = prefix + std::to_string(last->first) + "_" + std::to_string(last->second + 1);
  return make_object(next, static_cast<off_t>(last->first + 4));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold" && argc == 3) {
    tavmir_shared_pool::ConsumerPool pool;
    try {
      auto view = pool.open(tavmir_serde::json_reader::from_str<SharedBufferRef>(argv[2]));
      say(view ? "held" : "none");
      wait_for_stdin_close();
    } catch (const std::exception& e) {
      say(std::string("error ") + e.what());
    }
    return 0;
  }
  if (mode == "produce" && (argc == 4 || (argc == 5 && std::string(argv[4]) == "memfd"))) {
    tavmir_shared_pool::SharedPoolConfig config{argv[2], 0};
    config.memfd = argc == 5;
    tavmir_shared_pool::SharedPool pool(config);
    const std::uint64_t size = std::stoull(argv[3]);
    auto a = pool.allocate(size);
    std::memset(a.as_mut_slice().data(), 0xA1, size);
    say("ref " + tavmir_serde::to_text(a.ref()));
    auto b = pool.allocate(size);
    say("ref " + tavmir_serde::to_text(b.ref()));
    say("writing");
    for (std::uint8_t i = 0;; ++i) std::memset(b.as_mut_slice().data(), i, size);
  }
  if (mode == "sweep-orphans" && argc == 2) {
    say("removed " + std::to_string(tavmir_shared_pool::sweep_orphaned_pools()));
    return 0;
  }
  if (mode == "pool" && argc == 4) {
    tavmir_shared_pool::SharedPool pool(tavmir_shared_pool::SharedPoolConfig{argv[2], 0});
    auto buffer = pool.allocate(std::stoull(argv[3]));
    say("ref " + tavmir_serde::to_text(buffer.ref()));
    wait_for_stdin_close();
    return 0;
  }
  if (mode == "stress" && argc == 3) {
    tavmir_shared_pool::SharedPool pool(tavmir_shared_pool::SharedPoolConfig{"capture-test", 0});
    const std::uint64_t size = std::stoull(argv[2]);
    std::deque<tavmir_shared_pool::SharedBuffer> kept;
    ::fcntl(1, F_SETPIPE_SZ, 4096);
    while (!stdin_closed(0)) {
      auto buffer = pool.allocate(size);
      std::memset(buffer.as_mut_slice().data(), fill_of(buffer.ref()), size);
      std::string line = "ref " + tavmir_serde::to_text(buffer.ref());
      line.resize(1000, ' ');
      say(line);
      kept.push_back(std::move(buffer));
      if (kept.size() > 4) kept.pop_front();
    }
    return 0;
  }
  if (mode == "squat" && argc == 4) return become_nobody() || make_object(argv[2], std::stoll(argv[3]));
  if (mode == "squat-next" && argc == 3) return become_nobody() || squat_next(argv[2]);
  std::fprintf(stderr, "usage: see the file's opening\n");
  return 2;
}
