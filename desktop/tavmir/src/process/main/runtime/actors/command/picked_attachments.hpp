#pragma once

// The files the user picked for the feedback report in this run, as the text the draft
// holds them by. Shared by every clone of the command actor's context.

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavmir::process::main::runtime::actors::command {

class PickedAttachments {
 public:
  void add(const std::vector<std::string>& paths) {
    std::lock_guard lock(mutex_);
    paths_.insert(paths.begin(), paths.end());
  }
  bool contains(std::string_view path) const {
    std::lock_guard lock(mutex_);
    return paths_.contains(path);
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> paths_;
};

}  // namespace tavmir::process::main::runtime::actors::command
