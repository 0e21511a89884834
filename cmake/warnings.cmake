# Per-target warnings: ns48_warnings(<target>) turns on the project's warning set.
function(ns48_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
