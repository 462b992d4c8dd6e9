// End to end: what a run of the command-line host leaves behind when it does
// not simply go through its input: a reader that went away, a signal during
// the start-up or while a reader stalls, signals ignored from the start,
// standard output under another name, names as long as a folder takes.
// These use POSIX processes, file kinds and /proc; on Windows they are
// skipped.
#include <gtest/gtest.h>
#include <png.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "E2eSupport.h"

#ifndef _WIN32
#include <dirent.h>
#endif

namespace {

using namespace e2e;

#ifndef _WIN32
// The number in "wrote N frames to NAME" (0 for "wrote nothing to NAME"),
// or -1 when no such line names it.
long WroteTo(const std::string& err, const std::string& name) {
  if (err.find("wrote nothing to " + name + "\n") != std::string::npos) return 0;
  for (const char* unit : {" frames to ", " frame to ", " mattes to ", " matte to "}) {
    const size_t at = err.find(unit + name + "\n");
    if (at == std::string::npos) continue;
    const size_t start = err.rfind("wrote ", at);
    if (start != std::string::npos) return std::stol(err.substr(start + 6, at - start - 6));
  }
  return -1;
}

// Whether the process has `path` open.
bool HasOpen(pid_t pid, const std::string& path) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    char link[4096];
    const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1);
    if (n > 0 && std::string(link, (size_t)n) == path) found = true;
  }
  closedir(d);
  return found;
}

// Whether one of the process's threads is named `name`.
bool HasThread(pid_t pid, const std::string& name) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.' && Slurp(dir + "/" + e->d_name + "/comm") == name + "\n") found = true;
  closedir(d);
  return found;
}

// Waits until `ready` holds (false when the child ended first or the time
// ran out).
bool WaitUntil(const std::function<bool()>& ready, Child* child, Clock::duration timeout = kFirstFrame) {
  const auto deadline = Clock::now() + timeout;
  while (!ready()) {
    if (child->Ended() || Clock::now() > deadline) return false;
    usleep(1000);
  }
  return true;
}

// A grey PNG of the largest size the extension takes, whose decoding takes
// a while (a few tenths of a second); written row by row.
std::string BigPicture() {
  static const std::string path = [] {
    const std::string p = std::filesystem::canonical(Dir()).string() + "/big_background.png";
    FILE* f = fopen(p.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (!f || !png || !info || setjmp(png_jmpbuf(png))) {
      ADD_FAILURE() << "cannot write " << p;
      return p;
    }
    const int w = 16384, h = 4096;
    png_init_io(png, f);
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row(w);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) row[x] = static_cast<png_byte>((x + y) % 251);
      png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    fclose(f);
    return p;
  }();
  return path;
}
#endif

// A run that fails on one output (its reader went away, as the README's
// second ffmpeg does when it will not overwrite its file) leaves the other
// output's complete file as it was, and says what each output holds.
TEST(EndToEndRunEnd, AFailedRunLeavesACompleteFileAsItWas) {
  POSIX_ONLY();
#ifndef _WIN32
  const Clip clip = MakeClipBytes(30, 96, 64);
  const std::string in = Dir() + "/failed_in.y4m", mattes = Dir() + "/failed_mattes.y4m";
  Spit(in, clip.All());
  std::string err;
  ASSERT_EQ(0, RunHost(in + " -q -o " + Dir() + "/failed_first.y4m -m " + mattes, &err)) << err;
  const std::string complete = Slurp(mattes);
  ASSERT_EQ(30u, ReadMono(mattes, 96, 64).size());
  for (size_t taken : {0, 2}) {  // frames the reader takes before it goes
    SCOPED_TRACE("the reader takes " + std::to_string(taken) + " frames");
    int p[2];
    ASSERT_TRUE(MakePipe(p));
    Child host(Host(), {in, "-q", "-o", "-", "-m", mattes}, -1, p[1]);
    close(p[1]);
    if (taken > 0) {
      std::string line, frame(clip.FrameBytes(), '\0');
      ASSERT_TRUE(ReadLine(p[0], &line, kFirstFrame, &host)) << host.Stderr();
      for (size_t i = 0; i < taken; ++i) ASSERT_TRUE(ReadFull(p[0], &frame[0], frame.size(), kFirstFrame, &host));
    }
    close(p[0]);
    EXPECT_EQ(1, host.Wait()) << host.Stderr();
    const std::string e = host.Stderr();
    EXPECT_NE(std::string::npos, e.find("cannot write -: Broken pipe")) << e;
    EXPECT_TRUE(Slurp(mattes) == complete) << "the complete mattes were replaced\n" << e;
    EXPECT_NE(std::string::npos, e.find("left " + mattes + " as it was")) << e;
    // The summary counts what was written: the frames standard output took.
    const long sent = WroteTo(e, "standard output");
    EXPECT_GE(sent, (long)taken) << e;
    EXPECT_NE(std::string::npos, e.find("vqhost: " + std::to_string(sent) + " frame")) << e;
    EXPECT_FALSE(LeftoverTemp());
  }
#endif
}

// A signal at any step before the first frame is done ends the run at once
// (exit 128 + the signal) and writes nothing: what the outputs name stays as
// it was, however long the step would have taken.
TEST(EndToEndRunEnd, ASignalDuringTheStartUpWritesNothing) {
  POSIX_ONLY();
#ifndef _WIN32
  const Clip clip = MakeClipBytes(3, 96, 64);
  const std::string in = Dir() + "/startup_in.y4m", out = Dir() + "/startup_out.y4m",
                    mattes = Dir() + "/startup_mattes.y4m";
  Spit(in, clip.All());
  const std::string picture = BigPicture();
  struct Case {
    const char* step;
    std::vector<std::string> args;
    bool header_on_stdin;  // standard input: the header, and no frame
    std::function<bool(pid_t)> under_way;
  } cases[] = {
      {"the background load", {in, "-b", picture, "-o", out, "-m", mattes}, false,
       [&](pid_t pid) { return HasOpen(pid, picture); }},
      {"the background load, then a FIFO without reader", {in, "-b", picture, "-o", "FIFO", "-m", mattes}, false,
       [&](pid_t pid) { return HasOpen(pid, picture); }},
      {"the open of a FIFO without reader", {in, "-o", out, "-m", "FIFO"}, false,
       [&](pid_t) { return LeftoverTemp(); }},
      {"the first frame's read", {"-", "-o", out, "-m", mattes}, true, [&](pid_t) { return LeftoverTemp(); }},
      {"the initialisation", {in, "--model", "1024x1024", "-o", out, "-m", mattes}, false,
       [&](pid_t pid) { return HasThread(pid, "MattingThread"); }},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.step);
    Spit(out, "kept");
    Spit(mattes, "kept too");
    const std::string fifo = MakeFifo("startup.fifo");
    std::vector<std::string> args{"-q"};
    for (const std::string& a : k.args) args.push_back(a == "FIFO" ? fifo : a);
    int p[2] = {-1, -1};
    if (k.header_on_stdin) {
      ASSERT_TRUE(MakePipe(p));
      fcntl(p[0], F_SETFL, 0);
    }
    Child host(Host(), args, p[0]);
    if (k.header_on_stdin) {
      close(p[0]);
      ASSERT_TRUE(WriteAll(p[1], clip.header));
    }
    ASSERT_TRUE(WaitUntil([&] { return k.under_way(host.pid()); }, &host)) << host.Stderr();
    usleep(20000);
    ASSERT_EQ(0, kill(host.pid(), SIGINT));
    EXPECT_EQ(128 + SIGINT, host.Wait(std::chrono::seconds(30))) << host.Stderr();
    if (k.header_on_stdin) close(p[1]);
    const std::string err = host.Stderr();
    EXPECT_NE(std::string::npos, err.find("stopped by SIGINT before any frame; nothing written")) << err;
    EXPECT_TRUE(Slurp(out) == "kept") << "the output was written over\n" << err;
    EXPECT_TRUE(Slurp(mattes) == "kept too") << "the mattes were written over\n" << err;
    EXPECT_FALSE(LeftoverTemp());
  }
#endif
}

// One signal ends a run whose reader has stopped reading: the write that
// waits for it is given up (within about a second), and the outputs keep
// every frame done.
TEST(EndToEndRunEnd, OneSignalEndsARunWhoseReaderStopped) {
  POSIX_ONLY();
#ifndef _WIN32
  const Clip clip = MakeClipBytes(2, 320, 240);  // a frame is more than a pipe holds
  const std::string out = MakeFifo("stalled_out.fifo");
  const std::string mattes = Dir() + "/stalled_mattes.y4m";
  std::filesystem::remove(mattes);
  const int out_fd = OpenFifoForReading(out);
  ASSERT_GE(out_fd, 0);
  int p[2];
  ASSERT_TRUE(MakePipe(p));
  fcntl(p[0], F_SETFL, 0);
  Child host(Host(), {"-", "-q", "-o", out, "-m", mattes}, p[0]);
  close(p[0]);
  {
    EndlessWriter writer(p[1], clip, &host);
    // The reader takes the header and two frames, then stops reading.
    std::string line, frame(clip.FrameBytes(), '\0');
    ASSERT_TRUE(ReadLine(out_fd, &line, kFirstFrame, &host)) << host.Stderr();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(ReadFull(out_fd, &frame[0], frame.size(), kFirstFrame, &host));
    // The host has filled the pipe with the third frame and waits to write
    // the rest: what the pipe holds stops growing.
    ASSERT_GE(WaitForAFullPipe(out_fd, &host, kNextFrame), 32768) << host.Stderr();
    ASSERT_EQ(0, kill(host.pid(), SIGTERM));
    EXPECT_EQ(128 + SIGTERM, host.Wait(std::chrono::seconds(10))) << "one signal did not end the run";
  }
  close(out_fd);
  const std::string err = host.Stderr();
  EXPECT_NE(std::string::npos, err.find("stopped by SIGTERM after 2 frames")) << err;
  EXPECT_EQ(2u, ReadMono(mattes, 320, 240).size()) << err;
  EXPECT_EQ(2, WroteTo(err, mattes)) << err;
  EXPECT_FALSE(LeftoverTemp());
#endif
}

// A stop signal that was ignored when the host started (under nohup, or for
// a job a script started in the background) stays ignored: the run goes on
// to the end of its input.
class EndToEndIgnoredSignal : public ::testing::TestWithParam<const char*> {};

TEST_P(EndToEndIgnoredSignal, TheRunGoesOn) {
  POSIX_ONLY();
#ifndef _WIN32
  const int sig = std::string(GetParam()) == "SIGHUP" ? SIGHUP : SIGINT;
  const Clip clip = MakeClipBytes(10, 96, 64);
  const std::string mattes = MakeFifo("ignored_mattes.fifo"), out = Dir() + "/ignored_out.y4m";
  std::filesystem::remove(out);
  const int mattes_fd = OpenFifoForReading(mattes);
  ASSERT_GE(mattes_fd, 0);
  int p[2];
  ASSERT_TRUE(MakePipe(p));
  fcntl(p[0], F_SETFL, 0);
  Child host(Host(), {"-", "-q", "-o", out, "-m", mattes}, p[0], -1, 0, "child.err", {sig});
  close(p[0]);
  const size_t matte = 6 + 96 * 64;
  std::string line, m(matte, '\0');
  // Under way: three mattes out; the signal; then the rest of the input.
  ASSERT_TRUE(WriteAll(p[1], clip.Bytes(3)));
  ASSERT_TRUE(ReadLine(mattes_fd, &line, kFirstFrame, &host)) << host.Stderr();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ReadFull(mattes_fd, &m[0], matte, kFirstFrame, &host)) << host.Stderr();
  ASSERT_EQ(0, kill(host.pid(), sig));
  usleep(100000);
  const std::string all = clip.All();
  const bool fed = WriteAll(p[1], all.substr(clip.Bytes(3).size()));
  close(p[1]);
  EXPECT_TRUE(fed) << "the host went away";
  const std::string rest = ReadToEnd(mattes_fd, kNextFrame, &host);
  close(mattes_fd);
  EXPECT_EQ(7 * matte, rest.size());
  EXPECT_EQ(0, host.Wait()) << host.Stderr();
  EXPECT_EQ(10u, ParseY4m(out).frames.size()) << host.Stderr();
#endif
}

INSTANTIATE_TEST_SUITE_P(Signals, EndToEndIgnoredSignal, ::testing::Values("SIGHUP", "SIGINT"),
                         [](const auto& i) { return std::string(i.param); });

// Standard output under any of its names is standard output: the video (or
// the mattes) goes there, to a file or a pipe, and not to the descriptor
// that carries the extension's diagnostics meanwhile.
TEST(EndToEndRunEnd, StandardOutputByAnyName) {
  POSIX_ONLY();
#ifndef _WIN32
  const Clip clip = MakeClipBytes(4, 64, 48);
  const std::string in = Dir() + "/names_in.y4m", got = Dir() + "/names_got.y4m";
  Spit(in, clip.All());
  const std::string host = "\"" + Host() + "\" " + in + " -q ", quiet = " 2> " + Dir() + "/names.err";
  ASSERT_EQ(0, Shell(host + "-o - > " + Dir() + "/names_ref.y4m" + quiet));
  const std::string reference = Slurp(Dir() + "/names_ref.y4m");
  ASSERT_EQ(4u, ParseY4m(Dir() + "/names_ref.y4m").frames.size());
  for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "/dev/./stdout", "/dev//stdout",
                           "/proc/thread-self/fd/1", "/proc/self/../self/fd/1"}) {
    SCOPED_TRACE(name);
    std::filesystem::remove(got);
    EXPECT_EQ(0, Shell(host + "-o " + name + " > " + got + quiet));
    EXPECT_TRUE(Slurp(got) == reference) << Slurp(got).size() << " bytes";
    EXPECT_EQ(0, Shell(host + "-o " + name + quiet + " | cat > " + got));
    EXPECT_TRUE(Slurp(got) == reference) << "through a pipe: " << Slurp(got).size() << " bytes";
    EXPECT_EQ(0, Shell(host + "-o " + Dir() + "/names_frames.y4m -m " + name + " > " + got + quiet));
    EXPECT_EQ(4u, ReadMono(got, 64, 48).size());
    // Both outputs there is one too many.
    EXPECT_EQ(2, Shell(host + "-o - -m " + name + " > " + got + quiet));
    EXPECT_NE(std::string::npos, Slurp(Dir() + "/names.err").find("cannot both go to standard output"));
  }
#endif
}

// A name as long as the folder takes (up to 255 bytes here) is written, and
// replaced, like any other: the temporary name fits where the name fits.
TEST(EndToEndRunEnd, NamesAsLongAsTheFolderTakes) {
  POSIX_ONLY();
#ifndef _WIN32
  const std::string d = Dir() + "/long";
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  const Clip clip = MakeClipBytes(3, 64, 48);
  const std::string in = d + "/in.y4m";
  Spit(in, clip.All());
  for (size_t length : {246, 251, 255}) {
    SCOPED_TRACE(std::to_string(length) + " bytes");
    const std::string out = d + "/" + std::string(length - 4, 'o') + ".y4m",
                      mattes = d + "/" + std::string(length - 4, 'm') + ".y4m",
                      mv = d + "/" + std::string(length - 4, 'v') + ".y4m";
    for (int run = 0; run < 2; ++run) {  // made, then replaced
      std::string err;
      EXPECT_EQ(0, RunHost(in + " -q -o " + out + " -m " + mattes, &err)) << err;
      EXPECT_EQ(3u, ParseY4m(out).frames.size());
      EXPECT_EQ(3u, ReadMono(mattes, 64, 48).size());
      EXPECT_EQ(0, RunProgram(MattingVideo(), in + " " + mv, &err)) << err;
      EXPECT_EQ(3u, ReadMono(mv, 64, 48).size());
      EXPECT_FALSE(LeftoverTemp(d));
    }
  }
#endif
}

}  // namespace
