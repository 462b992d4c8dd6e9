/*
 * Decides for each open output whether its frames are kept, and words a line of report for it.
 * CloseOutputs prepares both phrases, what was written and what was left, then tries the cases in
 * order: streams written in place, outputs with a write error or no frames, a failed run over an
 * existing file, and last the commit.
 */
#include "RunEnd.h"

namespace vqtool {

std::string Count(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::vector<std::string> CloseOutputs(const std::vector<RunOutput>& outputs, RunEnd end, std::string* error) {
  std::vector<std::string> lines;
  for (const RunOutput& o : outputs) {
    OutputFile* f = o.file;
    if (!f || !f->open()) continue;
    const std::string name = f->name();
    const long long n = f->frames();
    const std::string wrote = n == 0 ? "wrote nothing to " + name : "wrote " + Count(n, o.one, o.many) + " to " + name;
    const std::string left = f->replaces_file() ? "left " + name + " as it was" : "did not write " + name;
    if (f->in_place()) {
      // What went out is there, whatever the end.
      std::string e;
      if (f->write_errno())
        f->Abandon();
      else if (!f->Commit(&e) && error->empty())
        *error = e;
      lines.push_back(wrote);
      continue;
    }
    // Tested whatever the run's end, so even a run that went through does not replace a file with
    // an empty one.
    if (f->write_errno() || n == 0) {
      f->Abandon();
      lines.push_back(left);
      continue;
    }
    // With no earlier file to protect, a failed run goes on to the commit: 3 whole mattes in a new
    // file are kept.
    if (end == RunEnd::kFailed && f->replaces_file()) {
      f->Abandon();
      lines.push_back(left + "; its " + Count(n, o.one, o.many) + " of this run " + (n == 1 ? "is" : "are") +
                      " not kept");
      continue;
    }
    std::string e;
    if (f->Commit(&e)) {
      lines.push_back(wrote);
    } else {
      if (error->empty()) *error = e;
      lines.push_back(left);
    }
  }
  return lines;
}

}  // namespace vqtool
