#pragma once

// The feedback report that the account actor sends: the draft as it was when the user sent
// it. Only files that the user picked in this run and that still existed then are attached.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavmir_serde/debug.hpp"
#include "tavmir_store/app.hpp"

namespace tavmir::process::main::runtime::actors::account {

struct SendFeedback {
  tavmir_store::FeedbackReportKind kind{};
  std::string description;
  std::optional<std::string> email;
  std::vector<std::filesystem::path> attachments;
};

}  // namespace tavmir::process::main::runtime::actors::account

// SendFeedback { description: "..", attachments: [".."], email: None, kind: Bug }
template <>
struct tavmir_serde::Debug<tavmir::process::main::runtime::actors::account::SendFeedback> {
  static void fmt(std::string& out, const tavmir::process::main::runtime::actors::account::SendFeedback& feedback);
};
