// vendrix-lane: the POS lane client (see --help).
#include <iostream>
#include <string>
#include <vector>

#include "tools/lane/LaneCommand.h"

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return vendrix::lane::RunLaneCommand(args, std::cout, std::cerr);
}
