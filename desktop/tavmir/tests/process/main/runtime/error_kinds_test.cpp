// The components' error kinds as the general error value shows them: the outermost text, the
// causes below it, and whether the kind itself can be found in the value again.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process/main/runtime/actors/project/bundle.hpp"
#include "process/main/runtime/selectors/source.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_store/command_builder.hpp"
#include "tavmir_store/store.hpp"
#include "tavmir_task/task_error.hpp"

namespace error_kinds_test {

using tavmir::process::main::runtime::actors::project::CreateBundleError;
using tavmir::process::main::runtime::actors::project::OpenBundleError;
using tavmir::process::main::runtime::selectors::source::RecordingTargetError;
using tavmir_store::GenericCommandBuilderError;
using tavmir_store::store::PatchSequenceError;
using tavmir_task::TaskError;
using tavmir_task::TaskFailure;

template <class Kind>
bool kept(const tavmir::Error& e) {
  return e.find<Kind>() != nullptr;
}

TEST(ErrorKinds, TextsAndShapes) {
  // "a" over the cause "b": what a transparent variant hands back as it is.
  const tavmir::Error wrapped = tavmir::Error("b").context("a");
  const std::vector<std::string> below{"b"};
  const std::vector<std::string> none{};
  using Finder = bool (*)(const tavmir::Error&);
  const struct Row {
    const char* what;
    tavmir::Error error;
    std::string text;
    std::vector<std::string> causes;
    Finder kind_kept;  // finds the kind in the value; null for a transparent variant
  } rows[] = {
      {"patch sequence, not contiguous", PatchSequenceError::non_contiguous().into_error(),
       "Patch sequence is not contiguous", none, &kept<PatchSequenceError>},
      {"patch sequence, error", PatchSequenceError(wrapped).into_error(), "a", below, nullptr},
      {"project create, exists", CreateBundleError::already_exists().into_error(), "Project already exists", none,
       &kept<CreateBundleError>},
      {"project create, other", CreateBundleError::other(wrapped).into_error(), "a", below, nullptr},
      {"project open, not found", OpenBundleError::not_found().into_error(), "Project path does not exist", none,
       &kept<OpenBundleError>},
      {"project open, malformed", OpenBundleError::malformed(wrapped).into_error(), "Project file is malformed: a", none,
       &kept<OpenBundleError>},
      {"project open, other", OpenBundleError::other(wrapped).into_error(), "a", below, nullptr},
      {"source binding, unbinded", RecordingTargetError::unbinded().error(), "unbinded source", none, nullptr},
      {"command builder, field", GenericCommandBuilderError::uninitialized_field("kind").into_error(),
       "`kind` must be initialized", none, &kept<GenericCommandBuilderError>},
      {"command builder, validation", GenericCommandBuilderError::validation_error("no scope").into_error(), "no scope",
       none, &kept<GenericCommandBuilderError>},
      {"task, cancelled", tavmir_task::into_error(TaskError::Cancelled{}), "cancelled", none, &kept<TaskFailure>},
      {"task, busy", tavmir_task::into_error(TaskError::Busy{}), "busy", none, &kept<TaskFailure>},
      {"task, crashed", tavmir_task::into_error(TaskError::Crashed{}), "crashed", none, &kept<TaskFailure>},
      {"task, other", tavmir_task::into_error(TaskError::Other{"m"}), "other m", none, &kept<TaskFailure>},
      {"task, other without a message", tavmir_task::into_error(TaskError::Other{""}), "other ", none,
       &kept<TaskFailure>},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.error.short_form(), row.text);
    EXPECT_EQ(row.error.causes(), row.causes);
    if (row.kind_kept != nullptr) {
      EXPECT_TRUE(row.kind_kept(row.error));
    }
  }
  // A transparent variant reads exactly as the value it wraps.
  EXPECT_EQ(PatchSequenceError(wrapped).into_error().alternate_form(), "a: b");
  EXPECT_EQ(OpenBundleError::other(wrapped).into_error().long_form(), wrapped.long_form());
  EXPECT_EQ(CreateBundleError::other(wrapped).into_error().long_form(), wrapped.long_form());
  // The task error's kind comes back out of the value.
  EXPECT_EQ(tavmir_task::into_error(TaskError::Busy{}).find<TaskFailure>()->error(), TaskError(TaskError::Busy{}));
}

}  // namespace error_kinds_test
