#include "modules/segment/ModuleRegistration.h"

#include <cstdlib>

#include "modules/segment/SegmentationController.h"
#include "ruvo_core.h"

namespace VelqoRTC {
namespace VideoSegmentationModule {

const char kModuleName[] = "velqo_segmentation_extension";

void RegisterSharedObject() {
  if (ruvo_so_register(kModuleName, reinterpret_cast<const void*>(&RegisterSharedObject)) < 0)
    ruvo_printf("SO register failed, so could not monitor it.\n");
}

void RegisterModule() {
  if (ruvo_module_register(kModuleName, &ModuleCallback) < 0) std::abort();
  // Registered before any other static object is built, so it runs after
  // all of them are destroyed.
  std::atexit(&UnregisterModule);
}

void UnregisterModule() {
  if (ruvo_module_unregister(kModuleName) < 0) std::abort();
}

}  // namespace VideoSegmentationModule
}  // namespace VelqoRTC

// The two load-time initialisers, ahead of every unprioritised static
// constructor of the library and in this order.
__attribute__((constructor(101))) static void VqLoadRegisterSharedObject() {
  VelqoRTC::VideoSegmentationModule::RegisterSharedObject();
}
__attribute__((constructor(102))) static void VqLoadRegisterModule() {
  VelqoRTC::VideoSegmentationModule::RegisterModule();
}
