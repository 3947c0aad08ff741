#include "KelpforgeCLI/Commands.hpp"

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    kelpforge::cli::Environment environment;
    environment.progressBar = isatty(STDERR_FILENO) == 1;
    return kelpforge::cli::runCLI(arguments, std::cout, std::cerr, environment);
}
