// FFmpeg's codes as EffempegError: every named kind with its code, Other with the operating
// system's error number, and the error kept whole under the general error's context.

#include <gtest/gtest.h>

#include <string>

#include "effempeg/error.hpp"
#include "tavmir_base/error.hpp"

namespace error_test {

using effempeg::EffempegError;
using Kind = EffempegError::Kind;

TEST(EffempegError, EveryNamedKindHasItsCodeAndText) {
  // The codes are written as plain numbers and not through FFmpeg's macros, so a changed value or
  // a mixed-up mapping shows up here. A new named kind needs its row.
  const struct {
    Kind kind;
    const char* name;
    int code;
  } cases[] = {
      {Kind::Bug, "Bug", -558323010},
      {Kind::Bug2, "Bug2", -541545794},
      {Kind::Unknown, "Unknown", -1313558101},
      {Kind::Experimental, "Experimental", -733130664},
      {Kind::BufferTooSmall, "BufferTooSmall", -1397118274},
      {Kind::Eof, "Eof", -541478725},
      {Kind::Exit, "Exit", -1414092869},
      {Kind::External, "External", -542398533},
      {Kind::InvalidData, "InvalidData", -1094995529},
      {Kind::PatchWelcome, "PatchWelcome", -1163346256},
      {Kind::Again, "Again", -11},
      {Kind::InputChanged, "InputChanged", -1668179713},
      {Kind::OutputChanged, "OutputChanged", -1668179714},
      {Kind::BsfNotFound, "BsfNotFound", -1179861752},
      {Kind::DecoderNotFound, "DecoderNotFound", -1128613112},
      {Kind::DemuxerNotFound, "DemuxerNotFound", -1296385272},
      {Kind::EncoderNotFound, "EncoderNotFound", -1129203192},
      {Kind::OptionNotFound, "OptionNotFound", -1414549496},
      {Kind::MuxerNotFound, "MuxerNotFound", -1481985528},
      {Kind::FilterNotFound, "FilterNotFound", -1279870712},
      {Kind::ProtocolNotFound, "ProtocolNotFound", -1330794744},
      {Kind::StreamNotFound, "StreamNotFound", -1381258232},
      {Kind::HttpBadRequest, "HttpBadRequest", -808465656},
      {Kind::HttpUnauthorized, "HttpUnauthorized", -825242872},
      {Kind::HttpForbidden, "HttpForbidden", -858797304},
      {Kind::HttpNotFound, "HttpNotFound", -875574520},
      {Kind::HttpOther4xx, "HttpOther4xx", -1482175736},
      {Kind::HttpServerError, "HttpServerError", -1482175992},
  };
  for (const auto& c : cases) {
    const EffempegError error(c.code);
    EXPECT_EQ(error.kind(), c.kind) << c.name;
    // Named kinds report no system error number, and that includes Again, although its code is a
    // negated one.
    EXPECT_EQ(error.os_error(), 0) << c.name;
    // The text is the kind's name and the signed code, for example "EffempegError(Again:-11)".
    EXPECT_EQ(std::string(error.what()), "EffempegError(" + std::string(c.name) + ":" + std::to_string(c.code) + ")");
    // The table is checked in the other direction too, from the kind back to its code.
    EXPECT_EQ(EffempegError::of(c.kind).code(), c.code) << c.name;
  }
}

TEST(EffempegError, OtherCodesCarryTheSystemErrorNumber) {
  // FFmpeg passes system errors on as negated numbers, so -22 is error 22. The text ends with the
  // positive number here, while named kinds show the negative code.
  const EffempegError invalid(-22);
  EXPECT_EQ(invalid.kind(), Kind::Other);
  EXPECT_EQ(invalid.os_error(), 22);
  EXPECT_EQ(std::string(invalid.what()),
            "EffempegError(Os { code: 22, kind: InvalidInput, message: \"Invalid argument\" }:22)");

  // EAGAIN is a kind of its own, not Other.
  const EffempegError again(-11);
  // Both -11 and -22 are negated system errors, so the named kinds have to be matched before the
  // code is treated as Other.
  EXPECT_EQ(again.kind(), Kind::Again);
  EXPECT_EQ(std::string(again.what()), "EffempegError(Again:-11)");

  const EffempegError missing(-2);
  EXPECT_EQ(std::string(missing.what()),
            "EffempegError(Os { code: 2, kind: NotFound, message: \"No such file or directory\" }:2)");
}

TEST(EffempegError, TheGeneralErrorKeepsItAsCause) {
  // The error goes in as an exception pointer and is found again by its type, so callers can still
  // act on its kind after context has been added.
  const auto error = tavmir::Error::context_over(std::make_exception_ptr(EffempegError(-11)), "unable to open decoder");
  ASSERT_NE(error.find<EffempegError>(), nullptr);
  EXPECT_EQ(error.find<EffempegError>()->kind(), Kind::Again);
  // The long form puts the context first, then a colon and the cause's own text.
  EXPECT_EQ(error.alternate_form(), "unable to open decoder: EffempegError(Again:-11)");
}

}  // namespace error_test
