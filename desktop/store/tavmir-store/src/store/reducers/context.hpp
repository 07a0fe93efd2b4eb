#pragma once

// The one argument of every reducer: the slice's own state and the ids on its path, the
// whole root, the command, the patch list it appends to, and the clock and id generator
// of the store. A reducer reads nothing else: no wall clock, no random ids, no globals.
//
//   void reduce(ReduceContext<Teleprompter>& ctx) {
//     const auto* update = ctx.command_as<CommandKind::TeleprompterFontSizeUpdate>();
//     if (update == nullptr) return;
//     auto patch = ctx.builder();
//     patch.set_font_size(update->font_size);
//     ctx.push(patch);
//   }
//
// The dispatcher (store/reduce.hpp) builds the context and calls the reducers of the
// entities below afterwards; a reducer never calls another reducer.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/model_store.hpp"
#include "tavmir_store/store/environment.hpp"

namespace tavmir_store::store {

using PatchList = std::vector<GenericPatch>;

// What every reducer of one command shares. The dispatcher makes it once per command.
struct Reduction {
  const Root& root;
  const GenericCommand& command;
  PatchList& patches;
  const Clock& clock;
  IdGenerator& ids;
};

namespace detail {

// The patch record and the scope of each entity that has a reducer.
template <class State>
struct Entity;

#define TAVMIR_STORE_REDUCED_ENTITY(NAME)  \
  template <>                              \
  struct Entity<NAME> {                    \
    using Patch = NAME##Patch;             \
    using Scope = NAME##Scope;             \
  };
TAVMIR_STORE_REDUCED_ENTITY(Root)
TAVMIR_STORE_REDUCED_ENTITY(App)
TAVMIR_STORE_REDUCED_ENTITY(Activity)
TAVMIR_STORE_REDUCED_ENTITY(Notification)
TAVMIR_STORE_REDUCED_ENTITY(Source)
TAVMIR_STORE_REDUCED_ENTITY(Recorder)
TAVMIR_STORE_REDUCED_ENTITY(Capture)
TAVMIR_STORE_REDUCED_ENTITY(Teleprompter)
TAVMIR_STORE_REDUCED_ENTITY(Player)
TAVMIR_STORE_REDUCED_ENTITY(Settings)
TAVMIR_STORE_REDUCED_ENTITY(Windows)
TAVMIR_STORE_REDUCED_ENTITY(FeedbackReporting)
TAVMIR_STORE_REDUCED_ENTITY(Project)
TAVMIR_STORE_REDUCED_ENTITY(Playback)
TAVMIR_STORE_REDUCED_ENTITY(Scene)
TAVMIR_STORE_REDUCED_ENTITY(Take)
TAVMIR_STORE_REDUCED_ENTITY(Media)
TAVMIR_STORE_REDUCED_ENTITY(ProjectSource)
TAVMIR_STORE_REDUCED_ENTITY(ProjectLoadingSession)
#undef TAVMIR_STORE_REDUCED_ENTITY

}  // namespace detail

template <class State>
class ReduceContext {
 public:
  using Patch = typename detail::Entity<State>::Patch;
  using Path = typename detail::Entity<State>::Scope;

  ReduceContext(const Reduction& reduction, const State& state, Path path)
      : reduction_(reduction), state_(state), path_(std::move(path)) {}
  ReduceContext(const ReduceContext&) = delete;
  ReduceContext& operator=(const ReduceContext&) = delete;

  // The slice's own state, as it was before the command.
  const State& state() const { return state_; }
  // The ids of the slice's entity, copied from the command's scope on the way down.
  const Path& path() const { return path_; }
  // The whole state, as it was before the command. No reducer sees another's patches.
  const Root& root() const { return reduction_.root; }

  const GenericCommand& command() const { return reduction_.command; }
  // The command's payload when it is of kind V (a variant of `CommandKind`), else null.
  template <class V>
  const V* command_as() const {
    return reduction_.command.kind.template get_if<V>();
  }

  // A builder of this slice's entity, addressed by its path.
  PatchBuilder<Patch> builder() const { return PatchBuilder<Patch>(state_, path_); }
  // Appends a builder's patch to the command's patches; the builder is used up.
  template <class P>
  void push(PatchBuilder<P>& builder) const {
    builder.push_into(reduction_.patches);
  }
  // The command's patches so far, for pushes that go through a helper of their own.
  PatchList& patches() const { return reduction_.patches; }

  std::chrono::system_clock::time_point now() const { return reduction_.clock.now(); }
  std::string new_id() const { return reduction_.ids.new_id(); }

  // The entities below this one do not see the command. Only for the few arms that end
  // their command at their own level.
  void skip_children() { children_ = false; }
  bool reaches_children() const { return children_; }

 private:
  const Reduction& reduction_;
  const State& state_;
  const Path path_;
  bool children_ = true;
};

}  // namespace tavmir_store::store
