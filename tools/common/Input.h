// Inputs of the command-line tools: a file, standard input, a pipe or a
// device, read front to back as a stream of bytes.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vqtool {

// A byte source over a descriptor, read without seeking, so that a pipe, a
// FIFO or a device reads like a file.
class Input {
 public:
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input();

  // Opens a path ("-": standard input). False with a message; stopped() is
  // then true when a stop ended the wait for a FIFO's writer.
  bool Open(const std::string& path, std::string* error);
  // Reads from an open descriptor (not closed at the end).
  void Adopt(int fd);
  // While a read waits on a stream, a byte on wake_fd (or, between reads,
  // a non-zero *stop) ends it: the read then returns short and stopped()
  // is true.
  void SetStop(const volatile sig_atomic_t* stop, int wake_fd);

  // Up to n bytes ahead, without consuming them; returns how many there are.
  size_t Peek(size_t n, const uint8_t** data);
  // Reads n bytes; fewer at the end, on an error or when stopped.
  size_t Read(void* dst, size_t n);
  // The next byte, or -1.
  int Get();

  bool stopped() const { return stopped_; }
  int error() const { return errno_; }  // errno of a failed read, 0 if none
  bool is_regular() const { return regular_; }
  int64_t size() const { return size_; }  // a regular file's size, else -1

 private:
  // Reads what is there into dst (at most n); 0 at the end, on error or stop.
  size_t Raw(uint8_t* dst, size_t n);
  bool StopAsked() const { return stop_ && *stop_; }
  int fd_ = -1;
  bool owned_ = false, regular_ = false, stopped_ = false, eof_ = false;
  int errno_ = 0;
  int64_t size_ = -1;
  const volatile sig_atomic_t* stop_ = nullptr;
  int wake_fd_ = -1;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
};

}  // namespace vqtool
