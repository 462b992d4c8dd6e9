/*
 * Checks the tables of the compiled-in model as plain data, without building a network or running
 * a layer. The weight test pins the sort order, the packing and the element total. The layer test
 * then walks the layer records, looks up their weight names in the weight table, and tallies layer
 * types and used names for totals compared at the end. These two tests hold exact counts, so a
 * model with other layers or weights needs new numbers here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "ModelTables.h"

namespace {

// Walks the table from the front instead of relying on its sort order, so a misordered table fails
// the order test without also breaking these lookups. Returns null for an unknown name.
const ModelWeightRecord* findWeight(const char* name) {
  for (int32_t i = 0; i < BuiltinModel.weightCount; ++i)
    if (std::strcmp(BuiltinModel.weights[i].name, name) == 0) return &BuiltinModel.weights[i];
  return nullptr;
}

// Widening the first factor makes the whole product 64 bits wide.
int64_t elements(const ModelWeightRecord& r) {
  return int64_t(r.dims[0]) * r.dims[1] * r.dims[2] * r.dims[3];
}

}  // namespace

TEST(BuiltinModelTables, WeightTableIsSortedAndPackedOn128ByteBoundaries) {
  ASSERT_EQ(BuiltinModel.weightCount, 233);
  int64_t total = 0;
  const uint8_t* prevEnd = nullptr;
  for (int32_t i = 0; i < BuiltinModel.weightCount; ++i) {
    const ModelWeightRecord& r = BuiltinModel.weights[i];
    if (i > 0) {
      // Strictly less, so a duplicate name fails as well. The order is by characters, not by
      // number: "1214" comes before "968".
      EXPECT_LT(std::strcmp(BuiltinModel.weights[i - 1].name, r.name), 0) << r.name;
    }
    EXPECT_EQ(r.layout, 1) << r.name;
    EXPECT_EQ(r.dataType, 1) << r.name;
    EXPECT_EQ(r.reserved, 0);
    const auto* begin = static_cast<const uint8_t*>(r.data);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(begin) % 128, 0u) << r.name;
    if (prevEnd) {
      // Rounds the previous end up to a multiple of 128: an end at 130 gives 256, an end at 256
      // stays there. Equality rules out both overlaps and larger gaps.
      const uintptr_t next = (reinterpret_cast<uintptr_t>(prevEnd) + 127) / 128 * 128;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(begin), next) << r.name;
    }
    // Two bytes per element, since the values are 16-bit halves.
    prevEnd = begin + 2 * elements(r);
    total += elements(r);
  }
  EXPECT_EQ(total, 524146);
  // Finite half values only.
  for (int32_t i = 0; i < BuiltinModel.weightCount; ++i) {
    // The mask 0x7C00 covers the five exponent bits of a half. All five set means infinity or NaN,
    // so 0x7BFF passes and 0x7C00 fails.
    const auto* v = static_cast<const uint16_t*>(BuiltinModel.weights[i].data);
    for (int64_t k = 0; k < elements(BuiltinModel.weights[i]); ++k)
      ASSERT_NE(v[k] & 0x7C00, 0x7C00) << BuiltinModel.weights[i].name;
  }
}

TEST(BuiltinModelTables, LayerTableDescribesTheMattingNetwork) {
  ASSERT_EQ(BuiltinModel.layerCount, 256);
  std::map<std::string, int> counts;
  std::set<std::string> namedWeights;
  for (int32_t i = 0; i < BuiltinModel.layerCount; ++i) {
    const LayerParam& p = BuiltinModel.layers[i];
    counts[p.type]++;
    EXPECT_EQ(p.names[0], nullptr);
    const int blobs = p.blobCount();
    ASSERT_GE(blobs, 2) << p.name;
    // Blob names count from 1, so this index reaches the last one, the output.
    EXPECT_STREQ(p.blobName(blobs), p.name) << "a layer is named after its output";
    for (int k = 1; k <= 8 && p.weightName(k); ++k) {
      const ModelWeightRecord* w = findWeight(p.weightName(k));
      ASSERT_NE(w, nullptr) << p.weightName(k);
      // A set, so a weight used by several layers counts once in the total below.
      namedWeights.insert(p.weightName(k));
    }
    const std::string type = p.type;
    if (type == "Conv") {
      const ModelWeightRecord* w = findWeight(p.weightName(1));
      // Word 16 is the kernel width and word 20 the height, while the weight stores height first,
      // hence the crossed pairing.
      EXPECT_EQ(w->dims[1], p.intAt(20)) << p.name;
      EXPECT_EQ(w->dims[2], p.intAt(16)) << p.name;
      EXPECT_GE(p.intAt(40), 1);
      EXPECT_GE(p.intAt(48), 1);
      // A name that doesn't start with a number gives 0 and falls outside the range. Inside it,
      // layer "968" must use weights "969" and "970".
      const int n = std::atoi(p.name);
      if (n >= 968 && n <= 1211) {
        EXPECT_STREQ(p.weightName(1), std::to_string(n + 1).c_str());
        EXPECT_STREQ(p.weightName(2), std::to_string(n + 2).c_str());
      }
    } else if (type == "Relu") {
      EXPECT_EQ(p.intAt(16), 1);
    } else if (type == "Sigmoid") {
      EXPECT_EQ(p.intAt(16), 5);
    } else if (type == "Normalize") {
      EXPECT_EQ(p.intAt(16), 3);
      EXPECT_EQ(p.floatAt(80), 114.f);
      EXPECT_EQ(p.floatAt(84), 121.f);
      EXPECT_EQ(p.floatAt(88), 134.f);
      EXPECT_EQ(p.floatAt(92), 1.0f / 255.0f);
      EXPECT_EQ(p.floatAt(104), -0.5f);
    } else if (type == "BatchNormalization") {
      EXPECT_EQ(p.floatAt(80), 1e-5f);
    } else if (type == "Resize") {
      EXPECT_EQ(p.intAt(16), 0);
      EXPECT_EQ(p.intAt(20), 1);
      EXPECT_EQ(p.floatAt(80), 2.0f);
      EXPECT_EQ(p.floatAt(84), 2.0f);
    }
  }
  const std::map<std::string, int> want = {
      {"Conv", 106},      {"Relu", 91},        {"Concat", 22},       {"Sigmoid", 11},
      {"BatchNormalization", 6}, {"GlobalAveragePool", 5}, {"MMA", 5}, {"MaxPool", 2},
      {"AveragePool", 2}, {"Resize", 2},       {"ConvTranspose", 2}, {"Normalize", 1},
      {"Mattingmask", 1}};
  // Comparing whole maps also catches a type that isn't listed. The listed counts add up to the
  // 256 layers.
  EXPECT_EQ(counts, want);
  EXPECT_STREQ(BuiltinModel.layers[0].blobName(1), "input");
  EXPECT_STREQ(BuiltinModel.layers[255].name, "mask");
  // Every record but "1214" and "1215" is named by a layer.
  EXPECT_EQ(namedWeights.size(), 231u);
  for (const char* spare : {"1214", "1215"}) {
    EXPECT_EQ(namedWeights.count(spare), 0u);
    const ModelWeightRecord* w = findWeight(spare);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(elements(*w), 4);
  }
}

TEST(BuiltinModelTables, SaysWhereTheWeightsComeFrom) {
  ASSERT_NE(BuiltinModel.description, nullptr);
  EXPECT_GT(std::strlen(BuiltinModel.description), 0u);
}
