#pragma once

namespace tavmir {

// The entry of every process: the common start-up, then the role the command line names.
// Returns the exit status (101 after a fatal stop); statuses 1, 2 and 3 end the process
// from inside the role.
int main(int argc, char** argv);

}  // namespace tavmir
