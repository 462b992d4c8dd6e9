/*
 * Keeps a process-wide log of named time marks and turns it, or a block of bytes, into text for
 * stdout. StageTimer and StageElapsed move the shared start and previous times under one mutex;
 * the snapshot and format functions copy data out under it, so printing happens after its release.
 * The mutex is not recursive: code holding it must not call a function here that locks.
 */
#include "matting/StageTimer.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#ifdef _WIN32
#include "matting/os/Win32Api.h"
#endif

namespace VelqoMatting {
namespace {

// The monotonic high-resolution clock in nanoseconds.
int64_t NowNs() {
#ifdef _WIN32
  LARGE_INTEGER counter, frequency;
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  const int64_t c = counter.QuadPart, f = frequency.QuadPart;
  // Whole seconds and the remainder are scaled apart, because c * 1000000000 would soon overflow
  // 64 bits. With f = 10000000, c = 25000000 gives 2 s plus 5000000 ticks, or 2500000000 ns.
  return (c / f) * 1000000000LL + ((c % f) * 1000000000LL) / f;
#else
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
#endif
}

double ToMs(int64_t ns) { return static_cast<double>(ns) / 1e6; }

struct StageState {
  std::mutex lock;
  StageTimeMap stageTimeMap;
  std::vector<StageTimeMap> stageTimeList;
  bool clockStarted = false;
  int64_t startNs = 0;
  int64_t prevNs = 0;

  // Both times start at their first use.
  void StartClock(int64_t now) {
    // The first call of StageTimer or StageElapsed sets both times to its own now, so it reads 0
    // ms and not the clock's full value.
    if (!clockStarted) {
      clockStarted = true;
      startNs = prevNs = now;
    }
  }
};

StageState& State() {
  static StageState state;
  return state;
}

void AppendEntry(std::string* out, const std::string& name, double ms) {
  char buf[64];
  out->append(name);
  std::snprintf(buf, sizeof(buf), " %f,", ms);
  out->append(buf);
}

}  // namespace

void StageTimer(const char* stage, bool printTotal, bool start) {
  StageState& s = State();
  const std::string name = stage != nullptr ? stage : "";
  std::lock_guard<std::mutex> guard(s.lock);
  // Read under the lock, so marks are stored in clock order and no interval is negative.
  const int64_t now = NowNs();
  s.StartClock(now);
  // Taken before a start mark moves startNs. A start at 100 ms, then marks at 130 and 150, the
  // last with printTotal, give entries 0, 30, 20 and totaltime 50.
  const double sinceStart = ToMs(now - s.startNs);
  if (start) s.startNs = now;
  const double sincePrev = ToMs(now - s.prevNs);
  s.prevNs = now;
  if (start) {
    s.stageTimeList.clear();
    s.stageTimeMap.clear();
    s.stageTimeMap[name] = 0.0;
    s.stageTimeList.push_back(s.stageTimeMap);
    return;
  }
  s.stageTimeMap.clear();
  s.stageTimeMap[name] = sincePrev;
  s.stageTimeList.push_back(s.stageTimeMap);
  if (printTotal) {
    // The total replaces the stage in stageTimeMap, so the latest mark is then totaltime; the
    // stage's own time stays in the list.
    s.stageTimeMap.clear();
    s.stageTimeMap["totaltime"] = sinceStart;
    s.stageTimeList.push_back(s.stageTimeMap);
  }
}

double StageElapsed(double* sinceStart, double* sincePrev, bool restart) {
  StageState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  const int64_t now = NowNs();
  s.StartClock(now);
  const double fromStart = ToMs(now - s.startNs);
  const double fromPrev = ToMs(now - s.prevNs);
  if (sinceStart != nullptr) *sinceStart = fromStart;
  if (sincePrev != nullptr) *sincePrev = fromPrev;
  // The next StageTimer mark counts from here, although no entry joins the list.
  s.prevNs = now;
  if (restart) s.startNs = now;
  return fromPrev;
}

std::vector<StageTimeMap> StageTimeListSnapshot() {
  StageState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.stageTimeList;
}

StageTimeMap StageTimeMapSnapshot() {
  StageState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.stageTimeMap;
}

std::string FormatStageList() {
  StageState& s = State();
  std::string out;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    for (const StageTimeMap& m : s.stageTimeList)
      for (const auto& e : m) AppendEntry(&out, e.first, e.second);
  }
  out.push_back('\n');
  return out;
}

void PrintStageList() { std::fputs(FormatStageList().c_str(), stdout); }

std::string FormatLatestStage() {
  StageState& s = State();
  std::string out;
  std::lock_guard<std::mutex> guard(s.lock);
  for (const auto& e : s.stageTimeMap) AppendEntry(&out, e.first, e.second);
  return out;
}

void PrintLatestStage() { std::fputs(FormatLatestStage().c_str(), stdout); }

std::string FormatHexDump(const char* header, const uint8_t* data, int64_t count) {
  std::string out = header != nullptr ? header : "";
  if (data == nullptr || count <= 0) return out;
  // Five characters a byte plus the line breaks: 33 bytes need 165 + 2.
  out.reserve(out.size() + static_cast<size_t>(count) * 5 + static_cast<size_t>(count) / 32 + 1);
  static const char kHex[] = "0123456789abcdef";
  for (int64_t i = 0; i < count; ++i) {
    if (i % 32 == 0) out.push_back('\n');
    const uint8_t b = data[i];
    const char item[5] = {'0', 'x', kHex[b >> 4], kHex[b & 15], ','};
    out.append(item, 5);
  }
  return out;
}

void PrintHexDump(const char* header, const uint8_t* data, int64_t count) {
  std::fputs(FormatHexDump(header, data, count).c_str(), stdout);
}

}  // namespace VelqoMatting
