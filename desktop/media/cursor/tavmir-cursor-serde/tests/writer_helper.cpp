// The writer of a cursor tracking file in a process of its own. It reads commands from its
// standard input, one a line, and answers each with "ok" (or "error <text>"):
//   header          write_header on the path given as the argument
//   events <first> <n>  write_event of the test events first .. first + n - 1
//   bytes <hex>     the bytes as they are, straight to the file (a record cut short)
// It ends at the end of its input, or when the test kills it.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_events.hpp"
#include "tavmir_cursor_serde/cursor.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tavmir-cursor-writer-helper <path>\n";
    return 2;
  }
  std::optional<tavmir_cursor_serde::CursorFile> file;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    try {
      if (command != "header" && !file) throw std::runtime_error("no header written yet");
      if (command == "header") {
        file = tavmir_cursor_serde::write_header(argv[1]);
      } else if (command == "events") {
        int first = 0, n = 0;
        in >> first >> n;
        for (int i = first; i < first + n; ++i) tavmir_cursor_serde::write_event(*file, cursor_tests::test_event(i));
      } else if (command == "bytes") {
        std::string hex;
        in >> hex;
        std::vector<unsigned char> bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
        if (::write(file->fd(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
          throw std::runtime_error("short write");
        }
      } else {
        throw std::runtime_error("unknown command " + command);
      }
      std::cout << "ok" << std::endl;
    } catch (const std::exception& e) {
      std::cout << "error " << e.what() << std::endl;
    }
  }
  return 0;
}
