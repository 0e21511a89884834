// The covariant Lyapunov vectors of a run at a truncation N other than 3
// (--clv): the forward pass on the truncated path's own QRs, whose D x D
// factors go to clv.factors as the 48-mode run's 48 x 48 ones do, and the
// backward pass and clv.json of clv_pass.h, in dimension D.
//
// The pass needs the whole spectrum (--exponents K below D is refused):
// from K vectors the backward pass gives the K leading covariant vectors,
// whose growth rates are the K exponents the run has already; the stable
// subspace of the hyperbolicity angle and the partner D - 1 - j of each
// pair angle are the trailing vectors, which only the whole set reaches.
#pragma once

#include <vector>

#include "clv_pass.h"
#include "options.h"
#include "solver/clv.h"
#include "solver/truncated/truncated.h"

namespace simulate {

// Throws UsageError for the --clv options that a truncated run of options o
// cannot do: fewer exponents than the dimension, snapshots of vectors (a
// 48-mode state file each), a resume.
void check_truncated_clv(const Options& o);

class TruncatedClv {
 public:
  // Opens the factor file of a new run in o.out_dir (claimed and cleared
  // before) and makes lyapunov's QRs, from step 0 on, keep their factors
  // inside the pass. lyapunov must carry all D vectors and outlive this.
  TruncatedClv(const Options& o, ns48::truncated::Lyapunov& lyapunov);

 private:
  // The QR of the Lyapunov step: the path's own (the same bits), and
  // inside the pass its whole factor, recorded.
  int orthonormalise(double* W, int k, int d, int ld, double* r);

  ClvRecorder recorder_;
  ns48::FactorProduct product_;
  long long qrs_ = 0;  // the QRs done: the Lyapunov vectors start at step 0
  std::vector<double> original_, R_;
};

}  // namespace simulate
