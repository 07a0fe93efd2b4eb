/*
 * Passes the arguments to tavmir::main and returns its exit status.
 */
#include "entry.hpp"

int main(int argc, char** argv) { return tavmir::main(argc, argv); }
