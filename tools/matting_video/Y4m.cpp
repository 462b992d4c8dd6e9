/*
 * Reads progressive 8-bit 4:2:0 Y4M from a stdio stream and builds the header line for monochrome
 * output. ReadHeader comes first: it consumes the header line and fills the Header whose sides
 * ReadFrame uses to size the planes. Each ReadFrame call then starts at a frame marker and leaves
 * the stream just after the V plane. After a failure the position is somewhere inside the data, so
 * reading cannot go on from there.
 */
#include "Y4m.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace y4m {
namespace {

constexpr int32_t kMaxSide = 16384;

// Reads up to and without the next '\n'; false at the end of the stream or
// for a line longer than `limit`.
bool ReadLine(std::FILE* f, std::string* line, size_t limit) {
  line->clear();
  for (;;) {
    // Kept as an int: a byte of 255 cast to char could not be told from EOF.
    const int c = std::fgetc(f);
    if (c == EOF) return false;
    if (c == '\n') return true;
    if (line->size() >= limit) return false;
    line->push_back(static_cast<char>(c));
  }
}

bool ParseSide(const std::string& text, int32_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  // The whole text must be a number: "640x" stops at the x and is refused. errno catches values
  // too large for a long.
  if (errno != 0 || *end != '\0' || v <= 0 || v > kMaxSide) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

bool IsI420(const std::string& c) {
  return c == "420" || c == "420jpeg" || c == "420paldv" || c == "420mpeg2";
}

}  // namespace

bool ReadHeader(std::FILE* f, Header* h, std::string* error) {
  std::string line;
  if (!ReadLine(f, &line, 4096)) {
    *error = "not a Y4M stream (no header line)";
    return false;
  }
  // A line shorter than nine characters already fails the comparison, so line[9] is read only when
  // it exists.
  if (line.compare(0, 9, "YUV4MPEG2") != 0 || (line.size() > 9 && line[9] != ' ')) {
    *error = "not a Y4M stream (no YUV4MPEG2 signature)";
    return false;
  }
  bool haveW = false, haveH = false;
  size_t pos = 9;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size()) break;
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    const char tag = line[pos];
    // The value runs to the next space or the line's end and may be empty: a lone "W" gives "",
    // which ParseSide refuses.
    const std::string value = line.substr(pos + 1, end - pos - 1);
    pos = end;
    switch (tag) {
      case 'W':
        if (!ParseSide(value, &h->width)) {
          *error = "bad width W" + value;
          return false;
        }
        haveW = true;
        break;
      case 'H':
        if (!ParseSide(value, &h->height)) {
          *error = "bad height H" + value;
          return false;
        }
        haveH = true;
        break;
      case 'F': h->frameRate = value; break;
      case 'A': h->aspect = value; break;
      case 'I':
        if (value.size() != 1) {
          *error = "bad interlacing I" + value;
          return false;
        }
        // Only the length is checked here; the letter is judged after the loop, so when a
        // parameter is repeated the last one counts.
        h->interlacing = value[0];
        break;
      case 'C': h->colourSpace = value; break;
      case 'X': break;  // comments and extensions
      default:
        *error = std::string("unknown header parameter '") + tag + "'";
        return false;
    }
  }
  if (!haveW || !haveH) {
    *error = "the header gives no W or no H";
    return false;
  }
  if (h->interlacing != 'p' && h->interlacing != '?') {
    *error = std::string("interlaced video (I") + h->interlacing +
             ") is not supported: progressive frames only";
    return false;
  }
  if (!IsI420(h->colourSpace)) {
    *error = "colour space C" + h->colourSpace +
             " is not supported: 8-bit 4:2:0 (C420jpeg, C420paldv, C420mpeg2, C420) only";
    return false;
  }
  return true;
}

int ReadFrame(std::FILE* f, const Header& h, std::vector<uint8_t>* y, std::vector<uint8_t>* u,
              std::vector<uint8_t>* v, std::string* error) {
  std::string line;
  // One byte is read ahead to tell the end of the stream between frames from a marker cut short,
  // then put back for ReadLine; stdio guarantees one byte of pushback.
  const int c = std::fgetc(f);
  if (c == EOF) return 0;
  std::ungetc(c, f);
  if (!ReadLine(f, &line, 4096) || line.compare(0, 5, "FRAME") != 0 ||
      (line.size() > 5 && line[5] != ' ')) {
    *error = "bad frame marker (expected FRAME)";
    return -1;
  }
  const size_t ySize = static_cast<size_t>(h.width) * h.height;
  // Odd sides round up, so the last column and row have chroma too: 5x3 has 15 luma bytes and 3 *
  // 2 = 6 in each chroma plane.
  const size_t cSize = static_cast<size_t>((h.width + 1) / 2) * ((h.height + 1) / 2);
  // Vectors passed in again for the next frame already have this size, so nothing is allocated
  // anew.
  y->resize(ySize);
  u->resize(cSize);
  v->resize(cSize);
  // The planes follow one another without separators, so the order Y, U, V matters. On a short
  // read the vectors hold part of a frame and must not be used.
  if (std::fread(y->data(), 1, ySize, f) != ySize || std::fread(u->data(), 1, cSize, f) != cSize ||
      std::fread(v->data(), 1, cSize, f) != cSize) {
    *error = "truncated frame";
    return -1;
  }
  return 1;
}

// Writes "Ip" even where the input had "I?". The rate and aspect go out as they came in; with the
// defaults, 640x360 gives "YUV4MPEG2 W640 H360 F30:1 Ip A0:0 Cmono" and a newline.
std::string MonoHeader(const Header& h) {
  return "YUV4MPEG2 W" + std::to_string(h.width) + " H" + std::to_string(h.height) + " F" + h.frameRate +
         " Ip A" + h.aspect + " Cmono\n";
}

}  // namespace y4m
