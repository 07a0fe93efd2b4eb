/*
 * Merges the current environment with the changes in a map, so each name appears once, then builds
 * null-terminated pointer arrays over strings the object owns. The arrays are valid only while the
 * object lives.
 */
#pragma once

// The argument and environment arrays of a child process: this process's environment with
// the given changes.

#include <map>
#include <string>
#include <vector>

#include "tavmir_test_support/process.hpp"

extern char** environ;

namespace tavmir_test_support {

class SpawnStrings {
 public:
  SpawnStrings(const std::vector<std::string>& argv, const EnvChanges& env) : args_(argv) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
      if (v) {
        // A change without a value removes the variable from the child's environment.
        vars[k] = *v;
      } else {
        vars.erase(k);
      }
    }
    for (const auto& [k, v] : vars) env_.push_back(k + "=" + v);
    // Pointers are taken only once the vector is full, because its growth would move the strings
    // and leave earlier pointers dangling.
    for (auto& s : env_) envp_.push_back(s.data());
    envp_.push_back(nullptr);
    for (auto& s : args_) argp_.push_back(s.data());
    argp_.push_back(nullptr);
  }
  // A copy's arrays would still point into the strings of the original.
  SpawnStrings(const SpawnStrings&) = delete;

  char** envp() { return envp_.data(); }
  char** argp() { return argp_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::vector<char*> envp_;
  std::vector<char*> argp_;
};

}  // namespace tavmir_test_support
