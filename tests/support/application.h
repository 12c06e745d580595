// The program's application folder during a test: appPath (and configPath)
// point where the test wants while a guard lives and come back afterwards,
// also when an assertion ends the test early.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "core/app.h"
#include "core/app_lock.h"
#include "core/logger.h"
#include "support/test_support.h"

namespace qor::testing {

// appPath is path while the object lives.
class ScopedAppPath {
 public:
  explicit ScopedAppPath(std::string path) : saved_(appPath) { appPath = std::move(path); }
  ~ScopedAppPath() { appPath = saved_; }
  ScopedAppPath(const ScopedAppPath&) = delete;
  ScopedAppPath& operator=(const ScopedAppPath&) = delete;

 private:
  std::string saved_;
};

// The test process owns the application folder path while the object
// lives, as the program owns its own: Config::Save writes only there.
class ScopedAppLock {
 public:
  explicit ScopedAppLock(const std::string& path) {
    Status s = LockApplicationFolder(path, "qor test", false);
    if (!s.ok()) ADD_FAILURE() << s.message();
  }
  ~ScopedAppLock() { UnlockApplicationFolder(); }
  ScopedAppLock(const ScopedAppLock&) = delete;
  ScopedAppLock& operator=(const ScopedAppLock&) = delete;
};

// A fresh temporary application folder, owned by the test process: appPath
// names it and configPath its "config.json" (not created) while the object
// lives. The folder is removed when the object goes away, after the paths
// are put back.
class ScopedApplication {
 public:
  ScopedApplication() : app_path_(dir_.path()), lock_(dir_.path()), saved_config_path_(configPath) {
    configPath = dir_.Join("config.json");
  }
  ~ScopedApplication() {
    if (logging_) logger.Close();
    configPath = saved_config_path_;
  }
  ScopedApplication(const ScopedApplication&) = delete;
  ScopedApplication& operator=(const ScopedApplication&) = delete;

  const std::string& path() const { return dir_.path(); }
  std::string Join(const std::string& name) const { return dir_.Join(name); }

  // Creates the "Logs" folder and installs the program's logger there,
  // keeping every day; the logger is closed when the object goes away.
  void InstallLogger() {
    std::filesystem::create_directories(dir_.Join("Logs"));
    logger.Install(dir_.Join("Logs"), 0);
    logging_ = true;
  }

 private:
  TempDir dir_;  // first: destroyed last
  ScopedAppPath app_path_;
  ScopedAppLock lock_;
  std::string saved_config_path_;
  bool logging_ = false;
};

}  // namespace qor::testing
