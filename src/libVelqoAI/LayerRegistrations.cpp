// Registration of the built-in layer types under the x86 backend.
#include "Layer.h"

void registerBuiltinLayers() {}
