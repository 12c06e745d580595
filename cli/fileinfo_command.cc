#include "cli/commands.h"
#include "cli/fileinfo.h"
#include "cli/options.h"
#include "core/logger.h"

namespace qor {

// Every argument is a file path, used as typed; the first file that cannot
// be analysed ends the command, after the reports of the files before it.
void processFileInfo(const Args& args) {
  ShowHelpIfAsked(args, "fileinfo",
                  "  qor fileinfo <file1> <file2> ... <fileN>\n"
                  "    \tshows information about each file (a file named -h is given as ./-h)\n");
  if (args.empty()) logger.Fatal("Input file not provided");
  for (const std::string& path : args) {
    logger.Printf("Checking information about {%s}...", path);
    Result<FileContentInfo> info = GetFileInfo(path);
    if (!info.ok()) logger.Fatal(info.message());
    // The report ends with a line feed; Print adds the empty line between reports.
    logger.Print(info->String());
  }
}

}  // namespace qor
