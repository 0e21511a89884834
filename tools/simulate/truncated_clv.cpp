/*
 * Rejects --clv settings a truncated run cannot serve, then hooks the forward pass into the
 * Lyapunov stepper's QRs. Inside the recorder's range the hook also rebuilds each QR's factor and
 * records it with the running product. It must be installed before the first step, because steps
 * are numbered by counting QRs.
 */
#include "truncated_clv.h"

#include "errors.h"
#include "solver/tangent.h"
#include "text.h"
#include "truncated_run.h"

namespace simulate {

namespace tr = ns48::truncated;

void check_truncated_clv(const Options& o) {
  if (!o.clv.on) return;
  const int N = o.truncation;
  const Geometry g = geometry(o);
  if (!g.whole())
    throw UsageError(format("--clv needs the whole Lyapunov spectrum, not --exponents %d of D = %d at "
                            "--truncation %d: the hyperbolicity angle and the pair angles need the trailing "
                            "vectors (docs/truncation.md)",
                            g.exponents, g.dimension, N));
  if (!o.clv.vectors.empty())
    throw UsageError(format("--clv-vectors: snapshots of covariant vectors are written only at --truncation 3, "
                            "not %d",
                            N));
  if (!o.resume_dir.empty())
    throw UsageError(format("--resume of a run with --clv is not available at --truncation %d (only at N = 3)", N));
}

TruncatedClv::TruncatedClv(const Options& o, tr::Lyapunov& lyapunov)
    : recorder_(o, 0, false, lyapunov.vectors()),
      product_(lyapunov.vectors()),
      R_(static_cast<size_t>(lyapunov.vectors()) * lyapunov.vectors()) {
  // The callback holds this, so the object must stay at its address while lyapunov can still step.
  lyapunov.set_orthonormalise([this](double* W, int k, int d, int ld, double* r) {
    return orthonormalise(W, k, d, ld, r);
  });
}

int TruncatedClv::orthonormalise(double* W, int k, int d, int ld, double* r) {
  // Counted even outside the pass, so the third QR is always step 3 * QR_INTERVAL.
  const long long step = ++qrs_ * ns48::QR_INTERVAL;
  if (!recorder_.inside(step)) return tr::qr_orthonormalise(W, k, d, ld, r);
  // The QR overwrites W, and factor_of_qr needs the vectors from before and after.
  original_.assign(W, W + static_cast<size_t>(k) * ld);
  const int failed = tr::qr_orthonormalise(W, k, d, ld, r);
  // A non-negative result is a failure, passed on with nothing recorded.
  if (failed >= 0) return failed;
  ns48::factor_of_qr(original_.data(), W, r, k, d, ld, R_.data());
  // Written through at each point: a run at large D would otherwise hold
  // its whole pass in memory (a truncated run has no checkpoint to wait for).
  if (recorder_.record(step, R_.data(), product_) >= 0) recorder_.flush();
  return -1;
}

}  // namespace simulate
