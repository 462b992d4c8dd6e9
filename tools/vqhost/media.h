// PNG/JPEG stills for the command-line host, and telling what an input is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Input.h"
#include "Y4m.h"

namespace vqhost {

using vqtool::Input;
using vqtool::kMaxSide;
using vqtool::Planar;

// The most pixels and bytes a still may take (the picture decoders' own
// limits), besides vqtool::kMaxSide a side.
constexpr int64_t kMaxStillPixels = int64_t{1} << 26;
constexpr int64_t kMaxStillBytes = int64_t{256} << 20;

// What the first bytes of an input say it is. kVideoFile: a video container
// (MP4/MOV, Matroska/WebM, AVI, MPEG program or transport stream, FLV,
// Ogg), which the host does not read itself.
enum class Kind { kY4m, kPng, kJpeg, kVideoFile, kUnknown };
Kind Sniff(Input* in);

// Decodes a PNG or JPEG still (told by its first bytes) into I420, within
// the limits above; name goes into the messages.
bool ReadStill(Input* in, const std::string& name, Planar* out, std::string* error);
bool ReadStill(const std::string& path, Planar* out, std::string* error);
// Encodes I420 as an RGB PNG.
bool EncodePng(const Planar& p, std::vector<uint8_t>* png, std::string* error);

}  // namespace vqhost
