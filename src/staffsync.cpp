#include "main/entry.hpp"

int main(int argc, char** argv) { return staffsync::main::Main(argc, argv); }
