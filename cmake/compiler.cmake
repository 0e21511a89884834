# The compilers the library builds with. The kernels are written in the
# vector extensions of GCC and Clang: __builtin_shufflevector (GCC 12), vectors
# indexed lane by lane, target attributes, #pragma GCC unroll; the library
# also formats doubles with std::to_chars (libstdc++ 11). Clang 14 is the
# oldest Clang the project is built and tested with.
set(NS48_MIN_GCC 12)
set(NS48_MIN_CLANG 14)

set(ns48_compiler "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} (${CMAKE_CXX_COMPILER})")
set(ns48_choose "Choose another with CXX=... or -DCMAKE_CXX_COMPILER=...")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(ns48_floor ${NS48_MIN_GCC})
  set(ns48_floor_name "GCC ${NS48_MIN_GCC} (for __builtin_shufflevector)")
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(ns48_floor ${NS48_MIN_CLANG})
  set(ns48_floor_name "Clang ${NS48_MIN_CLANG}")
else()
  message(FATAL_ERROR "ns48 builds with GCC >= ${NS48_MIN_GCC} or Clang >= ${NS48_MIN_CLANG} (its kernels "
                      "use their vector extensions); this compiler is ${ns48_compiler}. ${ns48_choose}")
endif()
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS ${ns48_floor})
  message(FATAL_ERROR "ns48 needs ${ns48_floor_name} or later; this compiler is ${ns48_compiler}. "
                      "${ns48_choose}")
endif()
