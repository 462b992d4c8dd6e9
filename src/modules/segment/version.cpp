// Version text of the segmentation extension.
namespace VelqoRTC {
namespace VideoSegmentationModule {
const char* ExtensionVersionText() { return "\"matting_release_2.0.1\""; }
}  // namespace VideoSegmentationModule
}  // namespace VelqoRTC
