/*
 * Parses and checks a Y4M stream header, then reads frames into planes one at a time. Open has to
 * succeed before Next or FramesInSize, since both take the frame size and colour space from the
 * header it stored. ReadLine serves the stream header and the frame markers alike, and what it
 * leaves in the line after a failure lets Next tell a cut stream from a malformed one. Y4mHeader
 * goes the other way and builds a header line from the same parameters.
 */
#include "Y4m.h"

#include <cstdlib>
#include <cstring>

#include "Decimal.h"

namespace vqtool {

void Planar::Resize(int w_, int h_) {
  w = w_;
  h = h_;
  // Black luma and neutral chroma (128). The planes are refilled on each call, so nothing of an
  // earlier frame stays in them.
  y.assign((size_t)w * h, 0);
  u.assign((size_t)cw() * ch(), 128);
  v.assign((size_t)cw() * ch(), 128);
}

bool LooksLikeY4m(Input* in) {
  const uint8_t* p;
  const size_t n = in->Peek(10, &p);
  // Ten bytes are the signature's nine and the one that must end it, so "YUV4MPEG25" does not
  // match. The length test comes first because fewer bytes may be there.
  return n >= 10 && memcmp(p, "YUV4MPEG2", 9) == 0 && (p[9] == ' ' || p[9] == '\n');
}

namespace {

bool ParseSide(const std::string& s, int* out) {
  if (!IsDecimal(s, 9)) return false;
  const long v = strtol(s.c_str(), nullptr, 10);
  if (v < 1 || v > kMaxSide) return false;
  *out = (int)v;
  return true;
}

// "n:d" with decimal numbers; both positive unless zero is allowed.
bool ParseRatio(const std::string& s, bool zero_ok) {
  const size_t c = s.find(':');
  if (c == std::string::npos) return false;
  const std::string a = s.substr(0, c), b = s.substr(c + 1);
  if (!IsDecimal(a, 9) || !IsDecimal(b, 9)) return false;
  const long x = strtol(a.c_str(), nullptr, 10), y = strtol(b.c_str(), nullptr, 10);
  // With zero_ok both numbers are zero or neither is: 0:0 (aspect unknown) passes, 0:1 does not.
  return zero_ok ? (x == 0) == (y == 0) : (x > 0 && y > 0);
}

bool IsI420(const std::string& c) { return c == "420jpeg" || c == "420paldv" || c == "420mpeg2" || c == "420"; }

}  // namespace

bool Y4mReader::ReadLine(std::string* line) {
  line->clear();
  for (;;) {
    const int c = in_->Get();
    if (c < 0) return false;
    if (c == '\n') return true;
    // Bounds the memory that input without newlines can take. The line then holds exactly 4096
    // characters, which Next uses to know this case from the end of the input.
    if (line->size() >= 4096) return false;
    line->push_back((char)c);
  }
}

int Y4mReader::Open(Input* in, std::string* error, bool accept_mono) {
  in_ = in;
  std::string line;
  if (!ReadLine(&line) || line.compare(0, 9, "YUV4MPEG2") != 0 || (line.size() > 9 && line[9] != ' ')) {
    *error = in->stopped() ? "stopped" : "not a Y4M stream (no YUV4MPEG2 header)";
    return kNotY4m;
  }
  // ReadLine drops the newline, so it is added back; FramesInSize subtracts this count from the
  // file size.
  info_.header_bytes = (int64_t)line.size() + 1;
  bool have_w = false, have_h = false;
  size_t pos = 9;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size()) break;
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    const std::string tok = line.substr(pos, end - pos);
    pos = end;
    // The token has at least one character, as the spaces before it were skipped: "W640" gives tag
    // W and value "640", a lone "W" an empty value that ParseSide gets.
    const std::string val = tok.substr(1);
    switch (tok[0]) {
      case 'W':
      case 'H':
        if (!ParseSide(val, tok[0] == 'W' ? &info_.w : &info_.h)) {
          *error = "bad Y4M frame size " + tok + " (sides are whole numbers from 1 to " + std::to_string(kMaxSide) +
                   ")";
          return kRefused;
        }
        (tok[0] == 'W' ? have_w : have_h) = true;
        break;
      case 'F':
        if (!ParseRatio(val, false)) {
          *error = "bad Y4M frame rate " + tok + " (want F<num>:<den>)";
          return kRefused;
        }
        info_.rate = val;
        break;
      case 'A':
        if (!ParseRatio(val, true)) {
          *error = "bad Y4M pixel aspect " + tok + " (want A<num>:<den>)";
          return kRefused;
        }
        info_.aspect = val;
        break;
      // Judged after the loop, once the whole header is read; a header without C keeps the default
      // 420jpeg.
      case 'C': info_.colour = val; break;
      case 'I':
        if (val != "p" && val != "?") {
          *error = "interlaced Y4M (I" + val + ") is not supported; deinterlace first (ffmpeg: -vf yadif)";
          return kRefused;
        }
        break;
      case 'X':
        if (val == "COLORRANGE=FULL") info_.range = "FULL";
        if (val == "COLORRANGE=LIMITED") info_.range = "LIMITED";
        break;
      default: break;  // unknown tags are ignored
    }
  }
  if (!have_w || !have_h) {
    *error = "bad Y4M frame size: the header gives no W or no H";
    return kRefused;
  }
  if (!IsI420(info_.colour) && !(accept_mono && info_.mono())) {
    *error = "unsupported Y4M colour space C" + info_.colour +
             " (8-bit 4:2:0 only; from ffmpeg, add -pix_fmt yuv420p)";
    return kRefused;
  }
  return kOk;
}

int Y4mReader::Next(Planar* out, std::string* error) {
  const std::string which = "Y4M frame " + std::to_string(frames_ + 1);
  // The cause is chosen in order: a stop, then a read error, then the format message passed in.
  // Either of the first two also cuts a frame short and would otherwise be reported as damage.
  auto broken = [&](const std::string& what) {
    if (in_->stopped())
      *error = "stopped inside " + which;
    else if (in_->error())
      *error = "cannot read " + which + ": " + strerror(in_->error());
    else
      *error = what;
    return -1;
  };
  const uint8_t* p;
  // An input that ends exactly between two frames is the clean end; once a byte of the marker is
  // there, an end is an error.
  if (in_->Peek(1, &p) == 0) {
    if (in_->stopped() || in_->error()) return broken("");
    return 0;
  }
  std::string line;
  if (!ReadLine(&line)) {
    // The stream was cut if what came is the start of a valid marker: "FRA" or "FRAME Ip" is
    // truncated, "FRX" is malformed, and so is a line that reached the length limit.
    const bool cut = line.size() < 4096 && (line.size() <= 5 ? std::string("FRAME").compare(0, line.size(), line) == 0
                                                              : line.compare(0, 6, "FRAME ") == 0);
    if (cut) return broken("truncated " + which);
    return broken("malformed Y4M frame header at frame " + std::to_string(frames_ + 1));
  }
  if (line.compare(0, 5, "FRAME") != 0 || (line.size() > 5 && line[5] != ' '))
    return broken("malformed Y4M frame header at frame " + std::to_string(frames_ + 1));
  out->Resize(info_.w, info_.h);
  if (info_.mono()) {
    // Empty chroma makes the reads below ask for no bytes, and marks the frame as monochrome for
    // WriteY4mFrame.
    out->u.clear();
    out->v.clear();
  }
  if (in_->Read(out->y.data(), out->y.size()) != out->y.size() ||
      in_->Read(out->u.data(), out->u.size()) != out->u.size() ||
      in_->Read(out->v.data(), out->v.size()) != out->v.size())
    return broken("truncated " + which);
  // Counted only once all planes are in, so the messages above name the broken frame as frames_ +
  // 1.
  ++frames_;
  return 1;
}

int64_t Y4mReader::FramesInSize(int64_t size) const {
  if (size < info_.header_bytes) return -1;
  const int64_t chroma = info_.mono() ? 0 : 2 * (int64_t)((info_.w + 1) / 2) * ((info_.h + 1) / 2);
  // The 6 bytes are "FRAME\n". A 5x3 frame takes 6 + 15 + 2 * 3 * 2 = 33 bytes, and the division
  // drops a partial frame at the end.
  const int64_t frame = 6 + (int64_t)info_.w * info_.h + chroma;
  return (size - info_.header_bytes) / frame;
}

std::string Y4mHeader(const Y4mInfo& info, bool mono) {
  std::string s = "YUV4MPEG2 W" + std::to_string(info.w) + " H" + std::to_string(info.h) + " F" + info.rate +
                  " Ip A" + info.aspect + " C" + (mono ? std::string("mono") : info.colour);
  // The range tag describes the source video, so a matte's header goes without it.
  if (!mono && !info.range.empty()) s += " XCOLORRANGE=" + info.range;
  return s + "\n";
}

}  // namespace vqtool
