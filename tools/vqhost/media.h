// Inputs (a file, standard input, a pipe or a device, read as a stream of
// bytes), Y4M reading and writing, PNG/JPEG stills, for the command-line host.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vqhost {

// Largest side of a frame or still, and the most pixels and bytes a still
// may take (the picture decoders' own limits).
constexpr int kMaxSide = 16384;
constexpr int64_t kMaxStillPixels = int64_t{1} << 26;
constexpr int64_t kMaxStillBytes = int64_t{256} << 20;

struct Planar {
  int w = 0, h = 0;
  std::vector<uint8_t> y, u, v;  // tightly packed; chroma (w+1)/2 x (h+1)/2
  void Resize(int w_, int h_);
  int cw() const { return (w + 1) / 2; }
  int ch() const { return (h + 1) / 2; }
};

// A byte source over a descriptor, read front to back without seeking, so
// that a pipe, a FIFO or a device reads like a file.
class Input {
 public:
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input();

  // Opens a path ("-": standard input). False with a message.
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
  int64_t consumed() const { return consumed_; }

 private:
  // Reads what is there into dst (at most n); 0 at the end, on error or stop.
  size_t Raw(uint8_t* dst, size_t n);
  int fd_ = -1;
  bool owned_ = false, regular_ = false, stopped_ = false, eof_ = false;
  int errno_ = 0;
  int64_t size_ = -1, consumed_ = 0;
  const volatile sig_atomic_t* stop_ = nullptr;
  int wake_fd_ = -1;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
};

// What the first bytes of an input say it is.
enum class Kind { kY4m, kPng, kJpeg, kUnknown };
Kind Sniff(Input* in);

// The stream header's parameters.
struct Y4mInfo {
  int w = 0, h = 0;
  std::string rate = "30:1", aspect = "1:1", colour = "420jpeg";
  std::string range;  // "FULL" or "LIMITED" from XCOLORRANGE, empty when not given
  int64_t header_bytes = 0;
};

class Y4mReader {
 public:
  enum { kOk = 0, kNotY4m = 1, kRefused = 2 };
  // Reads and checks the stream header: kOk; kNotY4m when the input is not
  // a Y4M stream or cannot be read; kRefused for a header whose values this
  // host does not take (the message says which, and how to fix it).
  int Open(Input* in, std::string* error);
  // The next frame: 1 read, 0 clean end of stream, -1 error (also when the
  // input was stopped inside a frame; see Input::stopped).
  int Next(Planar* out, std::string* error);
  const Y4mInfo& info() const { return info_; }
  int width() const { return info_.w; }
  int height() const { return info_.h; }
  int frames() const { return frames_; }
  // Whole frames a regular file of `size` bytes holds after the header, with
  // plain frame markers; -1 when not known.
  int64_t FramesInSize(int64_t size) const;

 private:
  bool ReadLine(std::string* line);
  Input* in_ = nullptr;
  Y4mInfo info_;
  int frames_ = 0;
};

// "YUV4MPEG2 ..." for frames of `info` (its colour space and range kept), or
// C mono for mattes.
std::string Y4mHeader(const Y4mInfo& info, bool mono);
bool WriteY4mHeader(FILE* f, int w, int h, const std::string& rate, const std::string& aspect, bool mono);
bool WriteY4mFrame(FILE* f, const Planar& p);

// Decodes a PNG or JPEG still (told by its first bytes) into I420, within
// the limits above; name goes into the messages.
bool ReadStill(Input* in, const std::string& name, Planar* out, std::string* error);
bool ReadStill(const std::string& path, Planar* out, std::string* error);
// Encodes I420 as an RGB PNG.
bool EncodePng(const Planar& p, std::vector<uint8_t>* png, std::string* error);

}  // namespace vqhost
