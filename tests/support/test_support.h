// Helpers shared by the test binaries: temporary folders, small file I/O and
// running the built qor in an application folder of its own.
#pragma once

#include <string>
#include <vector>

namespace qor::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with its content when the
// object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool Exists(const std::string& path);
// The names of the entries of folder, sorted; empty when it does not exist.
std::vector<std::string> NamesIn(const std::string& folder);

struct RunResult {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the built qor through a link in app_dir, so that app_dir is the
// application folder. stdin_text, when not empty, is fed to standard input.
RunResult RunQor(const std::string& app_dir, const std::vector<std::string>& args,
                 const std::string& stdin_text = "");

// Runs any program with arguments (no shell), capturing its output.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& stdin_text = "");

// RunQor with extra environment variables ("NAME=value") for that run
// only; the test process's own environment is left alone.
RunResult RunQorWithEnv(const std::string& app_dir, const std::vector<std::string>& env,
                        const std::vector<std::string>& args, const std::string& stdin_text = "");

}  // namespace qor::testing
