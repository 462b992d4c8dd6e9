// Writes seed inputs for fuzz_frame into <root>/fuzz_frame/: a few frame
// sequences with each rotation, parameter and background operation.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = std::string(argv[1]) + "/fuzz_frame";
  if (std::system(("mkdir -p '" + dir + "'").c_str()) != 0) return 1;
  const std::vector<std::vector<unsigned char>> seeds = {
      {0, 63, 47, 0, 0, 9, 0, 63, 47, 0, 0, 9, 0, 63, 47, 0, 0, 9},          // same size, upright
      {0, 64, 36, 5, 1, 3, 0, 64, 36, 5, 1, 3, 1, 64, 36, 5, 1, 4},          // turned 90
      {0, 31, 7, 17, 2, 1, 0, 31, 7, 17, 3, 2, 0, 16, 99, 200, 6, 7},       // 180, 270, 45
      {3, 1, 2, 0, 1, 1, 0, 40, 30, 0, 0, 1, 0, 40, 30, 0, 0, 2, 8},         // params, matte copy
      {5, 0, 0, 20, 20, 0, 0, 1, 0, 20, 20, 0, 0, 2, 4, 10, 20, 30, 6, 0, 20, 20, 0, 0, 3, 7, 5, 5},
  };
  for (size_t i = 0; i < seeds.size(); ++i) {
    FILE* f = fopen((dir + "/seed" + std::to_string(i)).c_str(), "wb");
    if (!f) return 1;
    fwrite(seeds[i].data(), 1, seeds[i].size(), f);
    fclose(f);
  }
  return 0;
}
