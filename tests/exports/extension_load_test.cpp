// The extension library as the host uses it: loaded at run time, unloaded
// again. On Windows its export table is the libpng interface: a listed
// function is found and works; a function of the system's own is not there.
#include <gtest/gtest.h>

#include <png.h>

#include "common/Platform.h"

namespace {

TEST(ExtensionLibrary, LoadsAndUnloads) {
  vq::platform::LibraryHandle lib = vq::platform::loadLibrary(VQ_EXTENSION_LIBRARY);
  ASSERT_NE(lib, nullptr) << "cannot load " << VQ_EXTENSION_LIBRARY;
  EXPECT_TRUE(vq::platform::freeLibrary(lib));
  // A second load after the unload works the same.
  lib = vq::platform::loadLibrary(VQ_EXTENSION_LIBRARY);
  ASSERT_NE(lib, nullptr);
  EXPECT_TRUE(vq::platform::freeLibrary(lib));
}

#ifdef _WIN32
TEST(ExtensionLibrary, ExportsWorkingLibpngFunctionsAndNothingOfItsOwn) {
  vq::platform::LibraryHandle lib = vq::platform::loadLibrary(VQ_EXTENSION_LIBRARY);
  ASSERT_NE(lib, nullptr);
  using VersionFn = png_uint_32 (*)();
  auto version = reinterpret_cast<VersionFn>(vq::platform::findSymbol(lib, "png_access_version_number"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), static_cast<png_uint_32>(PNG_LIBPNG_VER));
  EXPECT_NE(vq::platform::findSymbol(lib, "png_sig_cmp"), nullptr);
  for (const char* own : {"CreateMatting", "ProcessMatting", "createNet", "_Unwind_Resume", "__gxx_personality_seh0"}) {
    EXPECT_EQ(vq::platform::findSymbol(lib, own), nullptr) << own;
  }
  EXPECT_TRUE(vq::platform::freeLibrary(lib));
}
#else
TEST(ExtensionLibrary, ExportsWorkingLibpngFunctionsAndNothingOfItsOwn) {
  // On Linux libpng is a library of its own; the extension exports nothing.
  vq::platform::LibraryHandle lib = vq::platform::loadLibrary(VQ_EXTENSION_LIBRARY);
  ASSERT_NE(lib, nullptr);
  for (const char* own : {"CreateMatting", "ProcessMatting", "DestroyMatting", "GetMattingVersion"}) {
    EXPECT_EQ(vq::platform::findSymbol(lib, own), nullptr) << own;
  }
  EXPECT_TRUE(vq::platform::freeLibrary(lib));
}
#endif

}  // namespace
