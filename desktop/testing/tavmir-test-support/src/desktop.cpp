/*
 * Gives desktop tests a private PulseAudio server, windows driven through a helper process, and
 * the means to play sound and check what came out. A PrivatePulse has to come up first: it points
 * PULSE_SERVER at its own socket, and the playing and recording streams name no server, so they
 * follow that variable. Sound written to the null sink comes back through the sink's monitor,
 * where a background thread records it and places each value on the steady clock. Onsets can thus
 * be compared with the time playback began.
 */
#include "tavmir_test_support/desktop.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>

namespace tavmir_test_support {

namespace {

using namespace std::chrono_literals;

// A real connection is the probe, since a socket file may exist with no server listening behind
// it.
bool connects(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Two digits a byte, high half first: "A" (0x41) gives "41". Reading the bytes as unsigned keeps
// those from 0x80 up from becoming negative indexes.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

std::string PrivatePulse::monitor_source() {
  // Appended in place: g++ 12 at -O2 takes the moved temporary of `string + ".monitor"`
  // for an overrun (-Warray-bounds).
  std::string name(kSink);
  name += ".monitor";
  return name;
}

// A server that does not come up is told through reason_, not thrown. PULSE_SERVER is changed at
// the very end, once the socket has accepted a connection.
PrivatePulse::PrivatePulse() {
  if (const char* old = std::getenv("PULSE_SERVER")) old_server_ = old;
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  std::string socket = (dir_ / "pa.sock").string();
  std::string log = (dir_ / "pulseaudio.log").string();
  server_ = "unix:" + socket;
  // With -n no default script is loaded, so the server has just the modules named here. An idle
  // time of -1 keeps it up while no client is connected.
  std::vector<std::string> argv = {
      "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no",
      "--system=no", "--log-target=stderr",
      "-L", "module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
      "-L", "module-null-sink sink_name=" + std::string(kSink),
      "-L", "module-null-source source_name=" + std::string(kSource) + " description=\"" +
                std::string(kSourceDescription) + "\""};
  pid_ = ::fork();
  if (pid_ == 0) {
    // It ends with the test, however the test ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("PULSE_SERVER");
    int null = ::open("/dev/null", O_RDWR);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // The pointers borrow from argv's strings, which stay in place until exec replaces the
    // process. execvp needs the closing null.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // A pid_ of 0 stands for no child, and the destructor then neither signals nor waits.
  if (pid_ < 0) {
    pid_ = 0;
    reason_ = "pulseaudio cannot be started";
    return;
  }
  // Tries about every 10 ms for up to 20 s. A child that has already ended, such as one whose exec
  // failed, is reaped here and stops the wait early; clearing pid_ keeps the destructor from
  // signalling a number the system may have given to another process.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!connects(socket) && std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = 0;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The loop ends on a connection, the time limit or the child's exit, so the socket is asked once
  // more. After a timeout pid_ still holds the child, and the destructor ends it.
  if (!connects(socket)) {
    std::string output;
    try {
      output = read_file(log);
    } catch (const std::exception&) {
    }
    reason_ = "pulseaudio did not listen (is pulseaudio installed?): " + output;
    return;
  }
  ::setenv("PULSE_SERVER", server_.c_str(), 1);
}

// Waits for the server to end, so that it is no longer using dir_ when the members are destroyed
// after this body.
PrivatePulse::~PrivatePulse() {
  if (old_server_) {
    ::setenv("PULSE_SERVER", old_server_->c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Splits at spaces, and a run of spaces makes no empty argument: "module-null-sink sink_name=a" is
// cut at 16 and gives two. The number pactl prints is the module's index, the one unload_module
// takes.
int PrivatePulse::load_module(const std::string& arguments) {
  std::vector<std::string> argv = {"pactl", "--server=" + server_, "load-module"};
  std::size_t at = 0;
  while (at < arguments.size()) {
    std::size_t space = arguments.find(' ', at);
    if (space == std::string::npos) space = arguments.size();
    if (space > at) argv.push_back(arguments.substr(at, space - at));
    at = space + 1;
  }
  auto r = run(argv);
  if (r.exit_code != 0) throw std::runtime_error("pactl load-module failed: " + r.err);
  return std::stoi(r.out);
}

void PrivatePulse::unload_module(int index) {
  auto r = run({"pactl", "--server=" + server_, "unload-module", std::to_string(index)});
  if (r.exit_code != 0) throw std::runtime_error("pactl unload-module failed: " + r.err);
}

TestWindows::TestWindows(const std::string& helper) : child_({helper}) {}

// One line out, one line back. read_ is the offset in the helper's output up to which answers were
// consumed, so an older answer is not taken for this one. It moves on even when the prefix turns
// out wrong and this throws.
std::string TestWindows::command(const std::string& line, const std::string& answer_prefix) {
  child_.write_stdin(line + "\n");
  std::string answer;
  bool ok = child_.wait_until(
      [&](const std::string& out, const std::string&) {
        std::size_t end = out.find('\n', read_);
        if (end == std::string::npos) return false;
        answer = out.substr(read_, end - read_);
        read_ = end + 1;
        return true;
      },
      10s);
  if (!ok || answer.rfind(answer_prefix, 0) != 0) {
    throw std::runtime_error("the window helper did not answer '" + line + "': " + answer + " " + child_.err());
  }
  return answer.substr(answer_prefix.size());
}

// The names are indexed by Kind's numeric value, so their order must follow the enum. Hex keeps
// spaces and line breaks in a title from splitting the command, and with the closing dot an empty
// title still leaves a last word.
uint32_t TestWindows::open(Kind kind, std::string_view title) {
  static const char* names[] = {"normal", "utility", "override", "skip_taskbar", "plain"};
  std::string answer = command(std::string("window ") + names[static_cast<int>(kind)] + " " + hex(title) + ".", "window ");
  return static_cast<uint32_t>(std::stoul(answer));
}

void TestWindows::close(uint32_t window) { command("close " + std::to_string(window), "closed "); }

namespace {
// Six digits and the terminator fit because the mask drops the top byte: 0x120000FF gives
// "0000ff".
std::string rgb_text(uint32_t rgb) {
  char text[8];
  std::snprintf(text, sizeof text, "%06x", rgb & 0xFFFFFFu);
  return text;
}
}  // namespace

void TestWindows::set_color(uint32_t window, uint32_t rgb) {
  command("color " + std::to_string(window) + " " + rgb_text(rgb), "color ");
}

uint32_t TestWindows::add_child(uint32_t window, int x, int y, int width, int height, uint32_t rgb) {
  std::string answer = command("child " + std::to_string(window) + " " + std::to_string(x) + " " + std::to_string(y) +
                                   " " + std::to_string(width) + " " + std::to_string(height) + " " + rgb_text(rgb),
                               "child ");
  return static_cast<uint32_t>(std::stoul(answer));
}

void TestWindows::set_geometry(uint32_t window, int x, int y, int width, int height) {
  command("geometry " + std::to_string(window) + " " + std::to_string(x) + " " + std::to_string(y) + " " +
              std::to_string(width) + " " + std::to_string(height),
          "geometry ");
}

// Seconds on the same clock as play_into_sink's result, so the two can be compared once that is
// turned into seconds since its epoch.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Blocks until the samples have been played out. The time returned is taken after the stream opens
// and before the first write, so the sound is heard somewhat later than it.
std::chrono::steady_clock::time_point play_into_sink(std::span<const float> samples) {
  constexpr std::uint32_t kRate = 48000;
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
  const auto any = static_cast<std::uint32_t>(-1);
  // Asks for a target buffer of 48000 / 50 = 960 samples, 3840 bytes or 20 ms, to keep playback
  // delay short; the other sizes are left to the server.
  pa_buffer_attr attr{any, static_cast<std::uint32_t>(kRate / 50 * sizeof(float)), any, any, any};
  const std::string sink(PrivatePulse::kSink);
  int error = 0;
  pa_simple* stream =
      pa_simple_new(nullptr, "tavmir-test", PA_STREAM_PLAYBACK, sink.c_str(), "tone", &spec, nullptr, &attr, &error);
  if (stream == nullptr) throw std::runtime_error(std::string("cannot play into the sink: ") + pa_strerror(error));
  const auto from = std::chrono::steady_clock::now();
  constexpr std::size_t kBlock = kRate / 100;
  bool played = true;
  // Blocks of 480 samples, the last one shorter: 1000 samples go out as 480, 480 and 40. A failed
  // write ends the loop and skips the drain, so error still tells of that write.
  for (std::size_t at = 0; played && at < samples.size(); at += kBlock) {
    const std::size_t count = std::min(kBlock, samples.size() - at);
    played = pa_simple_write(stream, samples.data() + at, count * sizeof(float), &error) >= 0;
  }
  played = played && pa_simple_drain(stream, &error) >= 0;
  pa_simple_free(stream);
  if (!played) throw std::runtime_error(std::string("cannot play into the sink: ") + pa_strerror(error));
  return from;
}

// Shared by the recording thread and the callers: mutex guards values, reads and trusted_from, and
// grown is signalled after each read. The stream belongs to the thread until it is joined.
struct MonitorRecorder::State {
  static constexpr std::size_t kChunk = 240;
  pa_simple* stream = nullptr;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable grown;
  std::vector<float> values;
  // Per read: the count of values recorded so far, and where the last of them lies on the
  // clock. Each value is placed by its own read: the server may deliver in bursts.
  std::vector<std::pair<std::size_t, double>> reads;
  // The first value recorded once the monitor's latency was a clock (see onsets()).
  std::optional<std::size_t> trusted_from;
  std::thread thread;

  // Runs until stop is seen between two reads or a read fails; after a failure nothing more is
  // recorded and waiters run into their time limits.
  void record() {
    std::vector<float> chunk(kChunk);
    while (!stop) {
      int error = 0;
      if (pa_simple_read(stream, chunk.data(), chunk.size() * sizeof(float), &error) < 0) return;
      const double now = monotonic_seconds();
      const pa_usec_t latency = pa_simple_get_latency(stream, &error);
      // Taken after the blocking read, so callers are not held up while the thread waits for
      // sound.
      std::lock_guard lock(mutex);
      // Set before the chunk is appended, so it is the index of the chunk's first value. Once set
      // it stays, even if the latency rises again.
      if (!trusted_from && static_cast<double>(latency) / 1e6 < kSettledLatency) trusted_from = values.size();
      values.insert(values.end(), chunk.begin(), chunk.end());
      reads.emplace_back(values.size(), now - static_cast<double>(latency) / 1e6);
      grown.notify_all();
    }
  }

  // Where value `index` lies on the clock, placed by the read that delivered it.
  double place(std::size_t index) const {
    // Finds the first read whose count exceeds index. With counts 240 and 480, value 240 belongs
    // to the second read and lies 480 - 1 - 240 = 239 samples before its last value. There must be
    // at least one read.
    auto read = std::upper_bound(reads.begin(), reads.end(), index,
                                 [](std::size_t i, const std::pair<std::size_t, double>& r) { return i < r.first; });
    if (read == reads.end()) --read;
    return read->second - static_cast<double>(read->first - 1 - index) / kRate;
  }
};

MonitorRecorder::MonitorRecorder() : state_(std::make_unique<State>()) {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
  const auto chunk_bytes = static_cast<std::uint32_t>(State::kChunk * sizeof(float));
  const auto any = static_cast<std::uint32_t>(-1);
  pa_buffer_attr attr{any, any, any, any, chunk_bytes};
  const std::string device = PrivatePulse::monitor_source();
  int error = 0;
  state_->stream =
      pa_simple_new(nullptr, "tavmir-test", PA_STREAM_RECORD, device.c_str(), "monitor", &spec, nullptr, &attr, &error);
  if (state_->stream == nullptr) throw std::runtime_error(std::string("cannot record the monitor: ") + pa_strerror(error));
  // Started last, when the stream is in place. The thread holds a plain pointer, which stays good
  // because the destructor joins before state_ goes.
  state_->thread = std::thread([state = state_.get()] { state->record(); });
}

// The order matters: the thread may be inside a read on the stream, so it is joined before the
// stream is freed.
MonitorRecorder::~MonitorRecorder() {
  state_->stop = true;
  state_->thread.join();
  pa_simple_free(state_->stream);
}

// Returns once the newest value lies after clock, or after 5 s without telling the two apart.
void MonitorRecorder::wait_past(double clock) {
  std::unique_lock lock(state_->mutex);
  state_->grown.wait_for(lock, std::chrono::seconds(5), [&] {
    return !state_->reads.empty() && state_->reads.back().second > clock;
  });
}

bool MonitorRecorder::wait_settled(double limit) {
  std::unique_lock lock(state_->mutex);
  return state_->grown.wait_for(lock, std::chrono::duration<double>(limit),
                                [&] { return state_->trusted_from.has_value(); });
}

// An onset is a value at or above threshold that comes more than quiet seconds after the last such
// value. With quiet at 0.1, sound from 0 to 0.05 s and again at 0.3 s gives two onsets.
std::vector<double> MonitorRecorder::onsets(float threshold, double quiet) {
  std::lock_guard lock(state_->mutex);
  std::vector<double> out;
  if (state_->reads.empty()) return out;
  std::optional<std::size_t> last;
  // Before the latency has settled this starts at the end, so the result is empty.
  for (std::size_t i = state_->trusted_from.value_or(state_->values.size()); i < state_->values.size(); ++i) {
    if (std::abs(state_->values[i]) < threshold) continue;
    if (!last || static_cast<double>(i - *last) / kRate > quiet) out.push_back(state_->place(i));
    // Moved on by each loud value, so the gap is measured from the end of the previous sound, and
    // the dips within a tone's cycles start no new onset.
    last = i;
  }
  return out;
}

// A copy made under the lock, as the thread may be growing the vector meanwhile.
std::vector<float> MonitorRecorder::values() const {
  std::lock_guard lock(state_->mutex);
  return state_->values;
}

namespace {

// The amplitude of the `frequency` component of `values` (Goertzel).
double tone_amplitude(std::span<const float> values, std::uint32_t rate, double frequency) {
  const double w = 2 * M_PI * frequency / rate;
  const double c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : values) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Rounding can bring this slightly below zero, hence the max before the root. The 2 / count
  // scale returns a sine's own amplitude over whole cycles: 0.5 at 1000 Hz, in 480 values at rate
  // 48000, gives a magnitude of 120 and 2 * 120 / 480 = 0.5.
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(values.size());
}

}  // namespace

// Windows do not overlap and a short rest is left out: 1000 values with a window of 480 give two.
// A window of 0 gives none. Tones closer than about rate / window, 100 Hz for 480 at 48000, are
// not told apart well.
ToneWindows tones_together(std::span<const float> values, std::uint32_t rate, double first, double second,
                           std::size_t window, double level) {
  ToneWindows out;
  for (std::size_t at = 0; window > 0 && at + window <= values.size(); at += window) {
    const auto part = values.subspan(at, window);
    const bool a = tone_amplitude(part, rate, first) >= level;
    const bool b = tone_amplitude(part, rate, second) >= level;
    // A window with both tones counts in sounding as well, so both is at most sounding.
    if (a || b) ++out.sounding;
    if (a && b) ++out.both;
  }
  return out;
}

}  // namespace tavmir_test_support
