// Console-only first cut; the daily files come next.
#include "core/logger.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace qor {

struct Logger::State {
  std::mutex mu;
  int64_t total_error = 0;
};

Logger logger;

Logger::Logger() : state_(new State) {}
Logger::~Logger() { delete state_; }

void Logger::Install(const std::string&, int64_t) {}

namespace {
void Write(const char* level, std::string_view message) {
  std::printf("%s\t%.*s\n", level, static_cast<int>(message.size()), message.data());
}
}  // namespace

void Logger::LogInfo(std::string_view message) {
  std::lock_guard l(state_->mu);
  Write("Info", message);
}
void Logger::LogWarning(std::string_view message) {
  std::lock_guard l(state_->mu);
  Write("Warning", message);
}
void Logger::LogError(std::string_view message) {
  std::lock_guard l(state_->mu);
  ++state_->total_error;
  Write("Error", message);
}
void Logger::LogFatal(std::string_view message) {
  state_->mu.lock();
  Write("Error", message);
  std::fflush(nullptr);
  _exit(1);
}
void Logger::Print(std::string_view message) {
  std::lock_guard l(state_->mu);
  std::printf("%.*s\n", static_cast<int>(message.size()), message.data());
}
void Logger::Fatal(std::string_view message) {
  state_->mu.lock();
  std::printf("%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(nullptr);
  _exit(1);
}
int64_t Logger::TotalError() {
  std::lock_guard l(state_->mu);
  return state_->total_error;
}
void Logger::Close() {}
Status Logger::Clear() { return Status::OK(); }

}  // namespace qor
