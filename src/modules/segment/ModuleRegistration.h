// Registration of the library with the host's core library at load.
#pragma once

namespace VelqoRTC {
namespace VideoSegmentationModule {

extern const char kModuleName[];  // "velqo_segmentation_extension"

// Run while the library loads, in this order, before any other static object
// is built. A refused shared-object registration is reported and loading
// continues; a refused module registration aborts the process.
void RegisterSharedObject();
void RegisterModule();
// Run at process exit (or library unload), after the other static objects
// are gone; a refused unregistration aborts the process.
void UnregisterModule();

}  // namespace VideoSegmentationModule
}  // namespace VelqoRTC
