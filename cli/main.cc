/*
 * Runs the command line with passwords and keys blanked out of the visible argv.
 */
#include "cli/commands.h"

#include "cli/options.h"

// Main gets the copy, since the original argv now holds "x" for secrets.
int main(int argc, char** argv) { qor::Main(argc, qor::HideSecretArguments(argc, argv)); }
