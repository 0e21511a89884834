// Compile-time constants of the model. They are recorded in the parameter
// sheet written by nsdat(), so that every output can be matched with them.
#pragma once

namespace ns48 {

inline constexpr int N0 = 16;              // side of the transform grid and of a field
inline constexpr int N = (N0 / 4) - 1;     // mode cut-off: |k1|, |k2| <= N
inline constexpr int HH = 13;
inline constexpr int HINV = 1 << HH;       // steps per unit time
inline constexpr int RR = 11;
inline constexpr double rey = 1 << RR;     // viscosity is 1/rey = 2^-11
inline constexpr double EN = 153.842935230725;  // enstrophy held in friction mode 1
inline constexpr double Ee = 87.4478282254528;  // energy held in friction mode 3
inline constexpr double Err = 2e-13;       // round-off threshold of the vector field

// Derived from the constants above.
inline constexpr double kViscosity = 1.0 / rey;  // 2^-11, the friction of modes 0 and 2
inline constexpr double kTimeStep = 1.0 / HINV;  // 2^-13, the step of rk
inline constexpr int kModes = (2 * N + 1) * (2 * N + 1) / 2;  // 24, the upper half plane
// 48 real coordinates: the order of tangent matrices and vector sets.
inline constexpr int kDim = 2 * kModes;

// Recorded in the parameter sheet only.
inline constexpr int K = 15;
inline constexpr int KH = 6;
inline constexpr int KKH = 9;
inline constexpr int SRAND = 17;

}  // namespace ns48
