/*
 * Gathers the parts of a GenericCommand through setters that return the builder for chaining, then
 * assembles them in build(), where the kind is the one part that must have been set.
 */
#include "tavmir_store/command_builder.hpp"

#include <utility>

namespace tavmir_store {

// The text is put together before `field` is moved into the error, since a moved-from string could
// leave the name out. "kind" gives "`kind` must be initialized".
GenericCommandBuilderError GenericCommandBuilderError::uninitialized_field(std::string field) {
  std::string text = "`" + field + "` must be initialized";
  return GenericCommandBuilderError(Kind::UninitializedField, std::move(field), std::move(text));
}

GenericCommandBuilderError GenericCommandBuilderError::validation_error(std::string message) {
  std::string text = message;
  return GenericCommandBuilderError(Kind::ValidationError, std::move(message), std::move(text));
}

GenericCommandBuilder& GenericCommandBuilder::kind(CommandKind kind) {
  kind_ = std::move(kind);
  return *this;
}

GenericCommandBuilder& GenericCommandBuilder::scope(std::optional<Scope> scope) {
  scope_ = std::move(scope);
  return *this;
}

GenericCommandBuilder& GenericCommandBuilder::transaction(std::optional<std::uint32_t> transaction) {
  transaction_ = transaction;
  return *this;
}

GenericCommandBuilder& GenericCommandBuilder::interaction(std::optional<std::uint32_t> interaction) {
  interaction_ = interaction;
  return *this;
}

GenericCommandBuilder& GenericCommandBuilder::source_window(std::optional<std::uint32_t> source_window) {
  source_window_ = source_window;
  return *this;
}

// Copies the parts instead of moving them, so one builder can build several commands. A part that
// was not set keeps the value that a new GenericCommand starts with.
GenericCommand GenericCommandBuilder::build() const {
  if (!kind_) throw GenericCommandBuilderError::uninitialized_field("kind");
  GenericCommand command;
  command.kind = *kind_;
  if (scope_) command.scope = *scope_;
  if (transaction_) command.transaction = *transaction_;
  if (interaction_) command.interaction = *interaction_;
  if (source_window_) command.source_window = *source_window_;
  return command;
}

}  // namespace tavmir_store
