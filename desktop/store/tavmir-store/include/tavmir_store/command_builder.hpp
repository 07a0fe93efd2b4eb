#pragma once

// Assembling command envelopes in code: every field starts not given; `kind` must be given
// before build(), the other four may be left out or given as none, both giving none.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "tavmir_base/error.hpp"
#include "tavmir_store/command.hpp"

namespace tavmir_store {

// The failure of GenericCommandBuilder::build: a field that was not given
// (`UninitializedField`, "`kind` must be initialized"), or a message (`ValidationError`).
class GenericCommandBuilderError : public std::exception {
 public:
  enum class Kind { UninitializedField, ValidationError };

  static GenericCommandBuilderError uninitialized_field(std::string field);
  static GenericCommandBuilderError validation_error(std::string message);

  Kind kind() const noexcept { return kind_; }
  // The field name of `UninitializedField`, the message of `ValidationError`.
  const std::string& detail() const noexcept { return detail_; }
  const char* what() const noexcept override { return text_.c_str(); }

  // The general error value, for callers that pass the failure on.
  tavmir::Error into_error() const { return tavmir::Error::from(*this); }

 private:
  GenericCommandBuilderError(Kind kind, std::string detail, std::string text)
      : kind_(kind), detail_(std::move(detail)), text_(std::move(text)) {}

  Kind kind_;
  std::string detail_;
  std::string text_;
};

class GenericCommandBuilder {
 public:
  GenericCommandBuilder& kind(CommandKind kind);
  GenericCommandBuilder& scope(std::optional<Scope> scope);
  GenericCommandBuilder& transaction(std::optional<std::uint32_t> transaction);
  GenericCommandBuilder& interaction(std::optional<std::uint32_t> interaction);
  GenericCommandBuilder& source_window(std::optional<std::uint32_t> source_window);

  // A new envelope from the fields given; the builder stays as it is and can build again.
  // Throws GenericCommandBuilderError when no kind was given, whatever else was.
  GenericCommand build() const;

 private:
  std::optional<CommandKind> kind_;
  std::optional<std::optional<Scope>> scope_;
  std::optional<std::optional<std::uint32_t>> transaction_;
  std::optional<std::optional<std::uint32_t>> interaction_;
  std::optional<std::optional<std::uint32_t>> source_window_;
};

}  // namespace tavmir_store
