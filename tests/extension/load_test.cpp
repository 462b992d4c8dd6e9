// Loading the extension library as a host does: registration at load, the
// module callback from the registry, unregistration at exit. Each case runs
// in a child process of its own, since a library registers once per process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "HostRecords.h"
#include "I420VideoFrame.h"
#include "TestPlatform.h"
#include "common/Platform.h"
#include "vqhost_hooks.h"

namespace {

// Each test hands one function to EXPECT_EXIT, which runs it in a child process and judges only
// how that process ends. The child may inject refusals into the host double, loads the library,
// reads back what the double recorded, and then ends with exit, so that exit-time code runs, or
// with _exit, so that it does not. Injections must come before the step they are meant to refuse.
const char kName[] = "velqo_segmentation_extension";

bool Load() { return vq::platform::loadLibrary(VQ_EXTENSION) != nullptr; }

// A failed check prints its condition and ends the child with status 1, which a test expecting
// status 0 reports. _exit skips the exit handlers, so unregistration cannot change that status.
#define CHILD_CHECK(cond)                                   \
  do {                                                      \
    if (!(cond)) {                                          \
      fprintf(stderr, "check failed: %s\n", #cond);         \
      _exit(1);                                             \
    }                                                       \
  } while (0)

void LoadAndUse() {
  vqhost_log_echo(0);
  vqhost_record_clear();
  // An empty lookup first shows that the later hit comes from this load.
  CHILD_CHECK(ruvo_module_lookup(kName) == nullptr);
  CHILD_CHECK(Load());
  const std::vector<std::string> r = Records();
  // The size is checked before indexing. The order counts too: the shared object registers before
  // the module.
  CHILD_CHECK(r.size() == 2);
  CHILD_CHECK(r[0] == "ruvo_so_register(velqo_segmentation_extension)=0");
  CHILD_CHECK(r[1] == "ruvo_module_register(velqo_segmentation_extension)=0");
  ruvo_module_callback cb = ruvo_module_lookup(kName);
  CHILD_CHECK(cb != nullptr);
  void* controller = nullptr;
  ruvo_module_event create{0, &controller};
  CHILD_CHECK(cb(nullptr, &create) == 0 && controller != nullptr);
  ruvo_module_event bad{7, &controller};
  CHILD_CHECK(cb(nullptr, &bad) == -1);
  // Create takes the address of the pointer and fills it, while destroy takes the controller
  // itself.
  ruvo_module_event destroy{1, controller};
  CHILD_CHECK(cb(nullptr, &destroy) == 0);
  CHILD_CHECK(vqhost_queue_count() == 0);
  exit(0);  // unregistration runs now; a refusal would abort
}

TEST(LoadDeathTest, RegistersAtLoadAndUnregistersAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LoadAndUse(), testing::ExitedWithCode(0), "");
}

void LoadThenRefuseUnregistration() {
  vqhost_log_echo(0);
  CHILD_CHECK(Load());
  // Injected after the load, so registration succeeds and only the exit below meets the refusal.
  vqhost_inject("ruvo_module_unregister", -1, -1);
  exit(0);
}

TEST(LoadDeathTest, RefusedUnregistrationAtExitAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LoadThenRefuseUnregistration(), VQ_ABORTED, "");
}

void LoadWithRefusedModuleRegistration() {
  vqhost_inject("ruvo_module_register", -1, 1);
  Load();
  // Reached only if the load did not abort; the normal exit then fails the test.
  _exit(0);
}

TEST(LoadDeathTest, RefusedModuleRegistrationAbortsTheLoad) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LoadWithRefusedModuleRegistration(), VQ_ABORTED, "");
}

void LoadWithRefusedSharedObjectRegistration() {
  vqhost_inject("ruvo_so_register", -1, 1);
  vqhost_printf_clear();
  CHILD_CHECK(Load());
  CHILD_CHECK(vqhost_printf_count() == 1);
  char buf[128];
  vqhost_printf_get(0, buf, sizeof buf);
  CHILD_CHECK(std::string(buf) == "SO register failed, so could not monitor it.\n");
  CHILD_CHECK(ruvo_module_lookup(kName) != nullptr);
  exit(0);
}

TEST(LoadDeathTest, RefusedSharedObjectRegistrationIsReportedAndLoadingGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LoadWithRefusedSharedObjectRegistration(), testing::ExitedWithCode(0), "");
}

}  // namespace
