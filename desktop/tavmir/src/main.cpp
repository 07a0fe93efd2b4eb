#include <cstdio>

#include "tavmir_base/fatal.hpp"

int main() {
  return tavmir::run_main([] {
    std::fputs("tavmir: no role is available in this build yet\n", stderr);
    return 1;
  });
}
