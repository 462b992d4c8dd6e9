// Output files of the tools: temporary names that fit where the output's
// name fits, and what the end of a run does to an output that replaces a
// file or makes a new one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "OutputFile.h"
#include "RunEnd.h"

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A fresh folder for one test, in the build tree.
fs::path Folder(const std::string& name) {
  const fs::path d = fs::path(VQ_TEST_TMP) / "output_file" / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

bool HasTemporary(const fs::path& d) {
  for (const auto& e : fs::directory_iterator(d))
    if (e.path().filename().string().find(".part") != std::string::npos) return true;
  return false;
}

// Writes `frames` frames of one byte each to an output prepared at path.
void WriteFrames(vqtool::OutputFile* f, const std::string& path, int frames) {
  std::string err;
  ASSERT_TRUE(f->Prepare(path, -1, &err)) << err;
  ASSERT_TRUE(f->Open(&err)) << err;
  ASSERT_TRUE(f->Write("H", 1));
  for (int i = 0; i < frames; ++i) ASSERT_TRUE(f->Write("f", 1) && f->EndFrame());
}

TEST(TemporaryNameTest, FitsTheFoldersNames) {
  EXPECT_EQ("out.y4m.part12", vqtool::TemporaryName("out.y4m", ".part12", 255));
  const std::string longest(255, 'a');
  EXPECT_EQ(std::string(248, 'a') + ".part12", vqtool::TemporaryName(longest, ".part12", 255));
  // Cut before a character of several bytes, not inside it.
  std::string accents;
  while (accents.size() < 250) accents += "\xc3\xa9";  // é
  const std::string t = vqtool::TemporaryName(accents, ".part12", 255);
  EXPECT_LE(t.size(), 255u);
  EXPECT_EQ(accents.substr(0, 248), t.substr(0, 248));
  EXPECT_EQ(".part12", t.substr(248));
  EXPECT_EQ(".part12", vqtool::TemporaryName("abc", ".part12", 5));
}

// A name as long as the folder takes is written and replaced like any other.
TEST(OutputFileTest, TheLongestNamesAreWrittenAndReplaced) {
#ifdef _WIN32
  GTEST_SKIP() << "names of 255 bytes exceed the Windows path limit here";
#else
  const fs::path d = Folder("long");
  for (size_t length : {246, 250, 255}) {
    SCOPED_TRACE(length);
    const fs::path p = d / (std::string(length - 4, 'n') + ".y4m");
    for (int run = 0; run < 2; ++run) {  // made, then replaced
      vqtool::OutputFile f;
      WriteFrames(&f, p.string(), run + 1);
      std::string err;
      ASSERT_TRUE(f.Commit(&err)) << err;
      EXPECT_EQ(run == 0 ? "Hf" : "Hff", Slurp(p));
      EXPECT_FALSE(HasTemporary(d));
    }
  }
#endif
}

// The end of a run decides: an earlier file is replaced only by a run that
// went through its input or was stopped after a frame; a new file keeps its
// whole frames whatever the end; nothing whole, nothing written.
TEST(RunEndTest, WhatEachEndDoesToAnOutput) {
  const struct {
    const char* name;
    bool earlier;  // a file was there
    vqtool::RunEnd end;
    int frames;
    const char* content;  // what the file holds after (nullptr: no file)
    const char* line;
  } cases[] = {
      {"through, over a file", true, vqtool::RunEnd::kThrough, 2, "Hff", "wrote 2 frames to "},
      {"stopped, over a file", true, vqtool::RunEnd::kStopped, 1, "Hf", "wrote 1 frame to "},
      {"failed, over a file", true, vqtool::RunEnd::kFailed, 2, "old", "left "},
      {"failed, a new file", false, vqtool::RunEnd::kFailed, 2, "Hff", "wrote 2 frames to "},
      {"through, no frame, over a file", true, vqtool::RunEnd::kThrough, 0, "old", "left "},
      {"stopped, no frame, a new file", false, vqtool::RunEnd::kStopped, 0, nullptr, "did not write "},
  };
  const fs::path d = Folder("rule");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = d / "out.y4m";
    fs::remove(p);
    if (c.earlier) std::ofstream(p, std::ios::binary) << "old";
    vqtool::OutputFile f;
    WriteFrames(&f, p.string(), c.frames);
    std::string err;
    const std::vector<std::string> lines = vqtool::CloseOutputs({{&f, "frame", "frames"}}, c.end, &err);
    EXPECT_EQ("", err);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(0u, lines[0].find(c.line + (c.line[0] == 'w' ? std::string() : p.string()))) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find(p.string())) << lines[0];
    if (c.content)
      EXPECT_EQ(c.content, Slurp(p));
    else
      EXPECT_FALSE(fs::exists(p));
    EXPECT_FALSE(HasTemporary(d));
    EXPECT_FALSE(f.open());
  }
}

}  // namespace
