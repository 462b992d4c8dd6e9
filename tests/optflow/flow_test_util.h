// Synthetic image pairs with known motion for the optical-flow tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "optflow/DISOpticalFlow.h"
#include "optflow/Mat.h"

namespace flowtest {

using OptFlowDIS::Mat;

// Band-limited procedural texture: a sum of plane waves with random
// directions, periods and phases.
class Texture {
 public:
  explicit Texture(uint32_t seed, int waves = 24, double minPeriod = 6.0, double maxPeriod = 48.0) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> angle(0.0, 2.0 * M_PI);
    std::uniform_real_distribution<double> period(minPeriod, maxPeriod);
    std::uniform_real_distribution<double> phase(0.0, 2.0 * M_PI);
    double total = 0.0;
    for (int i = 0; i < waves; ++i) {
      Wave w;
      const double a = angle(rng), p = period(rng);
      w.kx = std::cos(a) * 2.0 * M_PI / p;
      w.ky = std::sin(a) * 2.0 * M_PI / p;
      w.phase = phase(rng);
      w.amp = 0.5 + 0.5 * (i % 3);
      total += w.amp;
      waves_.push_back(w);
    }
    gain_ = 100.0 / (total * 0.45);  // a typical sum stays within about +-100
  }
  double operator()(double x, double y) const {
    double s = 0.0;
    for (const Wave& w : waves_) s += w.amp * std::sin(w.kx * x + w.ky * y + w.phase);
    return 128.0 + gain_ * s;
  }

 private:
  struct Wave {
    double kx, ky, phase, amp;
  };
  std::vector<Wave> waves_;
  double gain_ = 1.0;
};

inline uint8_t quantise(double v) {
  const long r = std::lround(v);
  return static_cast<uint8_t>(r < 0 ? 0 : (r > 255 ? 255 : r));
}

// A pair of gray images with the true flow of every first-image pixel.
struct Scene {
  int width = 0, height = 0;
  Mat I0, I1;
  std::vector<float> gtx, gty;
  std::vector<uint8_t> valid;  // 1 where the truth is measurable
};

// Displacement field d(x, y) and its inverse map q -> p with q = p + d(p).
struct Motion {
  std::function<void(double x, double y, double* dx, double* dy)> forward;
  std::function<void(double qx, double qy, double* px, double* py)> inverse;
};

inline Motion translation(double tx, double ty) {
  Motion m;
  m.forward = [=](double, double, double* dx, double* dy) {
    *dx = tx;
    *dy = ty;
  };
  m.inverse = [=](double qx, double qy, double* px, double* py) {
    *px = qx - tx;
    *py = qy - ty;
  };
  return m;
}

// Rotation by `degrees` and zoom by `scale` about (cx, cy).
inline Motion rotationZoom(double degrees, double scale, double cx, double cy) {
  const double a = degrees * M_PI / 180.0, c = std::cos(a), s = std::sin(a);
  Motion m;
  m.forward = [=](double x, double y, double* dx, double* dy) {
    const double ux = x - cx, uy = y - cy;
    *dx = cx + scale * (c * ux - s * uy) - x;
    *dy = cy + scale * (s * ux + c * uy) - y;
  };
  m.inverse = [=](double qx, double qy, double* px, double* py) {
    const double ux = (qx - cx) / scale, uy = (qy - cy) / scale;
    *px = cx + (c * ux + s * uy);
    *py = cy + (-s * ux + c * uy);
  };
  return m;
}

inline Scene warpScene(int width, int height, const Texture& tex, const Motion& motion,
                       int margin) {
  Scene sc;
  sc.width = width;
  sc.height = height;
  sc.I0.create(height, width, OptFlowDIS::kTypeGray8);
  sc.I1.create(height, width, OptFlowDIS::kTypeGray8);
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  sc.gtx.assign(n, 0.0f);
  sc.gty.assign(n, 0.0f);
  sc.valid.assign(n, 0);
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      const size_t i = static_cast<size_t>(r) * width + c;
      sc.I0.data[i] = quantise(tex(c, r));
      double px, py;
      motion.inverse(c, r, &px, &py);
      sc.I1.data[i] = quantise(tex(px, py));
      double dx, dy;
      motion.forward(c, r, &dx, &dy);
      sc.gtx[i] = static_cast<float>(dx);
      sc.gty[i] = static_cast<float>(dy);
      const double tx = c + dx, ty = r + dy;
      sc.valid[i] = (c >= margin && r >= margin && c < width - margin && r < height - margin &&
                     tx >= margin && ty >= margin && tx < width - margin && ty < height - margin)
                        ? 1
                        : 0;
    }
  }
  return sc;
}

// A textured square moving by (tx, ty) over a static textured background.
// Pixels within `band` of the square's outline in either image are not
// scored (occlusions and the patch size blur the edge).
inline Scene movingSquare(int width, int height, int x0, int y0, int side, int tx, int ty,
                          int band, int margin) {
  const Texture bg(11), fg(97, 24, 8.0, 32.0);
  Scene sc;
  sc.width = width;
  sc.height = height;
  sc.I0.create(height, width, OptFlowDIS::kTypeGray8);
  sc.I1.create(height, width, OptFlowDIS::kTypeGray8);
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  sc.gtx.assign(n, 0.0f);
  sc.gty.assign(n, 0.0f);
  sc.valid.assign(n, 0);
  auto inside = [&](int c, int r, int ox, int oy, int grow) {
    return c >= ox - grow && c < ox + side + grow && r >= oy - grow && r < oy + side + grow;
  };
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      const size_t i = static_cast<size_t>(r) * width + c;
      const bool in0 = inside(c, r, x0, y0, 0);
      const bool in1 = inside(c, r, x0 + tx, y0 + ty, 0);
      sc.I0.data[i] = quantise(in0 ? fg(c - x0, r - y0) : bg(c, r));
      sc.I1.data[i] = quantise(in1 ? fg(c - x0 - tx, r - y0 - ty) : bg(c, r));
      if (in0) {
        sc.gtx[i] = static_cast<float>(tx);
        sc.gty[i] = static_cast<float>(ty);
      }
      const bool nearEdge = (inside(c, r, x0, y0, band) && !inside(c, r, x0, y0, -band)) ||
                            (inside(c, r, x0 + tx, y0 + ty, band) &&
                             !inside(c, r, x0 + tx, y0 + ty, -band));
      sc.valid[i] = (!nearEdge && c >= margin && r >= margin && c < width - margin &&
                     r < height - margin)
                        ? 1
                        : 0;
    }
  }
  return sc;
}

struct FlowStats {
  double epe = 0.0;     // mean endpoint error
  double over1 = 0.0;   // share of pixels with an error above 1 px
  double over3 = 0.0;   // share above 3 px
  size_t count = 0;
};

// Scores a planar int16 flow field (x plane, then y plane) against a scene.
inline FlowStats score(const Scene& sc, const Mat& flow, const uint8_t* mask = nullptr) {
  FlowStats st;
  const size_t n = static_cast<size_t>(sc.width) * static_cast<size_t>(sc.height);
  const int16_t* fx = reinterpret_cast<const int16_t*>(flow.data);
  const int16_t* fy = fx + n;
  for (size_t i = 0; i < n; ++i) {
    if (!sc.valid[i] || (mask != nullptr && !mask[i])) continue;
    const double ex = fx[i] - sc.gtx[i], ey = fy[i] - sc.gty[i];
    const double e = std::sqrt(ex * ex + ey * ey);
    st.epe += e;
    st.over1 += e > 1.0 ? 1.0 : 0.0;
    st.over3 += e > 3.0 ? 1.0 : 0.0;
    ++st.count;
  }
  if (st.count > 0) {
    st.epe /= static_cast<double>(st.count);
    st.over1 /= static_cast<double>(st.count);
    st.over3 /= static_cast<double>(st.count);
  }
  return st;
}

// Uniform random 8-bit image (deterministic).
inline Mat noiseImage(int width, int height, uint32_t seed) {
  Mat m;
  m.create(height, width, OptFlowDIS::kTypeGray8);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < m.total(); ++i) m.data[i] = static_cast<uint8_t>(rng() & 255);
  return m;
}

}  // namespace flowtest
