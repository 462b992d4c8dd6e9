// End to end through the command-line host where it meets other programs:
// FIFOs, pipes, devices and symlinks as inputs and outputs, signals, closed
// standard streams, inputs without end. These use POSIX processes and file
// kinds; on Windows they are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "E2eSupport.h"

#ifndef _WIN32
#include <sys/sysmacros.h>
#endif

namespace {

using namespace e2e;

// -o and -m lead where the path leads: a FIFO and a device are written in
// place, a symlink is followed and the file it names replaced in its own
// folder (the link stays a link).
TEST(EndToEndSpecialOutputs, FifoSymlinkAndDeviceAreWrittenWhereTheyLead) {
  POSIX_ONLY();
#ifndef _WIN32
  const std::string d = Dir() + "/special";
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d + "/elsewhere");
  const Clip clip = MakeClipBytes(3, 64, 48);
  const std::string in = d + "/in.y4m";
  Spit(in, clip.All());
  const size_t expected = clip.All().size();  // the same size of header and frames

  {
    SCOPED_TRACE("a FIFO read by another process");
    const std::string fifo = d + "/out.fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    const int rd = OpenFifoForReading(fifo);
    ASSERT_GE(rd, 0);
    Child host(Host(), {in, "-q", "-o", fifo});
    const std::string got = ReadToEnd(rd, kFirstFrame, &host);
    close(rd);
    EXPECT_EQ(0, host.Wait()) << host.Stderr();
    EXPECT_EQ(expected, got.size());
    EXPECT_EQ(0u, got.find("YUV4MPEG2 W64 H48 "));
    struct stat st;
    ASSERT_EQ(0, lstat(fifo.c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
  }
  {
    SCOPED_TRACE("symlinks, to a file and to a name not yet made");
    const std::string target = d + "/elsewhere/target.y4m";
    Spit(target, "old");
    std::filesystem::create_symlink("elsewhere/target.y4m", d + "/link");
    std::filesystem::create_symlink("elsewhere/new.y4m", d + "/dangling.y4m");
    EXPECT_EQ(0, RunHost(Native(in) + " -q -o " + d + "/link -m " + d + "/dangling.y4m"));
    for (const char* link : {"/link", "/dangling.y4m"})
      EXPECT_TRUE(std::filesystem::is_symlink(d + link)) << link << " is no longer a symlink";
    int w = 0, h = 0;
    EXPECT_EQ(3u, ReadY4m(target, &w, &h).size());
    EXPECT_EQ(3u, ReadMono(d + "/elsewhere/new.y4m", 64, 48).size());
    EXPECT_FALSE(LeftoverTemp(d));
    EXPECT_FALSE(LeftoverTemp(d + "/elsewhere"));
  }
  {
    SCOPED_TRACE("a character device made in the test folder");
    if (geteuid() != 0) {
      std::cout << "[ NOTE ] not root: the device case is skipped\n";
    } else {
      const std::string dev = d + "/null";
      ASSERT_EQ(0, mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 3)));
      EXPECT_EQ(0, RunHost(Native(in) + " -q -o " + dev + " -m " + d + "/null_mattes.y4m"));
      struct stat st;
      ASSERT_EQ(0, lstat(dev.c_str(), &st));
      EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device node was replaced";
      EXPECT_EQ(3u, ReadMono(d + "/null_mattes.y4m", 64, 48).size());
      // A device that refuses the bytes (the full device): the error names it.
      const std::string full = d + "/full";
      ASSERT_EQ(0, mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)));
      std::string err;
      EXPECT_EQ(1, RunHost(Native(in) + " -q -o " + full, &err));
      EXPECT_NE(std::string::npos, err.find("cannot write " + full + ": No space left on device")) << err;
      ASSERT_EQ(0, lstat(full.c_str(), &st));
      EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
  }
#endif
}

// The live road: frames in through a FIFO or a pipe (as from ffmpeg reading
// a camera), out through a FIFO or a pipe (to a player or a loopback
// camera). Each frame comes out whole before the next one goes in.
class EndToEndLive : public ::testing::TestWithParam<const char*> {};

TEST_P(EndToEndLive, EachFrameComesOutBeforeTheNextGoesIn) {
  POSIX_ONLY();
#ifndef _WIN32
  const bool fifos = std::string(GetParam()) == "fifos";
  const Clip clip = MakeClipBytes(8, 160, 120);
  int in_fd = -1, out_fd = -1;
  std::unique_ptr<Child> host;
  if (fifos) {
    const std::string in = MakeFifo("live_in.fifo"), out = MakeFifo("live_out.fifo");
    out_fd = OpenFifoForReading(out);
    ASSERT_GE(out_fd, 0);
    host.reset(new Child(Host(), {in, "-q", "-b", "0,176,64", "-o", out}));
    in_fd = OpenFifoForWriting(in, kFirstFrame, host.get());
  } else {
    int in_pipe[2], out_pipe[2];
    ASSERT_TRUE(MakePipe(in_pipe));
    ASSERT_TRUE(MakePipe(out_pipe));
    fcntl(in_pipe[0], F_SETFL, 0);  // the host's end blocks
    host.reset(new Child(Host(), {"-", "-q", "-b", "0,176,64", "-o", "-"}, in_pipe[0], out_pipe[1]));
    close(in_pipe[0]);
    close(out_pipe[1]);
    in_fd = in_pipe[1];
    out_fd = out_pipe[0];
  }
  ASSERT_GE(in_fd, 0) << host->Stderr();
  ASSERT_TRUE(WriteAll(in_fd, clip.header + clip.frames[0]));
  std::string header;
  ASSERT_TRUE(ReadLine(out_fd, &header, kFirstFrame, host.get())) << host->Stderr();
  EXPECT_EQ(0u, header.find("YUV4MPEG2 W160 H120 F25:1"));
  std::vector<double> latency_ms;
  for (size_t i = 0; i < clip.frames.size(); ++i) {
    if (i > 0) {
      ASSERT_TRUE(WriteAll(in_fd, clip.frames[i]));
    }
    const auto sent = Clock::now();
    std::string frame(clip.FrameBytes(), '\0');
    ASSERT_TRUE(ReadFull(out_fd, &frame[0], frame.size(), i == 0 ? kFirstFrame : kNextFrame, host.get()))
        << "output frame " << i + 1 << " did not come before input frame " << i + 2 << " was written\n"
        << host->Stderr();
    EXPECT_EQ(0u, frame.find("FRAME\n"));
    if (i > 0) latency_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  close(in_fd);
  EXPECT_EQ("", ReadToEnd(out_fd, kNextFrame, host.get()));  // nothing more than the frames
  close(out_fd);
  EXPECT_EQ(0, host->Wait()) << host->Stderr();
  std::sort(latency_ms.begin(), latency_ms.end());
  std::cout << "[ NOTE ] " << GetParam() << ": frame in to frame out, median "
            << latency_ms[latency_ms.size() / 2] << " ms, largest " << latency_ms.back() << " ms\n";
#endif
}

INSTANTIATE_TEST_SUITE_P(Roads, EndToEndLive, ::testing::Values("fifos", "pipes"),
                         [](const auto& i) { return std::string(i.param); });

// SIGINT or SIGTERM on an endless stream: the frame in hand is finished,
// the outputs are closed as complete files holding every frame done, the
// summary is printed and the exit status is 128 + the signal's number.
class EndToEndStop : public ::testing::TestWithParam<int> {};

TEST_P(EndToEndStop, ASignalKeepsEveryFrameDone) {
  POSIX_ONLY();
#ifndef _WIN32
  const int sig = GetParam();
  const Clip clip = MakeClipBytes(6, 96, 64);
  const std::string mattes = MakeFifo("stop_mattes.fifo");
  const std::string out = Dir() + "/stop_out.y4m";
  std::filesystem::remove(out);
  const int mattes_fd = OpenFifoForReading(mattes);
  ASSERT_GE(mattes_fd, 0);
  int p[2];
  ASSERT_TRUE(MakePipe(p));
  fcntl(p[0], F_SETFL, 0);
  Child host(Host(), {"-", "-q", "-o", out, "-m", mattes}, p[0]);
  close(p[0]);
  const int in_fd = p[1];
  size_t seen = 0;
  {
    EndlessWriter writer(in_fd, clip, &host);
    // The mattes show how far it is: signal it after three.
    std::string line;
    const size_t matte = 6 + 96 * 64;
    std::string m(matte, '\0');
    bool ok = ReadLine(mattes_fd, &line, kFirstFrame, &host);
    while (ok && seen < 3) {
      ok = ReadFull(mattes_fd, &m[0], matte, seen == 0 ? kFirstFrame : kNextFrame, &host);
      seen += ok;
    }
    EXPECT_EQ(3u, seen) << host.Stderr();
    ASSERT_EQ(0, kill(host.pid(), sig));
    const std::string rest = ReadToEnd(mattes_fd, kNextFrame, &host);
    EXPECT_EQ(0u, rest.size() % matte);
    seen += rest.size() / matte;
    EXPECT_EQ(128 + sig, host.Wait(kNextFrame)) << host.Stderr();
  }
  close(mattes_fd);
  const std::string err = host.Stderr();
  EXPECT_NE(std::string::npos, err.find(std::to_string(seen) + " frames of 96x64")) << err;
  EXPECT_NE(std::string::npos, err.find(sig == SIGINT ? "stopped by SIGINT" : "stopped by SIGTERM")) << err;
  const Y4mFile y = ParseY4m(out);
  EXPECT_TRUE(y.clean) << "the output ends inside a frame";
  EXPECT_EQ(seen, y.frames.size()) << "every frame done, and only those";
  EXPECT_FALSE(LeftoverTemp());
#endif
}

INSTANTIATE_TEST_SUITE_P(Signals, EndToEndStop, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& i) { return i.param == SIGINT ? std::string("SIGINT") : "SIGTERM"; });

// While the frame in hand cannot be finished (its reader has stopped
// reading), a second signal ends the run at once, leaving no temporary file.
TEST(EndToEndStopTwice, ASecondSignalEndsAtOnce) {
  POSIX_ONLY();
#ifndef _WIN32
  const Clip clip = MakeClipBytes(2, 320, 240);  // a frame fills a pipe
  const std::string out = MakeFifo("twice_out.fifo");
  const std::string mattes = Dir() + "/twice_mattes.y4m";
  std::filesystem::remove(mattes);
  const int out_fd = OpenFifoForReading(out);  // opened, never read
  ASSERT_GE(out_fd, 0);
  int p[2];
  ASSERT_TRUE(MakePipe(p));
  fcntl(p[0], F_SETFL, 0);
  Child host(Host(), {"-", "-q", "-o", out, "-m", mattes}, p[0]);
  close(p[0]);
  const int in_fd = p[1];
  {
    EndlessWriter writer(in_fd, clip, &host);
    // Wait until the host has filled the pipe (a frame is more than it
    // holds) and waits to write the rest: what the pipe holds stops growing.
    EXPECT_GE(WaitForAFullPipe(out_fd, &host, kFirstFrame), 32768) << host.Stderr();
    ASSERT_EQ(0, kill(host.pid(), SIGINT));
    usleep(300000);
    EXPECT_FALSE(host.Ended()) << "the first signal ended the run inside a frame";
    ASSERT_EQ(0, kill(host.pid(), SIGINT));
    EXPECT_EQ(128 + SIGINT, host.Wait(std::chrono::seconds(20)));
  }
  close(out_fd);
  EXPECT_FALSE(Exists(mattes));
  EXPECT_FALSE(LeftoverTemp());
#endif
}

// A reader that goes away ends the run as an error; the other output keeps
// every frame written whole to both.
TEST(EndToEndStopReader, AReaderThatGoesAwayLeavesTheOtherOutputComplete) {
  POSIX_ONLY();
#ifndef _WIN32
  const Clip clip = MakeClipBytes(40, 96, 64);
  const std::string in = Dir() + "/gone_in.y4m", mattes = Dir() + "/gone_mattes.y4m";
  Spit(in, clip.All());
  std::filesystem::remove(mattes);
  int p[2];
  ASSERT_TRUE(MakePipe(p));
  Child host(Host(), {in, "-q", "-o", "-", "-m", mattes}, -1, p[1]);
  close(p[1]);
  std::string line, frame(clip.FrameBytes(), '\0');
  ASSERT_TRUE(ReadLine(p[0], &line, kFirstFrame, &host)) << host.Stderr();
  ASSERT_TRUE(ReadFull(p[0], &frame[0], frame.size(), kFirstFrame, &host)) << host.Stderr();
  close(p[0]);
  EXPECT_EQ(1, host.Wait()) << host.Stderr();
  EXPECT_NE(std::string::npos, host.Stderr().find("cannot write -: Broken pipe")) << host.Stderr();
  const auto ms = ReadMono(mattes, 96, 64);
  EXPECT_GE(ms.size(), 1u);
  EXPECT_LT(ms.size(), 40u);
  const std::string bytes = Slurp(mattes);
  EXPECT_EQ(bytes.size(), bytes.find('\n') + 1 + ms.size() * (6 + 96 * 64)) << "a matte cut short";
  EXPECT_FALSE(LeftoverTemp());
#endif
}

// matting_video stopped by a signal, as vqhost: before its first frame the
// output stays as it was; after frames it holds every frame done, whole.
TEST(EndToEndStopMattingVideo, ASignalLeavesWhatTheOutputWasOrEveryFrameDone) {
  POSIX_ONLY();
#ifndef _WIN32
  const Clip clip = MakeClipBytes(6, 96, 64);
  const std::string out = Dir() + "/mv_stop.y4m";
  for (bool frames_first : {false, true}) {
    SCOPED_TRACE(frames_first ? "after frames" : "before the first frame");
    Spit(out, "kept");
    int p[2];
    ASSERT_TRUE(MakePipe(p));
    fcntl(p[0], F_SETFL, 0);
    Child mv(MattingVideo(), {"/dev/stdin", out}, p[0]);
    close(p[0]);
    {
      std::unique_ptr<EndlessWriter> writer;
      if (frames_first)
        writer.reset(new EndlessWriter(p[1], clip, &mv));
      else
        ASSERT_TRUE(WriteAll(p[1], clip.header));  // and no frame
      // Under way: its output is open (a temporary file).
      const auto deadline = Clock::now() + kFirstFrame;
      while (!LeftoverTemp() && Clock::now() < deadline && !mv.Ended()) usleep(10000);
      EXPECT_TRUE(LeftoverTemp()) << mv.Stderr();
      usleep(frames_first ? 500000 : 200000);
      ASSERT_EQ(0, kill(mv.pid(), SIGTERM));
      EXPECT_EQ(128 + SIGTERM, mv.Wait(kNextFrame)) << mv.Stderr();
    }
    if (!frames_first) close(p[1]);
    const std::string err = mv.Stderr();
    if (!frames_first) {
      EXPECT_EQ("kept", Slurp(out)) << "the output was written over";
      EXPECT_NE(std::string::npos, err.find("stopped by SIGTERM before any frame; nothing written")) << err;
    } else {
      const size_t n = ReadMono(out, 96, 64).size();
      EXPECT_GE(n, 1u) << err;
      const std::string bytes = Slurp(out);
      EXPECT_EQ(bytes.size(), bytes.find('\n') + 1 + n * (6 + 96 * 64)) << "a matte cut short";
      EXPECT_NE(std::string::npos, err.find("stopped by SIGTERM after " + std::to_string(n) + " frames")) << err;
    }
    EXPECT_FALSE(LeftoverTemp());
  }
#endif
}

// With a standard stream closed, nothing vqhost opens takes its number:
// the progress and summary lines stay out of a Y4M on standard output.
TEST(EndToEndStreams, ClosedStandardStreamsStayOutOfTheVideo) {
  POSIX_ONLY();
#ifndef _WIN32
  // Long enough for progress lines (one a second).
  const Clip clip = MakeClipBytes(300, 64, 48);
  const std::string in = Dir() + "/closed_in.y4m", out = Dir() + "/closed_out.y4m";
  Spit(in, clip.All());
  const std::string host = "\"" + Host() + "\" ";
  std::filesystem::remove(out);
  EXPECT_EQ(0, Shell(host + in + " -o - > " + out + " 2>&-"));
  const std::string bytes = Slurp(out);
  EXPECT_EQ(clip.All().size(), bytes.size()) << "more than the Y4M on standard output";
  EXPECT_EQ(std::string::npos, bytes.find("vqhost")) << "a message in the video";
  EXPECT_TRUE(ParseY4m(out).clean);
  // A name of standard output is standard output, not the descriptor that
  // carries the extension's diagnostics meanwhile.
  const std::string named = Dir() + "/named_out.y4m";
  EXPECT_EQ(0, Shell(host + in + " -q -o /dev/fd/1 > " + named + " 2> " + Dir() + "/named.err"));
  EXPECT_EQ(bytes, Slurp(named));
  // A closed stream that is asked for is an error.
  struct Case {
    std::string cmd;
    const char* message;
  } cases[] = {
      {host + "- -o " + Dir() + "/closed_e.y4m <&-", "standard input is closed"},
      {host + in + " -o - >&-", "standard output is closed"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(2, Shell(k.cmd + " 2> " + Dir() + "/closed.err")) << k.cmd;
    EXPECT_NE(std::string::npos, Slurp(Dir() + "/closed.err").find(k.message)) << k.cmd;
    EXPECT_FALSE(Exists(Dir() + "/closed_e.y4m"));
  }
#endif
}

// An input that is not a regular file is read front to back, as a stream:
// a FIFO named as the input, /dev/stdin on a pipe, a still through a pipe.
TEST(EndToEndStreamInputs, PipesAndFifosAreReadAsStreams) {
  POSIX_ONLY();
#ifndef _WIN32
  const Clip clip = MakeClipBytes(4, 64, 48);
  struct Case {
    const char* name;
    std::string bytes;
    bool through_fifo;  // else on standard input, a pipe
    std::string input;  // the INPUT argument
    size_t frames;
  } cases[] = {
      {"a FIFO", clip.All(), true, "", 4},
      {"/dev/stdin on a pipe", clip.All(), false, "/dev/stdin", 4},
      {"a JPEG still on a pipe", Slurp(kPortrait), false, "-", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string out = Dir() + "/stream_out.y4m";
    std::filesystem::remove(out);
    int fd = -1;
    std::unique_ptr<Child> host;
    if (k.through_fifo) {
      const std::string fifo = MakeFifo("stream_in.fifo");
      host.reset(new Child(Host(), {fifo, "-q", "-o", out}));
      fd = OpenFifoForWriting(fifo, kFirstFrame, host.get());
    } else {
      int p[2];
      ASSERT_TRUE(MakePipe(p));
      fcntl(p[0], F_SETFL, 0);
      host.reset(new Child(Host(), {k.input, "-q", "-o", out}, p[0]));
      close(p[0]);
      fd = p[1];
    }
    ASSERT_GE(fd, 0) << host->Stderr();
    WriteAll(fd, k.bytes);
    close(fd);
    EXPECT_EQ(0, host->Wait()) << host->Stderr();
    int w = 0, h = 0;
    EXPECT_EQ(k.frames, ReadY4m(out, &w, &h).size());
  }
#endif
}

// What a still may take is bounded: the null device's zeros, a PNG whose
// text chunk claims 2 GiB, a JPEG that does not end.
TEST(EndToEndStreamInputs, InputsAreBounded) {
  POSIX_ONLY();
#ifndef _WIN32
  // 44 bytes: signature, a 4x4 header, a tEXt chunk that claims 0x7ffffff0 bytes.
  const unsigned char png[] = {0x89, 'P',  'N',  'G',  '\r', '\n', 0x1a, '\n', 0,    0,    0,    13,   'I',  'H',  'D',
                               'R',  0,    0,    0,    4,    0,    0,    0,    4,    8,    2,    0,    0,    0,    0x26,
                               0x93, 0x09, 0x29, 0x7f, 0xff, 0xff, 0xf0, 't',  'E',  'X',  't',  'a',  0,    'b'};
  Spit(Dir() + "/bigtext.png", std::string(reinterpret_cast<const char*>(png), sizeof png));
  struct Case {
    const char* name;
    std::string input;
    bool endless_jpeg;  // standard input: a JPEG start, then zeros without end
    const char* message;
  } cases[] = {
      {"the null device's zeros", "/dev/zero", false, "neither PNG nor JPEG"},
      {"a text chunk that claims 2 GiB", Dir() + "/bigtext.png", false, "malformed PNG"},
      {"a JPEG without end", "-", true, "larger than 256 MiB"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    int p[2] = {-1, -1};
    if (k.endless_jpeg) {
      ASSERT_TRUE(MakePipe(p));
      fcntl(p[0], F_SETFL, 0);
    }
    Child host(Host(), {k.input, "-q", "-o", Dir() + "/bounded.png"}, p[0], -1, ChildAddressLimit());
    std::thread feeder;
    if (k.endless_jpeg) {
      close(p[0]);
      feeder = std::thread([fd = p[1]] {
        std::string chunk(1 << 20, '\0');
        if (!WriteAll(fd, "\xff\xd8\xff")) return;
        while (WriteAll(fd, chunk)) {
        }
      });
    }
    EXPECT_EQ(1, host.Wait()) << host.Stderr();
    if (feeder.joinable()) {
      if (!host.Ended()) kill(host.pid(), SIGKILL);
      feeder.join();  // the reader is gone: the writes fail
      close(p[1]);
    }
    EXPECT_NE(std::string::npos, host.Stderr().find(k.message)) << host.Stderr();
    // The stream's limit, the decoders' working memory and the engine.
    EXPECT_LT(host.max_rss_kb(), 1200L * 1024) << "kB at most in memory";
    EXPECT_FALSE(Exists(Dir() + "/bounded.png"));
  }
#endif
}

}  // namespace
