#include "modules/segment/I420Buffer.h"

namespace VelqoRTC {
namespace VideoSegmentationModule {
I420Buffer::~I420Buffer() {}
}  // namespace VideoSegmentationModule
}  // namespace VelqoRTC
