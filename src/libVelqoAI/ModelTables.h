// Record formats of the compiled-in model tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct ModelWeightRecord {
  const char* name;
  int32_t dims[4];   // n, h, w, c
  int32_t layout;    // layout code of the stored values (1)
  int32_t dataType;  // 0 float32, 1 half precision, other values 8-bit
  const void* data;
  int64_t reserved;
};
static_assert(sizeof(ModelWeightRecord) == 48, "weight record is 48 bytes");
static_assert(offsetof(ModelWeightRecord, dims) == 8, "dims at 8");
static_assert(offsetof(ModelWeightRecord, layout) == 24, "layout at 24");
static_assert(offsetof(ModelWeightRecord, dataType) == 28, "data type at 28");
static_assert(offsetof(ModelWeightRecord, data) == 32, "data at 32");

struct LayerParam {
  const char* name;
  const char* type;
  int32_t words[30];        // parameter words, at record offsets 16..132
  const char* names[17];    // 0: null, 1-8: blobs (inputs, outputs), 9-16: weights

  // Parameter word at byte offset `offset` of the record (16, 20, ... 132).
  int32_t intAt(int offset) const {
    if (offset < 16 || offset > 132 || (offset & 3)) return 0;
    return words[(offset - 16) / 4];
  }
  float floatAt(int offset) const {
    int32_t bits = intAt(offset);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  // Blob name i (1..8) and weight name i (1..8); null when absent.
  const char* blobName(int i) const { return (i >= 1 && i <= 8) ? names[i] : nullptr; }
  const char* weightName(int i) const { return (i >= 1 && i <= 8) ? names[8 + i] : nullptr; }
  // Number of leading blob names that are present and non-empty.
  int blobCount() const {
    int k = 0;
    while (k < 8 && names[1 + k] && names[1 + k][0]) ++k;
    return k;
  }
};
static_assert(sizeof(LayerParam) == 272, "layer record is 272 bytes");
static_assert(offsetof(LayerParam, words) == 16, "words at 16");
static_assert(offsetof(LayerParam, names) == 136, "names at 136");

// A model: the weight table (sorted by name) and the layer table (in
// execution order). `description` says where the weights come from.
struct ModelTables {
  const ModelWeightRecord* weights;
  int32_t weightCount;
  const LayerParam* layers;
  int32_t layerCount;
  const char* description;
};

// The model compiled into the library.
extern const ModelTables BuiltinModel;
