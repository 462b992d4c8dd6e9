// Writes the fuzzing seed corpora under the folder given: <root>/fuzz_decoders
// (tiny PNGs of every colour type and bit depth, baseline and progressive
// JPEGs) and <root>/fuzz_replace (a few replacement inputs).
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "PictureWriter.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_ROOT\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  mkdir(root.c_str(), 0755);
  const std::string pictures = root + "/fuzz_decoders";
  const std::string replace = root + "/fuzz_replace";
  mkdir(pictures.c_str(), 0755);
  mkdir(replace.c_str(), 0755);
  int written = 0;
  for (const vqpic::NamedBytes& seed : vqpic::SeedPictures()) {
    if (seed.bytes.empty() || !vqpic::WriteFile(pictures + "/" + seed.name, seed.bytes)) {
      std::fprintf(stderr, "cannot write %s\n", seed.name.c_str());
      return 1;
    }
    ++written;
  }
  // Replacement inputs: a header of sizes, strides, rotation and mode bytes
  // followed by matte and picture bytes (the fuzz target reads any length).
  for (int i = 0; i < 8; ++i) {
    std::vector<uint8_t> bytes(64 + 32 * i);
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(k * (i + 3) + i * 41);
    if (!vqpic::WriteFile(replace + "/seed_" + std::to_string(i), bytes)) return 1;
    ++written;
  }
  std::printf("%d seeds under %s\n", written, root.c_str());
  return 0;
}
