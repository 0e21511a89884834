// The FFTW plans of FFT and TFF, described. Internal to the library:
// reproducibility_scope() is the public way to them.
#pragma once

#include <string>

namespace ns48 {

// fftw_sprint_plan of the plan that FFT (forward) or TFF uses: the
// algorithm and the codelets the planner chose on this machine.
std::string plan_text(bool forward);

}  // namespace ns48
