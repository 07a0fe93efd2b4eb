// Frames from a producer process to a consumer process through the shared-memory pool, in
// frames per second: the producer copies each BGRA frame once into a pool buffer and sends
// its packet (JSON in a 4-byte big-endian length frame) over a Unix socket; the consumer
// reads the packet, opens the buffer through its consumer pool, reads the frame once from the
// buffer's descriptor, checksums it and drops the view, then acknowledges. Against it, in the same run: a bare memcpy of the
// same bytes, and the same frames written whole through the same socket to the same
// consumer, which reads them into its own buffer and checksums them.
//
//   tavmir-pool-bench [seconds per case]

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tavmir_sample/memory.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_shared_pool/consumer.hpp"
#include "tavmir_shared_pool/producer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
enum Kind : char { kPacket = 'P', kRaw = 'R', kQuit = 'Q' };

void write_all(int fd, const void* data, std::size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) std::exit(3);
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void read_all(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) std::exit(3);
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void send(int fd, Kind kind, const void* body, std::uint32_t size) {
  char head[5] = {kind};
  const std::uint32_t be = htonl(size);
  std::memcpy(head + 1, &be, 4);
  write_all(fd, head, 5);
  write_all(fd, body, size);
}

std::uint64_t checksum(std::span<const std::uint8_t> bytes) {
  std::uint64_t sum = 0;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    sum += word;
  }
  for (; i < bytes.size(); ++i) sum += bytes[i];
  return sum;
}

[[noreturn]] void consume(int fd) {
  tavmir_shared_pool::ConsumerPool pool;
  std::vector<std::uint8_t> body;
  for (;;) {
    char head[5];
    read_all(fd, head, 5);
    std::uint32_t be;
    std::memcpy(&be, head + 1, 4);
    body.resize(ntohl(be));
    read_all(fd, body.data(), body.size());
    std::uint64_t sum = 0;
    if (head[0] == kQuit) std::_Exit(0);
    if (head[0] == kPacket) {
      auto packet = tavmir_serde::json_reader::from_slice<tavmir_sample::VideoSamplePacket>(
          std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
      auto sample = std::move(packet).into_sample(pool);
      for (const auto& plane : sample->data()->view()->planes()) sum += checksum(plane.data);
    } else {
      sum = checksum(body);
    }
    write_all(fd, &sum, sizeof sum);
  }
}

struct Result {
  double fps;
  std::uint64_t frames;
};

template <class Step>
Result run(double seconds, Step&& step) {
  for (int i = 0; i < 3; ++i) step();  // warm: buffers made, pages touched
  const auto start = Clock::now();
  std::uint64_t frames = 0;
  while (frames < 10 || Clock::now() - start < std::chrono::duration<double>(seconds)) {
    step();
    ++frames;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return {static_cast<double>(frames) / elapsed, frames};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 2;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    consume(fds[1]);
  }
  ::close(fds[1]);
  const int fd = fds[0];

  std::printf("%-10s %14s %14s %14s %10s %10s\n", "frame", "pool fps", "memcpy fps", "socket fps", "pool/memcpy",
              "pool/socket");
  for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{1920, 1080}, {3840, 2160}}) {
    const std::size_t bytes = std::size_t{w} * h * 4;
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(bytes);
    for (std::size_t i = 0; i < bytes; ++i) (*pixels)[i] = static_cast<std::uint8_t>(i * 131);
    const auto frame = tavmir_sample::make_memory_video_sample(tavmir_sample::VideoSampleFormat::BGRA, w, h,
                                                               tavmir_time::Time::now(), {{*pixels, w * 4}}, pixels);
    const std::uint64_t expected = checksum(*pixels);
    auto acknowledged = [&] {
      std::uint64_t sum = 0;
      read_all(fd, &sum, sizeof sum);
      if (sum != expected) {
        std::fprintf(stderr, "checksum mismatch\n");
        std::exit(4);
      }
    };

    // No delay: each frame is acknowledged only after its view is gone, so the buffer is free.
    tavmir_shared_pool::SharedPool pool(tavmir_shared_pool::SharedPoolConfig{"capture-bench", 0});
    const Result through_pool = run(seconds, [&] {
      auto shared = tavmir_sample::SharedVideoSample::from_planes(frame, pool);
      const std::string text = tavmir_serde::to_text(tavmir_sample::VideoSamplePacket::from_sample(*shared));
      send(fd, kPacket, text.data(), static_cast<std::uint32_t>(text.size()));
      acknowledged();
    });
    std::vector<std::uint8_t> target(bytes);
    const Result copy = run(seconds, [&] {
      std::memcpy(target.data(), pixels->data(), bytes);
      asm volatile("" : : "r"(target.data()) : "memory");
    });
    const Result through_socket = run(seconds, [&] {
      send(fd, kRaw, pixels->data(), static_cast<std::uint32_t>(bytes));
      acknowledged();
    });
    std::printf("%4ux%-5u %14.1f %14.1f %14.1f %10.3f %10.2f\n", w, h, through_pool.fps, copy.fps, through_socket.fps,
                through_pool.fps / copy.fps, through_pool.fps / through_socket.fps);
  }
  send(fd, kQuit, "", 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return 0;
}
