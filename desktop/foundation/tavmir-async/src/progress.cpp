/*
 * Passes progress values on to a broadcast sender held by pointer.
 */
#include "tavmir_async/progress.hpp"

#include "tavmir_async/broadcast.hpp"

namespace tavmir_async {

ProgressSender::ProgressSender(broadcast::Sender<float> sender)
    : sender_(std::make_unique<broadcast::Sender<float>>(std::move(sender))) {}
// The moves and the destructor are defined here, where the broadcast sender is a complete type, as
// unique_ptr needs to delete it.
ProgressSender::ProgressSender(ProgressSender&&) noexcept = default;
ProgressSender& ProgressSender::operator=(ProgressSender&&) noexcept = default;
ProgressSender::~ProgressSender() = default;

// Without receivers the send throws SendError<float>, a ChannelClosed.
void ProgressSender::send(float value) const { sender_->send(value); }

}  // namespace tavmir_async
