/*
 * Runs the convert command: checks the -in, -out and -format options, maps the format in any
 * letter case to a line end, and passes the copy to ConvertFileEndLine, whose error text ends the
 * process.
 */
#include <cctype>
#include <string>

#include "cli/commands.h"
#include "cli/convert.h"
#include "cli/options.h"
#include "core/ascii.h"
#include "core/line_ends.h"
#include "core/logger.h"

namespace qor {

void processConvertFile(const Args& args) {
  FlagSet fs("convert");
  std::string& in = fs.String("in", "", "input file");
  std::string& out = fs.String("out", "", "output file");
  std::string& format = fs.String("format", "windows", "format to convert file (allowed values: \"windows\" or \"linux\")");
  fs.Parse(args);

  if (in.empty()) logger.Fatal("Input file not provided");
  if (out.empty()) logger.Fatal("Output file not provided");
  if (format.empty()) logger.Fatal("File format not provided");
  // So "Windows" or "LINUX" are taken as well.
  format = AsciiLower(format);
  std::string_view eol;
  if (format == "windows") {
    eol = kWindowsLineEnd;
  } else if (format == "linux") {
    eol = kLinuxLineEnd;
  } else {
    // The fatal call ends the process, so eol is never left empty below.
    logger.Fatal("File format not valid (valid: windows or linux)");
  }
  if (Status s = ConvertFileEndLine(in, out, eol); !s.ok()) logger.Fatal(s.message());
}

}  // namespace qor
