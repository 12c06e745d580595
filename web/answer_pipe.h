// A streamed answer on its way from a page's stream (a worker writes) to
// the HTTP library (which reads on its own thread when the socket takes
// more). The reader suspends its connection while the pipe is empty; the
// writer resumes it.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

struct MHD_Connection;

namespace qor::web {

class Pipe {
 public:
  explicit Pipe(MHD_Connection* connection) : connection_(connection) {}

  // The writer's side: false when the answer was dropped (the client went
  // away or took nothing for 30 seconds).
  bool Write(std::string_view chunk);

  // The end of the stream: ok false breaks the answer off.
  void Finish(bool ok);

  // The reader's side (the library's content reader).
  ssize_t Read(char* buf, size_t max);

  // The library is done with the answer (sent, or the connection closed).
  void Close();

 private:
  // Resumes the reader's connection if it waits; the library is called
  // without mu_ held.
  void WakeReader(std::unique_lock<std::mutex>& lock);

  MHD_Connection* const connection_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;             // guarded by mu_
  bool reader_waiting_ = false;  // guarded by mu_
  bool finished_ = false;        // guarded by mu_
  bool failed_ = false;          // guarded by mu_
  bool closed_ = false;          // guarded by mu_
};

}  // namespace qor::web
