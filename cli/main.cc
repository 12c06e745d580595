#include "cli/commands.h"

int main(int argc, char** argv) { qor::Main(argc, argv); }
