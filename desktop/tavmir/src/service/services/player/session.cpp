/*
 * Decodes one medium on a thread of its own, driven by a bounded queue of requests. The session's
 * methods, called from coroutines, just queue a request and return; the thread takes them in
 * order, so its state needs no lock. A load, seek or decode request reads samples until a lane
 * runs short of room, then goes back to the queue. Samples are shifted from file time to player
 * time and stamped with the last seek's id. The thread ends on a terminate request, on a closed
 * queue or lane, or on an exception no handler catches.
 */
#include "service/services/player/session.hpp"

#include <cmath>
#include <utility>

#include "tavmir_async/runtime.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/thread.hpp"
#include "tavmir_decode/decoder.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_time/duration.hpp"

namespace tavmir::service::services::player {

namespace {

constexpr std::string_view kSessionTarget = "tavmir::service::services::player::session";
// Once this many requests wait, a further one suspends its caller until the thread takes one.
constexpr std::size_t kDecoderRequestCapacity = 8;
// Decoding pauses when a lane has fewer free slots than this, so the thread returns to its
// requests instead of blocking on a full lane.
constexpr std::size_t kFreeSlotsNeeded = 2;

// Splits seconds into whole seconds and nanoseconds: 2.25 gives 2 and 250000000. The value must be
// finite and not negative, as the casts are to unsigned types; create checks this before the loop
// is built.
tavmir_time::Duration offset_duration(double seconds) {
  double whole = std::floor(seconds);
  auto nanos = static_cast<std::uint64_t>(std::llround((seconds - whole) * 1e9));
  return tavmir_time::Duration(static_cast<std::uint64_t>(whole), nanos);
}

// Both parts become doubles before the division, so fractions survive: 45000 at a timescale of
// 30000 is 1.5.
double seconds_of(const tavmir_time::Time& time) {
  return static_cast<double>(time.value) / static_cast<double>(time.timescale);
}

// What the decoder thread owns.
class DecoderLoop {
 public:
  DecoderLoop(std::string media_id, double start_offset, tavmir_shared_pool::SharedPool pool,
              tavmir_async::mpsc::Receiver<DecoderRequest> requests)
      : media_id_(std::move(media_id)),
        start_offset_(start_offset),
        offset_(offset_duration(start_offset)),
        pool_(std::move(pool)),
        requests_(std::move(requests)) {}

  void run() {
    while (true) {
      // Sleeps until a request comes; empty once the senders are gone and the queue is drained.
      auto request = requests_.blocking_recv();
      if (!request) {
        tavmir_log::debug(kSessionTarget, "Decoder request channel closed, terminating decoder (media_id={})",
                          media_id_);
        return;
      }
      // The request's type picks the handle overload, and false from it ends the thread.
      bool go_on = std::visit([this](auto& r) { return handle(r); }, request->value);
      if (!go_on) return;
    }
  }

 private:
  bool handle(DecoderRequest::Load& load) {
    // The previous decoder goes before the new file is tried, so a failed load cannot leave the
    // old file playing.
    decoder_.reset();
    location_ = load.location;
    // The divisor only grows within a file, so a new file has to start again from full size.
    scale_ = 1;
    try {
      // Straight to the medium's start: decoding up to it would cost its whole lead-in.
      open(start_offset_);
    } catch (const std::exception&) {
      // The file may come right later: say why, let the session move on, stay ready.
      auto error = tavmir::Error::from_current().context("Failed to create decoder for new media");
      tavmir_log::error(kSessionTarget, "Failed to load media (media_id={}): {}", media_id_, error.alternate_form());
      // The decoder may already be stored when its seek throws. Without one, later seek and decode
      // requests return at once until the next load.
      decoder_.reset();
      // Ends the streams on the registered lanes, so the receiver learns that no samples will
      // follow from this load.
      return send_eofs();
    }
    // A load is no seek: its first picture takes the regular lane alone, and the target is the
    // medium's start in player time. The seek id is kept, so new samples carry the id of the last
    // seek.
    urgent_ = false;
    target_time_ = 0.0;
    return decode();
  }
  // The first registration holds for the thread's life. It starts no decoding by itself; samples
  // flow with the next load, seek or decode request.
  bool handle(DecoderRequest::RegisterVideoSource& r) {
    if (regular_) {
      tavmir_log::warn(kSessionTarget, "Video source already registered, ignoring new registration (media_id={})",
                       media_id_);
      return true;
    }
    regular_.emplace(std::move(r.source));
    if (r.urgent) urgent_lane_ = std::move(r.urgent);
    return true;
  }
  bool handle(DecoderRequest::RegisterAudioSource& r) {
    if (audio_) {
      tavmir_log::warn(kSessionTarget, "Audio source already registered, ignoring new registration (media_id={})",
                       media_id_);
      return true;
    }
    audio_.emplace(std::move(r.source));
    return true;
  }
  bool handle(DecoderRequest::Seek& seek) {
    // A repeated id is a seek already done, and doing it again would throw away samples just
    // decoded.
    if (!decoder_ || seek.seek_id == seek_id_) return true;
    double time = std::isnan(seek.time) ? 0.0 : seek.time;
    // The file runs ahead of the player by the start offset: with an offset of 5, a seek to 2 goes
    // to 7 in the file, while the target below stays 2.
    decoder_->seek(time + start_offset_);
    // The first picture after the seek also goes to the urgent lane, if there is one.
    urgent_ = true;
    seek_id_ = seek.seek_id;
    target_time_ = time;
    return decode();
  }
  bool handle(DecoderRequest::Decode& d) {
    if (!decoder_) return true;
    // Ordinary playback: a picture still owed to the urgent lane after a seek is no longer sent
    // there.
    urgent_ = false;
    target_time_ = d.time;
    return decode();
  }
  bool handle(DecoderRequest::Terminate&) {
    tavmir_log::debug(kSessionTarget, "Decoder termination request received, terminating decoder (media_id={})",
                      media_id_);
    return false;
  }

  // Opens the current location at the current divisor and places it at a time counted in the file,
  // offset included. It calls itself again when the declared size raises the divisor; the second
  // pass finds a divisor that fits and goes on to the seek.
  void open(double file_time) {
    tavmir_decode::DecoderOptions options;
    options.path = location_;
    options.pool = pool_;
    options.video.scale = static_cast<float>(scale_);
    decoder_ = tavmir_decode::create_decoder(std::move(options));
    // A picture the file declares over the player's largest size is decoded reduced from the
    // first: no picture at its full size is made.
    const std::uint32_t before = scale_;
    // The divisor is saved first because fit_divisor changes it as it returns. A file without a
    // video size skips this.
    if (const auto size = decoder_->video_size(); size && fit_divisor(size->first, size->second) != before) {
      // Released before the next one is made, so two decoders of the file are not open together.
      decoder_.reset();
      open(file_time);
      return;
    }
    decoder_->seek(file_time);
  }

  // The smallest whole divisor, not below the current one, that brings a picture of this
  // full size within the player's largest; the current one when none is needed. Says so when
  // it changes.
  std::uint32_t fit_divisor(std::uint32_t full_w, std::uint32_t full_h) {
    // Counting starts at the current divisor, so it never falls. From 1, a picture 2.5 times too
    // wide passes 2, where it is still 1.25 times too wide, and stops at 3.
    std::uint32_t divisor = scale_;
    while (full_w / divisor > kMaxPlayerWidth || full_h / divisor > kMaxPlayerHeight) ++divisor;
    if (divisor != scale_) {
      tavmir_log::warn(kSessionTarget, "Media {} is {}x{}: decoding it at a {}th of its size", media_id_, full_w,
                       full_h, divisor);
      scale_ = divisor;
    }
    return divisor;
  }

  // False once a lane is closed: the session is gone and so is our work.
  bool decode() {
    while (true) {
      // With nowhere to send to, samples stay unread instead of being decoded and dropped.
      if (!regular_ && !audio_) return true;
      // Both registered lanes need room before a read, as the kind of the next sample is not known
      // until it is there.
      if (regular_ && regular_->capacity() < kFreeSlotsNeeded) return true;
      if (audio_ && audio_->capacity() < kFreeSlotsNeeded) return true;
      std::optional<tavmir_decode::DecodedSample> sample;
      try {
        sample = decoder_->next_sample();
      } catch (const std::exception&) {
        tavmir_log::error(kSessionTarget,
                          "Failed to read sample from decoder (media_id={}), sending EOF to video and audio: {}",
                          media_id_, tavmir::Error::from_current().what());
        // A read error counts as the end of the stream. The decoder is kept, so a later seek or
        // decode request tries it again.
        return send_eofs();
      }
      if (!sample) return send_eofs();
      if (auto* frame = std::get_if<std::shared_ptr<const tavmir_sample::VideoSample>>(&*sample)) {
        // The oversized picture is dropped; the reopened file delivers it again, reduced, on a
        // later turn.
        if (!fits(**frame)) continue;
        if (!send_frame(std::move(*frame))) return false;
      } else {
        if (!send_audio(std::move(std::get<std::shared_ptr<const tavmir_sample::AudioSample>>(*sample)))) return false;
      }
    }
  }

  // A picture over the player's largest size reopens the file at the smallest whole divisor
  // that fits, at the picture's place.
  bool fits(const tavmir_sample::VideoSample& frame) {
    // These are sizes after reduction, so the full size is the product with the divisor: 3000x1000
    // at divisor 2 stands for 6000x2000.
    std::uint32_t w = frame.width(), h = frame.height();
    if (w <= kMaxPlayerWidth && h <= kMaxPlayerHeight) return true;
    const std::uint32_t before = scale_;
    // Reopening helps only when the divisor rose; at the same one the same picture would come
    // back.
    if (fit_divisor(w * scale_, h * scale_) == before) return true;
    // The sample still has its file time here, so the start offset must not be added.
    open(seconds_of(frame.time()));
    return false;
  }

  // The reverse of the shift made in a seek: with an offset of 5, a sample at 7.5 in the file
  // plays at 2.5.
  tavmir_time::Time player_time(const tavmir_time::Time& time) const { return time.checked_sub_duration(offset_); }

  // Pictures are not held against the target time, as audio blocks are. After a seek the first one
  // is sent twice, on the urgent lane and in its regular place.
  bool send_frame(std::shared_ptr<const tavmir_sample::VideoSample> frame) {
    auto retimed = tavmir_sample::retime_video_sample(frame, player_time(frame->time()));
    if (urgent_ && urgent_lane_) {
      try {
        // Does not wait: if the urgent lane refuses the picture, the regular lane still gets it.
        urgent_lane_->try_send(tavmir_playback::VideoItem::of(seek_id_, {nullptr, retimed}));
      } catch (const tavmir::Error&) {
        tavmir_log::warn(kSessionTarget, "Error while sending urgent video sample in player, ignoring");
      }
      // Cleared even after a refused send, so later pictures are not tried as urgent ones.
      urgent_ = false;
    }
    if (!regular_) {
      tavmir_log::warn(kSessionTarget, "No video source registered, ignoring decoder request (media_id={})", media_id_);
      // Returns true, so decoding goes on for the audio lane; false would end the thread.
      return true;
    }
    try {
      regular_->blocking_send(tavmir_playback::VideoItem::of(seek_id_, {nullptr, std::move(retimed)}));
    } catch (const tavmir::Error&) {
      tavmir_log::info(kSessionTarget, "Video source channel closed, terminating decoder worker (media_id={})",
                       media_id_);
      return false;
    }
    return true;
  }

  // Drops a block that starts before the target, even if its end reaches past it: with a target of
  // 2, a block at 1.98 is skipped and one at exactly 2 is sent.
  bool send_audio(std::shared_ptr<const tavmir_sample::AudioSample> block) {
    auto time = player_time(block->time());
    double t = seconds_of(time);
    if (target_time_ > t) {
      tavmir_log::debug(kSessionTarget, "Skipping audio sample with time {} (media_id={})", t, media_id_);
      return true;
    }
    if (!audio_) {
      tavmir_log::warn(kSessionTarget, "No audio source registered, ignoring decoder request (media_id={})", media_id_);
      return true;
    }
    try {
      audio_->blocking_send(tavmir_playback::AudioItem::of(seek_id_, tavmir_sample::retime_audio_sample(block, time)));
    } catch (const tavmir::Error&) {
      tavmir_log::info(kSessionTarget, "Audio source channel closed, terminating decoder worker (media_id={})",
                       media_id_);
      return false;
    }
    return true;
  }

  // Marks the end on the registered lanes, video first, under the current seek id. It may block,
  // since a failed load comes here without a check for room. A closed lane gives false and ends
  // the thread.
  bool send_eofs() {
    if (regular_) {
      try {
        regular_->blocking_send(tavmir_playback::VideoItem::eof(seek_id_));
      } catch (const tavmir::Error&) {
        tavmir_log::info(kSessionTarget, "Video source channel closed, terminating decoder worker (media_id={})",
                         media_id_);
        return false;
      }
    }
    if (audio_) {
      try {
        audio_->blocking_send(tavmir_playback::AudioItem::eof(seek_id_));
      } catch (const tavmir::Error&) {
        tavmir_log::info(kSessionTarget, "Audio source channel closed, terminating decoder worker (media_id={})",
                         media_id_);
        return false;
      }
    }
    return true;
  }

  std::string media_id_;
  // In seconds, for going from player time to file time; offset_ is the same value for the way
  // back, and the two must agree.
  double start_offset_;
  tavmir_time::Duration offset_;
  tavmir_shared_pool::SharedPool pool_;
  tavmir_async::mpsc::Receiver<DecoderRequest> requests_;
  std::filesystem::path location_;
  // The divisor of the picture size, at least 1; 1 means full size.
  std::uint32_t scale_ = 1;
  std::unique_ptr<tavmir_decode::Decoder> decoder_;
  std::optional<tavmir_playback::VideoSender> regular_;
  std::optional<tavmir_playback::VideoSender> urgent_lane_;
  std::optional<tavmir_playback::AudioSender> audio_;
  // Starts at 0, so a first seek with id 0 counts as already done.
  std::uint32_t seek_id_ = 0;
  bool urgent_ = false;
  // In player time, without the start offset; audio before it is skipped.
  double target_time_ = 0;
};

}  // namespace

PlayerSession::PlayerSession(std::string media_id, tavmir_async::mpsc::Sender<DecoderRequest> requests)
    : media_id_(std::move(media_id)), requests_(std::move(requests)) {}

std::shared_ptr<PlayerSession> PlayerSession::create(std::string media_id, tavmir_shared_pool::SharedPool pool,
                                                     double start_offset) {
  // NaN and infinity fail the first test. The range has to be settled here, before the loop's
  // constructor converts the offset to unsigned parts.
  if (!std::isfinite(start_offset) || start_offset < 0 || start_offset >= 4294967296.0) {
    tavmir_log::warn(kSessionTarget, "Start offset {} of media {} is out of range, playing from 0", start_offset,
                     media_id);
    start_offset = 0;
  }
  auto [tx, rx] = tavmir_async::mpsc::channel<DecoderRequest>(kDecoderRequestCapacity);
  // Behind a shared pointer the thread's lambda can be copied, although the loop itself holds a
  // unique pointer.
  auto loop = std::make_shared<DecoderLoop>(media_id, start_offset, std::move(pool), std::move(rx));
  try {
    // The id is copied for the name and the loop, because the session takes it by move at the end.
    tavmir::thread::spawn("decoder-" + media_id, [loop = std::move(loop)]() mutable {
      try {
        loop->run();
      } catch (const std::exception&) {
        // The thread ends alone; the service goes on and later requests find the queue closed.
        tavmir_log::error(kSessionTarget, "Failed to run decoder: {}", tavmir::Error::from_current().alternate_form());
      }
      // Drops the lambda's hold on the loop while still on the decoder thread, after a normal end
      // and a caught exception alike.
      loop.reset();
    });
  } catch (const std::system_error& e) {
    throw tavmir::Error::from(e);
  }
  // The session keeps the lasting sender; other copies live just as long as a send. When these are
  // gone, the thread sees the queue closed.
  return std::make_shared<PlayerSession>(std::move(media_id), std::move(tx));
}

PlayerSession::~PlayerSession() {
  // Nobody waits: the thread handles what was queued before, then ends.
  auto sender = requests_;
  // Captures nothing and takes the sender by value, since the coroutine can outlive both this
  // lambda and the session. A closed queue means the thread has already ended, so that is ignored.
  auto terminate = [](tavmir_async::mpsc::Sender<DecoderRequest> sender) -> tavmir_async::Task<void> {
    try {
      auto request = DecoderRequest{DecoderRequest::Terminate{}};
      co_await sender.send(std::move(request));
    } catch (const tavmir_async::ChannelClosed&) {
    }
  };
  // Spawning needs a runtime on this thread, and the last owner may let go of the session where
  // there is none.
  if (tavmir_async::detail::current_core() != nullptr) {
    tavmir_async::spawn(terminate(std::move(sender))).detach();
  } else {
    // No runtime: without room the thread still ends, at the end of the queue, once the
    // last sender goes with the session.
    sender.try_send(DecoderRequest{DecoderRequest::Terminate{}});
  }
}

tavmir_async::Task<void> PlayerSession::request(DecoderRequest request) {
  // A copy in the coroutine's frame, so waiting for room does not depend on the session's member.
  auto sender = requests_;
  try {
    co_await sender.send(std::move(request));
  } catch (const tavmir_async::ChannelClosed&) {
    throw tavmir::Error("channel closed");
  }
}

tavmir_async::Task<void> PlayerSession::load(std::filesystem::path location) {
  auto request_value = DecoderRequest{DecoderRequest::Load{std::move(location)}};
  co_await request(std::move(request_value));
}

// The kind is ignored, as a session has one decoder for its medium. The result arrives through the
// lanes, after this call has returned.
tavmir_async::Task<void> PlayerSession::seek(tavmir_playback::ProviderKind, double time, std::uint32_t seek_id) {
  auto request_value = DecoderRequest{DecoderRequest::Seek{time, seek_id}};
  co_await request(std::move(request_value));
}

// The time is the earliest audio wanted; how much gets decoded depends on the room in the lanes.
tavmir_async::Task<void> PlayerSession::render(tavmir_playback::ProviderKind, double time) {
  auto request_value = DecoderRequest{DecoderRequest::Decode{time}};
  co_await request(std::move(request_value));
}

// Registrations share the queue with loads and seeks, so they take effect in the order they were
// queued.
tavmir_async::Task<void> PlayerSession::register_video_source(tavmir_playback::VideoSender regular,
                                                              std::optional<tavmir_playback::VideoSender> urgent) {
  auto request_value = DecoderRequest{DecoderRequest::RegisterVideoSource{std::move(regular), std::move(urgent)}};
  co_await request(std::move(request_value));
}

tavmir_async::Task<void> PlayerSession::register_audio_source(tavmir_playback::AudioSender sender) {
  auto request_value = DecoderRequest{DecoderRequest::RegisterAudioSource{std::move(sender)}};
  co_await request(std::move(request_value));
}

}  // namespace tavmir::service::services::player
