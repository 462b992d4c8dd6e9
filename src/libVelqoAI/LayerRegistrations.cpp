// Registration of the built-in layer types under the x86 backend.
#include "BasicLayers.h"
#include "ConvLayers.h"
#include "Layer.h"

namespace {

// A depthwise layer's group count comes from word +56; 0 means one group.
Layer* makeDepthwiseConv(const LayerParam* param, TensorMap* blobs, TensorMap* weights) {
  // The constructor runs before the group count is assigned, so code in the constructor cannot
  // rely on the value set here.
  auto* layer = new x86::DepthwiseConv(param, blobs, weights);
  if (param) {
    // Byte offset 56 is words[10], since the words begin at offset 16 and take 4 bytes each.
    // Nonzero counts, negative ones included, are passed on unchanged.
    const int32_t g = param->intAt(56);
    layer->group = g == 0 ? 1 : g;
  }
  return layer;
}

}  // namespace

// Runs inside the registry's one-time initialisation, with the thread flag set that lets
// registerLayer reach the table without waiting for itself. Several type names may share a class,
// as the three pooling names do; the constructor gets the whole record, whose type field still
// tells them apart.
void registerBuiltinLayers() {
  registerLayer(kX86Backend, "Activation", &makeLayer<simd::Activation>);
  registerLayer(kX86Backend, "Add", &makeLayer<simd::BinaryOp>);
  registerLayer(kX86Backend, "AveragePool", &makeLayer<simd::Pooling>);
  registerLayer(kX86Backend, "BatchNormalization", &makeLayer<simd::Batchnorm>);
  registerLayer(kX86Backend, "BinaryOp", &makeLayer<simd::BinaryOp>);
  registerLayer(kX86Backend, "Concat", &makeLayer<simd::Concat>);
  registerLayer(kX86Backend, "Conv", &makeLayer<x86::Conv>);
  registerLayer(kX86Backend, "ConvTranspose", &makeLayer<x86::DeConv>);
  // The one entry with a creator of its own, because makeLayer only constructs and would not set
  // the group count.
  registerLayer(kX86Backend, "DepthwiseConv", &makeDepthwiseConv);
  registerLayer(kX86Backend, "GRU", &makeLayer<simd::GRU>);
  registerLayer(kX86Backend, "Gemm", &makeLayer<simd::Gemm>);
  registerLayer(kX86Backend, "GlobalAveragePool", &makeLayer<simd::Pooling>);
  registerLayer(kX86Backend, "LeakyRelu", &makeLayer<simd::Activation>);
  registerLayer(kX86Backend, "MMA", &makeLayer<simd::MMA>);
  registerLayer(kX86Backend, "MatMul", &makeLayer<simd::Gemm>);
  registerLayer(kX86Backend, "Mattingmask", &makeLayer<matting::Mask>);
  registerLayer(kX86Backend, "MaxPool", &makeLayer<simd::Pooling>);
  registerLayer(kX86Backend, "Mul", &makeLayer<simd::BinaryOp>);
  registerLayer(kX86Backend, "Normalize", &makeLayer<simd::Normalize>);
  registerLayer(kX86Backend, "PRelu", &makeLayer<simd::Activation>);
  registerLayer(kX86Backend, "Pad", &makeLayer<simd::Pad>);
  registerLayer(kX86Backend, "Relu", &makeLayer<simd::Activation>);
  registerLayer(kX86Backend, "Reshape", &makeLayer<ref::Reshape>);
  registerLayer(kX86Backend, "Resize", &makeLayer<simd::Resize>);
  registerLayer(kX86Backend, "Shuffle", &makeLayer<simd::Shuffle>);
  registerLayer(kX86Backend, "ShuffleSplit2", &makeLayer<simd::ShuffleSplit2>);
  // Sigmoid uses the x86 class, while the other activation names here map to the simd one.
  registerLayer(kX86Backend, "Sigmoid", &makeLayer<x86::Activation>);
  registerLayer(kX86Backend, "Slice", &makeLayer<simd::Slice>);
  registerLayer(kX86Backend, "Softmax", &makeLayer<simd::Softmax>);
  registerLayer(kX86Backend, "Split", &makeLayer<simd::Split>);
  registerLayer(kX86Backend, "Squeeze", &makeLayer<ref::Squeeze>);
  registerLayer(kX86Backend, "Upsample", &makeLayer<simd::Resize>);
}
