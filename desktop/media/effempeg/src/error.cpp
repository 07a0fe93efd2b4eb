/*
 * Turns FFmpeg's integer results into exceptions that carry a kind, the code and a ready text. One
 * table links kind, name and code, and it is searched by code when an error is built and by kind
 * when a code or a name is wanted. A code outside the table is taken as a negated errno and
 * described in the system's words. Callers wrap FFmpeg calls in check or check_zero, which throw
 * on failure.
 */
#include "effempeg/error.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

extern "C" {
#include <libavutil/error.h>
}

#include <fmt/format.h>

namespace effempeg {

namespace {

struct Named {
  EffempegError::Kind kind;
  const char* name;
  int code;
};

// A new kind needs a row here: without one its code is reported as Other, and of() falls back to
// Unknown. Because EAGAIN has a row, it is the named kind Again, and os_error() gives 0 for it.
constexpr Named kNamed[] = {
    {EffempegError::Kind::Bug, "Bug", AVERROR_BUG},
    {EffempegError::Kind::Bug2, "Bug2", AVERROR_BUG2},
    {EffempegError::Kind::Unknown, "Unknown", AVERROR_UNKNOWN},
    {EffempegError::Kind::Experimental, "Experimental", AVERROR_EXPERIMENTAL},
    {EffempegError::Kind::BufferTooSmall, "BufferTooSmall", AVERROR_BUFFER_TOO_SMALL},
    {EffempegError::Kind::Eof, "Eof", AVERROR_EOF},
    {EffempegError::Kind::Exit, "Exit", AVERROR_EXIT},
    {EffempegError::Kind::External, "External", AVERROR_EXTERNAL},
    {EffempegError::Kind::InvalidData, "InvalidData", AVERROR_INVALIDDATA},
    {EffempegError::Kind::PatchWelcome, "PatchWelcome", AVERROR_PATCHWELCOME},
    {EffempegError::Kind::Again, "Again", AVERROR(EAGAIN)},
    {EffempegError::Kind::InputChanged, "InputChanged", AVERROR_INPUT_CHANGED},
    {EffempegError::Kind::OutputChanged, "OutputChanged", AVERROR_OUTPUT_CHANGED},
    {EffempegError::Kind::BsfNotFound, "BsfNotFound", AVERROR_BSF_NOT_FOUND},
    {EffempegError::Kind::DecoderNotFound, "DecoderNotFound", AVERROR_DECODER_NOT_FOUND},
    {EffempegError::Kind::DemuxerNotFound, "DemuxerNotFound", AVERROR_DEMUXER_NOT_FOUND},
    {EffempegError::Kind::EncoderNotFound, "EncoderNotFound", AVERROR_ENCODER_NOT_FOUND},
    {EffempegError::Kind::OptionNotFound, "OptionNotFound", AVERROR_OPTION_NOT_FOUND},
    {EffempegError::Kind::MuxerNotFound, "MuxerNotFound", AVERROR_MUXER_NOT_FOUND},
    {EffempegError::Kind::FilterNotFound, "FilterNotFound", AVERROR_FILTER_NOT_FOUND},
    {EffempegError::Kind::ProtocolNotFound, "ProtocolNotFound", AVERROR_PROTOCOL_NOT_FOUND},
    {EffempegError::Kind::StreamNotFound, "StreamNotFound", AVERROR_STREAM_NOT_FOUND},
    {EffempegError::Kind::HttpBadRequest, "HttpBadRequest", AVERROR_HTTP_BAD_REQUEST},
    {EffempegError::Kind::HttpUnauthorized, "HttpUnauthorized", AVERROR_HTTP_UNAUTHORIZED},
    {EffempegError::Kind::HttpForbidden, "HttpForbidden", AVERROR_HTTP_FORBIDDEN},
    {EffempegError::Kind::HttpNotFound, "HttpNotFound", AVERROR_HTTP_NOT_FOUND},
    {EffempegError::Kind::HttpOther4xx, "HttpOther4xx", AVERROR_HTTP_OTHER_4XX},
    {EffempegError::Kind::HttpServerError, "HttpServerError", AVERROR_HTTP_SERVER_ERROR},
};

// The kind of an operating-system error, by the names programs usually give them.
const char* os_kind(int error) {
  // Feeds the text form alone; kind() stays Other whichever name is picked.
  switch (error) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case EINVAL: return "InvalidInput";
    case EAGAIN: return "WouldBlock";
    case EINTR: return "Interrupted";
    case ENOMEM: return "OutOfMemory";
    case EPIPE: return "BrokenPipe";
    case ETIMEDOUT: return "TimedOut";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ENOSPC: return "StorageFull";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case EROFS: return "ReadOnlyFilesystem";
    case ELOOP: return "FilesystemLoop";
    case ENOSYS: return "Unsupported";
    case EIO: return "Other";
    default: return "Uncategorized";
  }
}

}  // namespace

// Starts as Other and is corrected by the first row with the same code.
EffempegError::EffempegError(int code) : kind_(Kind::Other), code_(code) {
  for (const Named& named : kNamed) {
    if (named.code == code) {
      kind_ = named.kind;
      text_ = fmt::format("EffempegError({}:{})", named.name, code);
      return;
    }
  }
  // On Linux AVERROR(ENOSPC) is -28, so error is 28 and the text reads "code: 28, kind:
  // StorageFull". Doubled braces in the format print as single ones.
  const int error = -code;
  text_ = fmt::format("EffempegError(Os {{ code: {}, kind: {}, message: \"{}\" }}:{})", error, os_kind(error),
                      std::strerror(error), error);
}

// Goes through the code so that the text is built in one place. Other has no row and ends as
// Unknown.
EffempegError EffempegError::of(Kind kind) {
  for (const Named& named : kNamed) {
    if (named.kind == kind) return EffempegError(named.code);
  }
  return EffempegError(AVERROR_UNKNOWN);
}

std::string EffempegError::message() const {
  // Zeroed, so the result is terminated. The return value can be ignored because av_strerror
  // writes a generic text for codes it does not know.
  char text[AV_ERROR_MAX_STRING_SIZE * 2] = {};
  av_strerror(code_, text, sizeof text);
  return text;
}

const char* kind_name(EffempegError::Kind kind) {
  for (const Named& named : kNamed) {
    if (named.kind == kind) return named.name;
  }
  return "Other";
}

// Passes counts and indexes through, so a call can be wrapped where its result is used.
int check(int code) {
  if (code < 0) throw EffempegError(code);
  return code;
}

// For calls whose single success value is 0, where a positive result would otherwise go unnoticed.
void check_zero(int code) {
  if (code < 0) throw EffempegError(code);
  if (code > 0) throw EffempegError(AVERROR_UNKNOWN);
}

}  // namespace effempeg
